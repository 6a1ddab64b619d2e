import { CircleCheck, QrCode } from "lucide-react";
import { useEffect, useState } from "react";
import { toast } from "sonner";
import { ErrorState } from "@/components/ErrorState";
import { PulseDot } from "@/components/PulseDot";
import { Card, CardHeader } from "@/components/ui/card";
import { Skeleton } from "@/components/ui/skeleton";
import type { UiError } from "@/lib/bridge";
import { formatMoney } from "@/lib/format";
import type { BankInfo } from "@/lib/types";
import { useStore } from "@/store/store";
import { CopyIconButton } from "./CopyIconButton";
import { qrImageUrl, transferContent } from "./topup";
import { TransferRow } from "./TransferRow";
import { useBalanceWatch } from "./useBalanceWatch";

export interface TransferPanelProps {
  bank: BankInfo | null;
  bankError: UiError | null;
  onRetry: () => void;
  amount: number | null;
  /** A payment arrived: the deposit lists reload. */
  onPaid: () => void;
}

export function TransferPanel({ bank, bankError, onRetry, amount, onPaid }: TransferPanelProps) {
  const { user, refreshUser } = useStore();
  const [paid, setPaid] = useState<number | null>(null);
  const [imageFailed, setImageFailed] = useState(false);
  const paymentCode = user?.paymentCode || null;

  // Another amount is a new transfer: a new QR and a new wait.
  useEffect(() => {
    setPaid(null);
    setImageFailed(false);
  }, [amount]);

  const watching = amount !== null && bank !== null && !bank.isMaintenance && user !== null && paid === null;
  const waiting = useBalanceWatch(watching, JSON.stringify([amount, bank, paymentCode]), (difference) => {
    setPaid(difference);
    toast.success(`Đã cộng ${formatMoney(difference)} vào số dư`);
    void refreshUser();
    onPaid();
  });

  if (bankError) {
    return (
      <Card>
        <ErrorState message={bankError.message} offline={bankError.kind === "network"} onRetry={onRetry} />
      </Card>
    );
  }
  if (!bank) {
    return (
      <Card className="flex flex-col items-center gap-4 p-6" data-loading="">
        <Skeleton className="h-5 w-2/3 self-start" />
        <Skeleton className="size-[196px]" />
        <Skeleton className="h-4 w-full" />
        <Skeleton className="h-4 w-full" />
        <Skeleton className="h-4 w-3/4" />
      </Card>
    );
  }
  if (paid !== null) {
    return (
      <Card className="flex animate-fade-in flex-col items-center px-6 py-12 text-center">
        <div className="mb-4 flex size-12 items-center justify-center rounded-full bg-success/14 text-success">
          <CircleCheck className="size-6" aria-hidden="true" />
        </div>
        <h3 className="tabular text-title font-semibold">Đã nạp {formatMoney(paid)}</h3>
        <p className="mt-1 text-body text-muted-foreground">Số dư đã được cộng.</p>
      </Card>
    );
  }

  const content = paymentCode ? transferContent(paymentCode) : null;
  return (
    <Card className="pb-4">
      <CardHeader
        title="Quét mã"
        actions={
          <span className="flex items-center gap-2 text-small text-muted-foreground">
            {waiting ? (
              <>
                <PulseDot on />
                Đang chờ
              </>
            ) : amount !== null ? (
              "VietQR"
            ) : (
              "Chưa chọn số tiền"
            )}
          </span>
        }
      />
      <div className="px-6 pt-4">
        {amount !== null ? (
          <div className="mx-auto flex size-[208px] items-center justify-center rounded-lg border border-border bg-white p-2.5 shadow-card">
            {content && !imageFailed ? (
              <img
                src={qrImageUrl(bank, amount, content)}
                width={188}
                height={188}
                alt="Mã QR chuyển khoản"
                draggable={false}
                onError={() => setImageFailed(true)}
                className="size-[188px] select-none"
              />
            ) : (
              <div className="flex flex-col items-center gap-2 px-3 text-center text-small text-[#586070]">
                <QrCode className="size-8" aria-hidden="true" />
                Không tải được QR. Chuyển khoản theo thông tin bên dưới.
              </div>
            )}
          </div>
        ) : (
          <div className="mx-auto flex size-[208px] flex-col items-center justify-center gap-1 rounded-lg border border-dashed border-border-strong text-center text-body text-muted-foreground">
            <QrCode className="mb-2 size-8 text-subtle" aria-hidden="true" />
            <span className="font-medium text-foreground">Chọn số tiền</span>
            <span>để tạo mã QR</span>
          </div>
        )}
      </div>
      <div className="mt-4 px-6">
        <TransferRow label="Ngân hàng" value={bank.bankName} />
        <TransferRow label="Số tài khoản" value={bank.accountNumber} copy />
        <TransferRow label="Chủ tài khoản" value={bank.accountHolder} />
        <TransferRow
          label="Số tiền"
          value={amount !== null ? formatMoney(amount) : "—"}
          copy={amount !== null}
          copyValue={amount !== null ? String(amount) : undefined}
          strong
        />
      </div>
      <div className="mx-6 mt-3 flex items-center gap-2 rounded-md bg-accent px-3 py-2.5">
        <div className="min-w-0 flex-1">
          <div className="text-small text-muted-foreground">Nội dung chuyển khoản</div>
          <div className="selectable mt-0.5 font-mono text-body font-semibold break-all text-accent-foreground">
            {content ?? "—"}
          </div>
        </div>
        {content && <CopyIconButton value={content} label="nội dung" />}
      </div>
    </Card>
  );
}
