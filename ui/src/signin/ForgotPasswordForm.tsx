import { useState, type FormEvent } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { callCommand } from "@/lib/bridge";
import { BackLink } from "./BackLink";
import { FormError } from "./FormError";
import { OtpInput } from "./OtpInput";
import { looksLikeEmail, MIN_PASSWORD } from "./replies";
import { ResendLine } from "./ResendLine";
import { StepHeading } from "./StepHeading";
import { useCountdown } from "./useCountdown";
import { useFormAction } from "./useFormAction";

export interface ForgotPasswordFormProps {
  initialEmail: string;
  onBack: () => void;
  /** The password was changed for this address. */
  onDone: (email: string) => void;
}

const RESEND_SECONDS = 60;
const CODE_LENGTH = 6;

export function ForgotPasswordForm({ initialEmail, onBack, onDone }: ForgotPasswordFormProps) {
  const [phase, setPhase] = useState<"request" | "reset">("request");
  const [email, setEmail] = useState(initialEmail);
  const [otp, setOtp] = useState("");
  const [newPassword, setNewPassword] = useState("");
  const { busy, error, run } = useFormAction();
  const countdown = useCountdown();

  const sendCode = () =>
    run(async (current) => {
      await callCommand("auth_forgot_password", { email: email.trim() });
      if (!current()) return;
      setPhase("reset");
      countdown.start(RESEND_SECONDS);
    });

  const requestCode = (event: FormEvent) => {
    event.preventDefault();
    if (looksLikeEmail(email)) void sendCode();
  };

  const canReset = otp.length === CODE_LENGTH && newPassword.length >= MIN_PASSWORD;
  const reset = (event: FormEvent) => {
    event.preventDefault();
    if (!canReset) return;
    void run(async (current) => {
      await callCommand("auth_reset_password", { email: email.trim(), otp, newPassword });
      toast.success("Đổi mật khẩu thành công, hãy đăng nhập lại.");
      if (current()) onDone(email);
    });
  };

  return (
    <div>
      <BackLink onClick={onBack} />
      {phase === "request" ? (
        <>
          <StepHeading title="Quên mật khẩu">Nhập email tài khoản, chúng tôi sẽ gửi mã để đặt lại mật khẩu.</StepHeading>
          <form className="mt-6 flex flex-col gap-4" onSubmit={requestCode} noValidate>
            <Input
              type="email"
              placeholder="Email"
              aria-label="Email"
              autoComplete="username"
              autoFocus
              value={email}
              onChange={(event) => setEmail(event.target.value)}
            />
            <FormError text={error} />
            <Button type="submit" size="lg" className="w-full" loading={busy} disabled={!looksLikeEmail(email)}>
              Gửi mã
            </Button>
          </form>
        </>
      ) : (
        <>
          <StepHeading title="Quên mật khẩu">
            Mã đã được gửi tới <span className="selectable text-foreground">{email.trim()}</span>.
          </StepHeading>
          <form className="mt-6 flex flex-col gap-4" onSubmit={reset} noValidate>
            <OtpInput value={otp} onChange={setOtp} length={CODE_LENGTH} disabled={busy} />
            <Input
              type="password"
              placeholder="Mật khẩu mới (ít nhất 6 ký tự)"
              aria-label="Mật khẩu mới (ít nhất 6 ký tự)"
              autoComplete="new-password"
              value={newPassword}
              onChange={(event) => setNewPassword(event.target.value)}
            />
            <FormError text={error} />
            <Button type="submit" size="lg" className="w-full" loading={busy} disabled={!canReset}>
              Đổi mật khẩu
            </Button>
            <ResendLine left={countdown.left} disabled={busy} onResend={() => void sendCode()} />
          </form>
        </>
      )}
    </div>
  );
}
