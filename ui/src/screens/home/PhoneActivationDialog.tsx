import { CircleCheck } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent } from "react";
import { Button } from "@/components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "@/components/ui/dialog";
import { Input } from "@/components/ui/input";
import { showError } from "@/lib/actions";
import { callCommand } from "@/lib/bridge";
import { formatMoney, isValidPhone, normalizePhone } from "@/lib/format";
import { OtpInput, ResendLine, useCountdown } from "@/signin";
import { useStore } from "@/store/store";

const CODE_LENGTH = 6;
const DEFAULT_COOLDOWN = 30;

type Step = "phone" | "otp" | "done";

export interface PhoneActivationDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

/** Links a phone number to the account through a code sent by Zalo. */
export function PhoneActivationDialog({ open, onOpenChange }: PhoneActivationDialogProps) {
  const { refreshUser } = useStore();
  const [step, setStep] = useState<Step>("phone");
  const [phone, setPhone] = useState("");
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [bonus, setBonus] = useState<number | null>(null);
  const countdown = useCountdown();
  // The last digit typed and "Xác nhận" can arrive together: one verify only.
  const verifying = useRef(false);

  useEffect(() => {
    if (open) {
      setStep("phone");
      setCode("");
    }
  }, [open]);

  const normalized = normalizePhone(phone);

  const sendCode = async () => {
    if (!isValidPhone(phone) || busy) return;
    setBusy(true);
    try {
      const reply = await callCommand<{ otpCooldownSeconds?: number | null } | null>("activate_phone", {
        phone: normalized,
      });
      const cooldown = reply?.otpCooldownSeconds;
      countdown.start(typeof cooldown === "number" ? cooldown : DEFAULT_COOLDOWN);
      setCode("");
      setStep("otp");
    } catch (error) {
      showError(error);
    } finally {
      setBusy(false);
    }
  };

  const verify = async (value: string) => {
    if (value.length < CODE_LENGTH || verifying.current) return;
    verifying.current = true;
    setBusy(true);
    try {
      const reply = await callCommand<{ bonusGranted?: number | null } | null>("activate_phone_verify", {
        phone: normalized,
        code: value,
      });
      const granted = reply?.bonusGranted;
      setBonus(typeof granted === "number" && granted > 0 ? granted : null);
      setStep("done");
      void refreshUser();
    } catch (error) {
      showError(error);
    } finally {
      verifying.current = false;
      setBusy(false);
    }
  };

  const submitPhone = (event: FormEvent) => {
    event.preventDefault();
    void sendCode();
  };
  const submitCode = (event: FormEvent) => {
    event.preventDefault();
    void verify(code);
  };

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="max-w-[420px]">
        {step === "phone" && (
          <>
            <DialogHeader>
              <DialogTitle>Kích hoạt số điện thoại</DialogTitle>
              <DialogDescription>Mã xác thực sẽ được gửi qua Zalo.</DialogDescription>
            </DialogHeader>
            {/* The field is the first control: the dialog focuses it on opening, and keeps the
                opener to give the focus back to, which an autofocus attribute would hide. */}
            <form className="mt-5 flex flex-col gap-4" onSubmit={submitPhone} noValidate>
              <Input
                type="tel"
                inputMode="tel"
                autoComplete="tel"
                aria-label="Số điện thoại"
                placeholder="0912 345 678"
                value={phone}
                onChange={(event) => setPhone(event.target.value)}
                className="tabular h-11 text-[15px]"
              />
              <Button type="submit" size="lg" className="w-full" loading={busy} disabled={!isValidPhone(phone)}>
                Nhận mã qua Zalo
              </Button>
            </form>
          </>
        )}
        {step === "otp" && (
          <>
            <DialogHeader>
              <DialogTitle>Kích hoạt số điện thoại</DialogTitle>
              <DialogDescription>
                Nhập mã 6 số đã gửi qua Zalo tới <span className="selectable text-foreground">{normalized}</span>.
              </DialogDescription>
            </DialogHeader>
            <form className="mt-5 flex flex-col gap-4" onSubmit={submitCode} noValidate>
              <OtpInput
                value={code}
                onChange={setCode}
                onComplete={(value) => void verify(value)}
                length={CODE_LENGTH}
                disabled={busy}
              />
              <Button type="submit" size="lg" className="w-full" loading={busy} disabled={code.length !== CODE_LENGTH}>
                Xác nhận
              </Button>
              <ResendLine left={countdown.left} disabled={busy} onResend={() => void sendCode()} />
            </form>
          </>
        )}
        {step === "done" && (
          <div className="flex flex-col items-center pt-2 text-center">
            <div className="flex size-12 items-center justify-center rounded-full bg-success/14 text-success">
              <CircleCheck aria-hidden="true" className="size-6" />
            </div>
            <DialogTitle className="mt-4">Kích hoạt thành công</DialogTitle>
            <DialogDescription className="mt-1">
              {bonus !== null
                ? `Đã cộng ${formatMoney(bonus)} vào số dư.`
                : "Số điện thoại đã được liên kết với tài khoản."}
            </DialogDescription>
            <Button size="lg" className="mt-6 w-full" autoFocus onClick={() => onOpenChange(false)}>
              Xong
            </Button>
          </div>
        )}
      </DialogContent>
    </Dialog>
  );
}
