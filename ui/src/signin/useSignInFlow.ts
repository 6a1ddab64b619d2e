import { useCallback, useRef, useState } from "react";
import { toast } from "sonner";
import { callCommand } from "@/lib/bridge";
import { normalizePhone } from "@/lib/format";
import { useStore } from "@/store/store";
import {
  failureText,
  finishSignIn,
  nextAfterPassword,
  nextAfterPhone,
  optionalText,
  type SignInReply,
  type Step,
} from "./replies";
import { useCountdown } from "./useCountdown";

export type SignInTab = "phone" | "email";

/**
 * The state and actions of the sign-in flow. Every step change starts a new attempt:
 * a reply that comes back for an attempt the user has left moves no step and sets no
 * error. A session a late reply reports is still taken: the native side holds it.
 */
export function useSignInFlow() {
  const { setLoggedIn } = useStore();
  const [tab, setTabState] = useState<SignInTab>("phone");
  const [step, setStep] = useState<Step>({ name: "start" });
  const [phone, setPhone] = useState("");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [refCode, setRefCode] = useState("");
  const [passwordShown, setPasswordShown] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const { left: countdownLeft, start: startCountdown } = useCountdown();

  const attempt = useRef(0);
  // The one running action; a second one asked for meanwhile (Enter together with a
  // completed code) is dropped before anything is sent.
  const running = useRef<object | null>(null);
  // The Google sign-in keeps reporting into the start step after "Hủy".
  const google = useRef<{ attempt: number } | null>(null);

  const goTo = useCallback((next: Step, nextError: string | null = null) => {
    attempt.current += 1;
    running.current = null;
    setBusy(false);
    setStep(next);
    setError(nextError);
    setCode("");
  }, []);

  const setTab = useCallback((next: SignInTab) => {
    attempt.current += 1;
    running.current = null;
    setBusy(false);
    setTabState(next);
    setError(null);
  }, []);

  /** Runs one action of the flow: busy while it runs, its failure shown as the error. */
  const run = useCallback(async (action: (current: () => boolean) => Promise<void>) => {
    if (running.current) return;
    const token = {};
    const mine = attempt.current;
    const current = () => attempt.current === mine;
    running.current = token;
    setBusy(true);
    setError(null);
    try {
      await action(current);
    } catch (failure) {
      if (current()) setError(failureText(failure));
    } finally {
      if (running.current === token) {
        running.current = null;
        setBusy(false);
      }
    }
  }, []);

  const finish = useCallback((reply: SignInReply) => finishSignIn(reply, setLoggedIn), [setLoggedIn]);

  const signInWithPhone = useCallback(
    (resend: boolean) =>
      run(async (current) => {
        const normalised = normalizePhone(phone);
        const reply = await callCommand<SignInReply>("auth_login_phone", { phone: normalised, forceResend: resend });
        if (finish(reply) || !current()) return;
        const next = nextAfterPhone(reply, normalised);
        if (next.kind !== "otp") return;
        startCountdown(next.cooldown);
        if (step.name !== "otp") goTo({ name: "otp", identifier: next.identifier, channel: "zalo" });
        else if (resend) toast.success("Đã gửi lại mã qua Zalo");
      }),
    [run, phone, finish, startCountdown, step.name, goTo],
  );

  const signInWithPassword = useCallback(
    (totp: string | null) =>
      run(async (current) => {
        const identifier = email.trim();
        const reply = await callCommand<SignInReply>("auth_login_password", { identifier, password, totp });
        if (finish(reply) || !current()) return;
        const next = nextAfterPassword(reply, identifier);
        if (next.kind === "2fa") {
          goTo({ name: "2fa" });
        } else if (next.kind === "otp") {
          startCountdown(next.cooldown);
          // A resend from the code step keeps what the user has typed so far.
          if (step.name !== "otp") goTo({ name: "otp", identifier: next.identifier, channel: "email" });
        }
      }),
    [run, email, password, finish, startCountdown, step.name, goTo],
  );

  const verifyCode = useCallback(
    (value: string) => {
      if (step.name !== "otp" || !/^\d{6}$/.test(value)) return;
      const { identifier } = step;
      return run(async () => {
        const reply = await callCommand<SignInReply>("auth_verify_otp", {
          identifier,
          code: value,
          refCode: optionalText(refCode),
        });
        finish(reply);
      });
    },
    [step, run, refCode, finish],
  );

  const signInWithTwoStepCode = useCallback(
    (value: string) => {
      if (step.name !== "2fa" || !/^\d{6}$/.test(value)) return;
      return signInWithPassword(value);
    },
    [step.name, signInWithPassword],
  );

  const resendCode = useCallback(() => {
    if (step.name !== "otp") return;
    return step.channel === "zalo" ? signInWithPhone(true) : signInWithPassword(null);
  }, [step, signInWithPhone, signInWithPassword]);

  const signInWithGoogle = useCallback(async () => {
    goTo({ name: "google" });
    const mine = { attempt: attempt.current };
    google.current = mine;
    const current = () => attempt.current === mine.attempt;
    try {
      const reply = await callCommand<SignInReply>("auth_google");
      if (finish(reply) || !current()) return;
      goTo({ name: "start" });
    } catch (failure) {
      if (!current()) return;
      // Straight to the start step with the message; nothing clears it first.
      attempt.current += 1;
      setStep({ name: "start" });
      setError(failureText(failure));
    }
  }, [goTo, finish]);

  const cancelGoogle = useCallback(() => {
    callCommand("auth_cancel_google").catch(() => {
      // The pending sign-in ends on its own at its time limit.
    });
    goTo({ name: "start" });
    // The cancelled attempt still reports its end into this start step.
    if (google.current) google.current.attempt = attempt.current;
  }, [goTo]);

  /** After a password reset: the e-mail tab, the address filled, the password empty. */
  const passwordChanged = useCallback(
    (address: string) => {
      setEmail(address.trim());
      setPassword("");
      setTabState("email");
      goTo({ name: "start" });
    },
    [goTo],
  );

  return {
    tab,
    setTab,
    step,
    goTo,
    phone,
    setPhone,
    email,
    setEmail,
    password,
    setPassword,
    code,
    setCode,
    refCode,
    setRefCode,
    passwordShown,
    setPasswordShown,
    busy,
    error,
    countdownLeft,
    finish,
    signInWithPhone,
    signInWithPassword,
    verifyCode,
    signInWithTwoStepCode,
    resendCode,
    signInWithGoogle,
    cancelGoogle,
    passwordChanged,
  };
}

export type SignInFlowState = ReturnType<typeof useSignInFlow>;
