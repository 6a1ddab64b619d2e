export { SignInScreen } from "./SignInScreen";
export { OtpInput, type OtpInputProps } from "./OtpInput";
export { useCountdown } from "./useCountdown";
export { FormError } from "./FormError";
export { ResendLine } from "./ResendLine";
