import { TriangleAlert } from "lucide-react";
import { useCallback, useState } from "react";
import { ScreenFrame } from "@/components/ScreenFrame";
import { Button } from "@/components/ui/button";
import { Card } from "@/components/ui/card";
import { firstOfBurst } from "@/components/ui/pressBurst";
import { formatDuration, formatMoney } from "@/lib/format";
import { durationUnit, keyTypeLabel } from "@/lib/keyTypes";
import type { KeyType } from "@/lib/types";
import { useRadioKeys } from "@/lib/useRadioKeys";
import { DurationChooser } from "@/pricing/DurationChooser";
import { keyTypeOrder, topUpAmountFor } from "@/pricing/pricing";
import { SummaryRow } from "@/pricing/SummaryRow";
import { usePricing } from "@/pricing/usePricing";
import { BUY_UNSURE_TEXT, BUY_UNSURE_TITLE } from "@/store/purchases";
import { useStore } from "@/store/store";
import { buyFigures, initialKeyType } from "./buyFigures";
import { BuyResultDialog } from "./BuyResultDialog";
import { KeyTypeCard } from "./KeyTypeCard";
import { QuantityStepper } from "./QuantityStepper";

const money = (value: number | null) => (value === null ? "—" : formatMoney(value));

export function BuyScreen() {
  const { user, navigate, params, buyingFrom, buyKeys, bought, dismissBought, buyUnsure } = useStore();
  const { pricing, display, error } = usePricing();
  const [keyType, setKeyType] = useState<KeyType>(() => initialKeyType(params.buyType));
  const [duration, setDuration] = useState(1);
  const [quantity, setQuantity] = useState(1);
  // The purchase is the store's: it goes on when the screen is left, and shows again on return.
  const busy = buyingFrom !== null;

  // While a purchase runs the figures use the balance it was made from. The purchase announces
  // its new keys before it answers and the balance refresh that follows lands while it still
  // runs: the screen would show a shortfall, and offer a top-up, for the purchase just made.
  const figures = buyFigures(display, keyType, duration, quantity, buyingFrom ?? user?.balance);
  const loading = pricing === null && error === null;
  const unitName = durationUnit[keyType];

  const chooseType = useCallback(
    (next: KeyType) => {
      if (next === keyType) return;
      setKeyType(next);
      setDuration(1);
    },
    [keyType],
  );
  const radio = useRadioKeys(keyTypeOrder, keyType, chooseType);

  // The rest of a burst of clicks would otherwise buy again when a refusal leaves the button ready.
  const pay = (click: { detail: number }) => {
    if (firstOfBurst("buy", click)) void buyKeys({ keyType, quantity, duration });
  };

  const footer = (
    <>
      <div className="text-right leading-tight">
        <div className={figures.short ? "text-small font-medium text-destructive" : "text-small text-muted-foreground"}>
          {figures.short ? `Thiếu ${formatMoney(figures.shortfall)}` : "Tổng"}
        </div>
        <div className="tabular text-heading font-semibold">{money(figures.total)}</div>
      </div>
      {figures.short && !busy ? (
        <Button
          className="min-w-[148px]"
          onClick={() => navigate("topup", { topupAmount: topUpAmountFor(figures.shortfall) })}
        >
          Nạp thêm {formatMoney(topUpAmountFor(figures.shortfall))}
        </Button>
      ) : (
        <Button className="min-w-[148px]" disabled={figures.total === null} loading={busy} onClick={pay}>
          Thanh toán
        </Button>
      )}
    </>
  );

  return (
    <ScreenFrame footer={footer}>
      <div className="flex flex-col gap-4">
        {buyUnsure && (
          <div role="status" className="flex items-start gap-3 rounded-lg border border-warning/30 bg-warning/10 px-4 py-3 text-body">
            <TriangleAlert className="mt-0.5 size-4 shrink-0 text-warning" aria-hidden="true" />
            <div>
              <div className="font-medium">{BUY_UNSURE_TITLE}</div>
              <div className="text-small text-muted-foreground">{BUY_UNSURE_TEXT}</div>
            </div>
          </div>
        )}
        {error && (
          <div role="status" className="flex items-center gap-3 rounded-lg border border-warning/30 bg-warning/10 px-4 py-3 text-body">
            <TriangleAlert className="size-4 shrink-0 text-warning" aria-hidden="true" />
            Chưa tải được bảng giá mới. Số tiền thật do máy chủ tính.
          </div>
        )}

        <div role="radiogroup" aria-label="Loại key" className="grid grid-cols-3 gap-3">
          {keyTypeOrder.map((type) => (
            <KeyTypeCard
              key={type}
              ref={radio.refFor(type)}
              keyType={type}
              selected={type === keyType}
              onSelect={() => chooseType(type)}
              onKeyDown={radio.onKeyDown}
              unitPrice={buyFigures(display, type, 1, 1, 0).unit}
              loading={loading}
            />
          ))}
        </div>

        <Card className="grid grid-cols-[minmax(0,1fr)_300px] overflow-hidden">
          <div className="flex flex-col gap-4 p-5">
            <div className="flex items-baseline justify-between">
              <h3 className="text-heading font-semibold">Thời hạn</h3>
              <span className="text-small text-muted-foreground">Theo {unitName}</span>
            </div>
            <DurationChooser keyType={keyType} pricing={display} value={duration} onChange={setDuration} />
            <div className="h-px bg-border" />
            <div className="flex items-center justify-between gap-4">
              <div>
                <h3 className="text-heading font-semibold">Số lượng</h3>
                <p className="text-small text-muted-foreground">Mỗi key một cổng riêng</p>
              </div>
              <QuantityStepper value={quantity} onChange={setQuantity} />
            </div>
          </div>
          <div className="flex flex-col gap-2.5 border-l border-border bg-muted/50 p-5">
            <h3 className="text-small font-semibold text-muted-foreground">Tóm tắt</h3>
            <SummaryRow
              label={keyTypeLabel[keyType]}
              value={figures.unit === null ? "—" : `${formatMoney(Math.ceil(figures.unit))} / ${unitName}`}
            />
            <SummaryRow label="Thời hạn × SL" value={`${formatDuration(keyType, duration)} × ${quantity}`} />
            <SummaryRow label="Số dư sau mua" value={money(figures.after)} danger={figures.short} />
            <div className="my-1 h-px bg-border" />
            <div className="flex items-baseline justify-between gap-4">
              <span className="text-body text-muted-foreground">Tổng</span>
              <span className="tabular text-title font-semibold">{money(figures.total)}</span>
            </div>
            <p className="mt-auto text-small text-muted-foreground">Trừ vào số dư, dùng được ngay.</p>
          </div>
        </Card>
      </div>
      <BuyResultDialog result={bought} onClose={dismissBought} />
    </ScreenFrame>
  );
}
