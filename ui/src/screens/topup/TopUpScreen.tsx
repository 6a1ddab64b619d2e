import { MessageCircle, TriangleAlert } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { ScreenFrame } from "@/components/ScreenFrame";
import { TabStrip } from "@/components/TabStrip";
import { Button } from "@/components/ui/button";
import { Card } from "@/components/ui/card";
import { openExternal } from "@/lib/actions";
import { callCommand, normalizeError, type UiError } from "@/lib/bridge";
import { supportLinks } from "@/lib/keyTypes";
import type { BankInfo } from "@/lib/types";
import { useStore } from "@/store/store";
import { AmountCard } from "./AmountCard";
import { DepositList } from "./DepositList";
import { GiftCodeCard } from "./GiftCodeCard";
import { TopUpNotice } from "./TopUpNotice";
import { amountDigits, customAmount, topUpPresets } from "./topup";
import { TransferPanel } from "./TransferPanel";

type Tab = "bank" | "gift" | "history";

const TABS = [
  { value: "bank", label: "Chuyển khoản" },
  { value: "gift", label: "Gift Code" },
  { value: "history", label: "Lịch sử" },
] as const;

/** The amount handed over by the buy screen or the renew dialog, as digits. */
function requestedDigits(value: unknown): string {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? amountDigits(String(Math.round(value))) : "";
}

export function TopUpScreen() {
  const { params, refreshUser } = useStore();
  const [tab, setTab] = useState<Tab>("bank");
  const [custom, setCustom] = useState(() => {
    const digits = requestedDigits(params.topupAmount);
    return (topUpPresets as readonly number[]).includes(Number(digits)) ? "" : digits;
  });
  const [amount, setAmount] = useState<number | null>(() => customAmount(requestedDigits(params.topupAmount)));
  const [bank, setBank] = useState<BankInfo | null>(null);
  const [bankError, setBankError] = useState<UiError | null>(null);
  const [refresh, setRefresh] = useState(0);

  const loadBank = useCallback(() => {
    setBankError(null);
    callCommand<BankInfo>("get_bank_info").then(setBank, (failure) => setBankError(normalizeError(failure)));
  }, []);
  useEffect(loadBank, [loadBank]);

  const reloadLists = useCallback(() => setRefresh((n) => n + 1), []);
  const redeemed = useCallback(() => {
    void refreshUser();
    reloadLists();
  }, [refreshUser, reloadLists]);

  const footer = (
    <Button variant="ghost" size="sm" onClick={() => void openExternal(supportLinks.zalo)}>
      <MessageCircle aria-hidden="true" />
      Zalo hỗ trợ
    </Button>
  );

  return (
    <ScreenFrame tabs={<TabStrip aria-label="Cách nạp" value={tab} onChange={setTab} items={TABS} />} footer={footer}>
      {tab === "bank" && (
        <div className="flex flex-col gap-4">
          {bank?.isMaintenance && (
            <div
              role="status"
              className="flex items-center gap-3 rounded-lg border border-warning/30 bg-warning/10 px-4 py-3 text-body"
            >
              <TriangleAlert className="size-4 shrink-0 text-warning" aria-hidden="true" />
              <div className="min-w-0 flex-1">
                <div className="font-semibold text-foreground">Nạp tự động đang bảo trì</div>
                <div className="text-muted-foreground">Liên hệ Zalo để nạp thủ công.</div>
              </div>
              <Button variant="outline" size="sm" onClick={() => void openExternal(supportLinks.zalo)}>
                Zalo hỗ trợ
              </Button>
            </div>
          )}
          <div className="grid grid-cols-[minmax(0,1fr)_360px] items-start gap-4">
            <div className="flex min-w-0 flex-col gap-4">
              <AmountCard
                amount={amount}
                custom={custom}
                onPreset={(preset) => {
                  setCustom("");
                  setAmount(preset);
                }}
                onCustom={(digits) => {
                  setCustom(digits);
                  setAmount(customAmount(digits));
                }}
              />
              <TopUpNotice />
              <Card>
                <DepositList refresh={refresh} limit={3} onMore={() => setTab("history")} />
              </Card>
            </div>
            <TransferPanel bank={bank} bankError={bankError} onRetry={loadBank} amount={amount} onPaid={reloadLists} />
          </div>
        </div>
      )}
      {tab === "gift" && <GiftCodeCard onRedeemed={redeemed} />}
      {tab === "history" && (
        <Card>
          <DepositList refresh={refresh} />
        </Card>
      )}
    </ScreenFrame>
  );
}
