import { ApiKeyForm } from "./ApiKeyForm";
import { OtpStep, TwoFactorStep } from "./CodeSteps";
import { ForgotPasswordForm } from "./ForgotPasswordForm";
import { GoogleStep } from "./GoogleStep";
import { RegisterForm } from "./RegisterForm";
import { StartStep } from "./StartStep";
import { useSignInFlow, type SignInFlowState } from "./useSignInFlow";

/** The steps of signing in, one at a time; each step rises in when it appears. */
export function SignInFlow() {
  const flow = useSignInFlow();
  return (
    <div key={flow.step.name} className="animate-rise" data-step={flow.step.name}>
      <CurrentStep flow={flow} />
    </div>
  );
}

function CurrentStep({ flow }: { flow: SignInFlowState }) {
  const back = () => flow.goTo({ name: "start" });
  switch (flow.step.name) {
    case "start":
      return <StartStep flow={flow} />;
    case "otp":
      return <OtpStep flow={flow} />;
    case "2fa":
      return <TwoFactorStep flow={flow} />;
    case "google":
      return <GoogleStep flow={flow} />;
    case "register":
      return <RegisterForm initialEmail={flow.email} onBack={back} finish={flow.finish} />;
    case "forgot":
      return <ForgotPasswordForm initialEmail={flow.email} onBack={back} onDone={flow.passwordChanged} />;
    case "apikey":
      return <ApiKeyForm onBack={back} finish={flow.finish} />;
  }
}
