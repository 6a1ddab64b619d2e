import type { FormEvent } from "react";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { BackLink } from "./BackLink";
import { FormError } from "./FormError";
import { OtpInput } from "./OtpInput";
import { ResendLine } from "./ResendLine";
import { StepHeading } from "./StepHeading";
import type { SignInFlowState } from "./useSignInFlow";

const CODE_LENGTH = 6;

export function OtpStep({ flow }: { flow: SignInFlowState }) {
  if (flow.step.name !== "otp") return null;
  const { identifier, channel } = flow.step;
  const submit = (event: FormEvent) => {
    event.preventDefault();
    void flow.verifyCode(flow.code);
  };
  return (
    <div>
      <BackLink onClick={() => flow.goTo({ name: "start" })} />
      <StepHeading title="Nhập mã xác thực">
        {channel === "zalo" ? (
          <>
            Mã gồm 6 số đã được gửi qua <b className="font-semibold text-foreground">Zalo</b> tới{" "}
            <span className="selectable text-foreground">{identifier}</span>.
          </>
        ) : (
          <>
            Mã gồm 6 số đã được gửi tới email <span className="selectable text-foreground">{identifier}</span>.
          </>
        )}
      </StepHeading>
      <form className="mt-6 flex flex-col gap-4" onSubmit={submit} noValidate>
        <OtpInput
          value={flow.code}
          onChange={flow.setCode}
          onComplete={(value) => void flow.verifyCode(value)}
          length={CODE_LENGTH}
          disabled={flow.busy}
        />
        {channel === "zalo" && (
          <Input
            className="h-9"
            placeholder="Mã giới thiệu (nếu có)"
            aria-label="Mã giới thiệu (nếu có)"
            autoComplete="off"
            value={flow.refCode}
            onChange={(event) => flow.setRefCode(event.target.value)}
          />
        )}
        <FormError text={flow.error} />
        <Button type="submit" size="lg" className="w-full" loading={flow.busy} disabled={flow.code.length !== CODE_LENGTH}>
          Xác nhận
        </Button>
        <ResendLine left={flow.countdownLeft} disabled={flow.busy} onResend={() => void flow.resendCode()} />
      </form>
    </div>
  );
}

export function TwoFactorStep({ flow }: { flow: SignInFlowState }) {
  const submit = (event: FormEvent) => {
    event.preventDefault();
    void flow.signInWithTwoStepCode(flow.code);
  };
  return (
    <div>
      <BackLink onClick={() => flow.goTo({ name: "start" })} />
      <StepHeading title="Xác thực 2 bước">Nhập mã 6 số từ ứng dụng xác thực (Google Authenticator…).</StepHeading>
      <form className="mt-6 flex flex-col gap-4" onSubmit={submit} noValidate>
        <OtpInput
          value={flow.code}
          onChange={flow.setCode}
          onComplete={(value) => void flow.signInWithTwoStepCode(value)}
          length={CODE_LENGTH}
          disabled={flow.busy}
        />
        <FormError text={flow.error} />
        <Button type="submit" size="lg" className="w-full" loading={flow.busy} disabled={flow.code.length !== CODE_LENGTH}>
          Xác nhận
        </Button>
      </form>
    </div>
  );
}
