import { KeyRound } from "lucide-react";
import { useEffect, useId, useRef, type FormEvent } from "react";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { SegmentedControl } from "@/components/ui/segmented-control";
import { isValidPhone } from "@/lib/format";
import { FormError } from "./FormError";
import { GoogleMark } from "./GoogleMark";
import { PasswordField } from "./PasswordField";
import { StepHeading } from "./StepHeading";
import type { SignInFlowState, SignInTab } from "./useSignInFlow";

const TABS = [
  { value: "phone", label: "Số điện thoại" },
  { value: "email", label: "Email" },
] as const;

export function StartStep({ flow }: { flow: SignInFlowState }) {
  // A tab chosen with the arrow keys keeps the focus in the tab list.
  const byKeyboard = useRef(false);
  return (
    <div>
      <StepHeading title="Đăng nhập">Dùng tài khoản Quillmark của bạn trên quillmark.vn.</StepHeading>
      <div
        className="mt-6"
        onKeyDownCapture={() => (byKeyboard.current = true)}
        onPointerDownCapture={() => (byKeyboard.current = false)}
      >
        <SegmentedControl<SignInTab>
          aria-label="Cách đăng nhập"
          value={flow.tab}
          onChange={flow.setTab}
          options={TABS}
        />
      </div>
      <div className="mt-5">
        {flow.tab === "phone" ? <PhoneForm flow={flow} byKeyboard={byKeyboard} /> : <EmailForm flow={flow} byKeyboard={byKeyboard} />}
      </div>
      <div className="my-5 flex items-center gap-3 text-small text-subtle">
        <span className="h-px flex-1 bg-border" aria-hidden="true" />
        hoặc
        <span className="h-px flex-1 bg-border" aria-hidden="true" />
      </div>
      <Button variant="outline" size="lg" className="w-full" onClick={() => void flow.signInWithGoogle()}>
        <GoogleMark />
        Tiếp tục với Google
      </Button>
      <p className="mt-6 text-center text-body text-muted-foreground">
        Chưa có tài khoản email?{" "}
        <Button variant="link" className="text-body" onClick={() => flow.goTo({ name: "register" })}>
          Đăng ký
        </Button>
      </p>
      <div className="mt-1.5 flex justify-center">
        <button
          type="button"
          onClick={() => flow.goTo({ name: "apikey" })}
          className="inline-flex items-center gap-1 rounded-sm px-1 text-small text-subtle transition-colors duration-150 hover:text-foreground [&_svg]:size-3.5"
        >
          <KeyRound aria-hidden="true" /> Đăng nhập bằng User API key
        </button>
      </div>
    </div>
  );
}

interface FormProps {
  flow: SignInFlowState;
  byKeyboard: { readonly current: boolean };
}

/** Focuses the tab's first field when it appears, unless the tab list has the keyboard. */
function useFirstFocus<T extends HTMLElement>(byKeyboard: { readonly current: boolean }) {
  const ref = useRef<T>(null);
  useEffect(() => {
    if (byKeyboard.current) return;
    // After the event that showed the tab: a click on a tab focuses the tab once its
    // handlers have run, which would take the focus straight back.
    const timer = window.setTimeout(() => ref.current?.focus(), 0);
    return () => window.clearTimeout(timer);
  }, [byKeyboard]);
  return ref;
}

function PhoneForm({ flow, byKeyboard }: FormProps) {
  const id = useId();
  const field = useFirstFocus<HTMLInputElement>(byKeyboard);
  const valid = isValidPhone(flow.phone);
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (valid) void flow.signInWithPhone(false);
  };
  return (
    <form className="flex flex-col gap-4" onSubmit={submit} noValidate>
      <div className="flex flex-col gap-1.5">
        <label htmlFor={`${id}-phone`} className="text-body font-medium text-foreground">
          Số điện thoại
        </label>
        <Input
          ref={field}
          id={`${id}-phone`}
          type="tel"
          inputMode="tel"
          autoComplete="tel"
          placeholder="0912 345 678"
          value={flow.phone}
          onChange={(event) => flow.setPhone(event.target.value)}
          aria-describedby={`${id}-hint`}
        />
        <p id={`${id}-hint`} className="text-small text-muted-foreground">
          OTP gửi qua Zalo. Số mới tự tạo tài khoản.
        </p>
      </div>
      <FormError text={flow.error} />
      <Button type="submit" size="lg" className="w-full" loading={flow.busy} disabled={!valid}>
        Nhận mã OTP
      </Button>
    </form>
  );
}

function EmailForm({ flow, byKeyboard }: FormProps) {
  const id = useId();
  const field = useFirstFocus<HTMLInputElement>(byKeyboard);
  const valid = flow.email.trim() !== "" && flow.password !== "";
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (valid) void flow.signInWithPassword(null);
  };
  return (
    <form className="flex flex-col gap-4" onSubmit={submit} noValidate>
      <div className="flex flex-col gap-1.5">
        <label htmlFor={`${id}-email`} className="text-body font-medium text-foreground">
          Email
        </label>
        <Input
          ref={field}
          id={`${id}-email`}
          type="email"
          autoComplete="username"
          placeholder="ban@vidu.vn"
          value={flow.email}
          onChange={(event) => flow.setEmail(event.target.value)}
        />
      </div>
      {/* The link is shown beside the label but comes after the field in the document, so that
          Tab goes from the e-mail straight to the password. */}
      <div className="grid grid-cols-[1fr_auto] items-center gap-y-1.5">
        <label htmlFor={`${id}-password`} className="text-body font-medium text-foreground">
          Mật khẩu
        </label>
        <div className="col-span-2">
          <PasswordField
            id={`${id}-password`}
            autoComplete="current-password"
            value={flow.password}
            onChange={(event) => flow.setPassword(event.target.value)}
            shown={flow.passwordShown}
            onShownChange={flow.setPasswordShown}
          />
        </div>
        <Button
          type="button"
          variant="link"
          className="col-start-2 row-start-1 text-small"
          onClick={() => flow.goTo({ name: "forgot" })}
        >
          Quên mật khẩu?
        </Button>
      </div>
      <FormError text={flow.error} />
      <Button type="submit" size="lg" className="w-full" loading={flow.busy} disabled={!valid}>
        Đăng nhập
      </Button>
    </form>
  );
}
