import { toast } from "sonner";
import { formatMoney } from "@/lib/format";

/** What the flow reads of a sign-in command's reply. */
export interface SignInReply {
  loggedIn?: boolean;
  bonusGranted?: number | null;
  otpCooldownSeconds?: number | null;
  identifier?: string | null;
  require2fa?: boolean | null;
  requireOtp?: boolean | null;
  message?: string | null;
}

export type OtpChannel = "zalo" | "email";

export type Step =
  | { name: "start" }
  | { name: "otp"; identifier: string; channel: OtpChannel }
  | { name: "2fa" }
  | { name: "google" }
  | { name: "register" }
  | { name: "forgot" }
  | { name: "apikey" };

export type StepName = Step["name"];

const PHONE_COOLDOWN = 30;
const EMAIL_COOLDOWN = 60;

/**
 * Ends the sign-in when the reply carries a session: the welcome toast for a bonus,
 * then the store. False when the user is not signed in yet.
 */
export function finishSignIn(reply: SignInReply | null | undefined, setLoggedIn: (value: boolean) => void): boolean {
  if (reply?.loggedIn !== true) return false;
  const bonus = reply.bonusGranted;
  if (typeof bonus === "number" && bonus !== 0) toast.success(`Chào mừng! Bạn được tặng ${formatMoney(bonus)}`);
  setLoggedIn(true);
  return true;
}

/** Where a reply without a session leads. */
export type NextStep =
  | { kind: "signedIn" }
  | { kind: "otp"; identifier: string; channel: OtpChannel; cooldown: number }
  | { kind: "2fa" }
  | { kind: "stay" };

function cooldown(reply: SignInReply, fallback: number): number {
  const seconds = reply.otpCooldownSeconds;
  return typeof seconds === "number" && Number.isFinite(seconds) && seconds >= 0 ? seconds : fallback;
}

function identifierOf(reply: SignInReply, fallback: string): string {
  return typeof reply.identifier === "string" && reply.identifier !== "" ? reply.identifier : fallback;
}

/** After `auth_login_phone` with the normalised phone. */
export function nextAfterPhone(reply: SignInReply, phone: string): NextStep {
  if (reply.loggedIn === true) return { kind: "signedIn" };
  return { kind: "otp", identifier: identifierOf(reply, phone), channel: "zalo", cooldown: cooldown(reply, PHONE_COOLDOWN) };
}

/** After `auth_login_password` with the trimmed e-mail. */
export function nextAfterPassword(reply: SignInReply, email: string): NextStep {
  if (reply.loggedIn === true) return { kind: "signedIn" };
  if (reply.require2fa) return { kind: "2fa" };
  if (reply.requireOtp) {
    return { kind: "otp", identifier: identifierOf(reply, email), channel: "email", cooldown: cooldown(reply, EMAIL_COOLDOWN) };
  }
  return { kind: "stay" };
}

const EMAIL_PATTERN = /\S+@\S+\.\S+/;

export function looksLikeEmail(text: string): boolean {
  return EMAIL_PATTERN.test(text);
}

export const MIN_PASSWORD = 6;

export function isRegisterValid(email: string, password: string): boolean {
  return looksLikeEmail(email) && password.length >= MIN_PASSWORD;
}

/** A trimmed optional text; empty becomes null. */
export function optionalText(text: string): string | null {
  const trimmed = text.trim();
  return trimmed === "" ? null : trimmed;
}

const GENERIC_FAILURE = "Đã có lỗi xảy ra. Vui lòng thử lại.";

/** The text a failed action leaves in the form; none for a failure the user caused by cancelling. */
export function failureText(error: unknown): string | null {
  if (typeof error !== "object" || error === null) return GENERIC_FAILURE;
  const { kind, message } = error as { kind?: unknown; message?: unknown };
  if (kind === "cancelled") return null;
  return typeof message === "string" && message !== "" ? message : GENERIC_FAILURE;
}
