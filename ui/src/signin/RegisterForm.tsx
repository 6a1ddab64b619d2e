import { useState, type FormEvent } from "react";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { callCommand } from "@/lib/bridge";
import { BackLink } from "./BackLink";
import { FormError } from "./FormError";
import { isRegisterValid, optionalText, type SignInReply } from "./replies";
import { StepHeading } from "./StepHeading";
import { useFormAction } from "./useFormAction";

export interface RegisterFormProps {
  initialEmail: string;
  onBack: () => void;
  finish: (reply: SignInReply) => boolean;
}

const NOT_REGISTERED = "Chưa đăng ký được, vui lòng thử lại.";

export function RegisterForm({ initialEmail, onBack, finish }: RegisterFormProps) {
  const [showName, setShowName] = useState("");
  const [email, setEmail] = useState(initialEmail);
  const [password, setPassword] = useState("");
  const [refCode, setRefCode] = useState("");
  const { busy, error, setError, run } = useFormAction();
  const valid = isRegisterValid(email, password);

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!valid) return;
    void run(async (current) => {
      const reply = await callCommand<SignInReply>("auth_register", {
        email: email.trim(),
        password,
        showName: optionalText(showName),
        refCode: optionalText(refCode),
      });
      if (finish(reply) || !current()) return;
      setError(typeof reply?.message === "string" && reply.message !== "" ? reply.message : NOT_REGISTERED);
    });
  };

  return (
    <div>
      <BackLink onClick={onBack} />
      <StepHeading title="Tạo tài khoản">Đăng ký bằng email. Bạn cũng có thể đăng nhập ngay bằng số điện thoại.</StepHeading>
      <form className="mt-6 flex flex-col gap-3" onSubmit={submit} noValidate>
        <Input
          placeholder="Họ tên (tùy chọn)"
          aria-label="Họ tên (tùy chọn)"
          autoComplete="name"
          value={showName}
          onChange={(event) => setShowName(event.target.value)}
        />
        <Input
          type="email"
          placeholder="Email"
          aria-label="Email"
          autoComplete="email"
          autoFocus
          value={email}
          onChange={(event) => setEmail(event.target.value)}
        />
        <Input
          type="password"
          placeholder="Mật khẩu (ít nhất 6 ký tự)"
          aria-label="Mật khẩu (ít nhất 6 ký tự)"
          autoComplete="new-password"
          value={password}
          onChange={(event) => setPassword(event.target.value)}
        />
        <Input
          placeholder="Mã giới thiệu (nếu có)"
          aria-label="Mã giới thiệu (nếu có)"
          autoComplete="off"
          value={refCode}
          onChange={(event) => setRefCode(event.target.value)}
        />
        <FormError text={error} />
        <Button type="submit" size="lg" className="mt-1 w-full" loading={busy} disabled={!valid}>
          Tạo tài khoản
        </Button>
      </form>
    </div>
  );
}
