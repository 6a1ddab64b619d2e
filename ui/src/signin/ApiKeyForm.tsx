import { useState, type FormEvent } from "react";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { callCommand } from "@/lib/bridge";
import { BackLink } from "./BackLink";
import { FormError } from "./FormError";
import type { SignInReply } from "./replies";
import { StepHeading } from "./StepHeading";
import { useFormAction } from "./useFormAction";

export interface ApiKeyFormProps {
  onBack: () => void;
  finish: (reply: SignInReply) => boolean;
}

export const MIN_API_KEY = 16;

function runsOnMac(): boolean {
  return typeof navigator !== "undefined" && /Mac/i.test(navigator.platform || navigator.userAgent);
}

export function ApiKeyForm({ onBack, finish }: ApiKeyFormProps) {
  const [apiKey, setApiKey] = useState("");
  const { busy, error, run } = useFormAction();
  const valid = apiKey.trim().length >= MIN_API_KEY;

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!valid) return;
    void run(async () => {
      finish(await callCommand<SignInReply>("auth_api_key", { apiKey }));
    });
  };

  return (
    <div>
      <BackLink onClick={onBack} />
      <StepHeading title="Đăng nhập bằng User API key">
        Dành cho người dùng nâng cao. Lấy key trên quillmark.vn, trang Tài khoản, mục API. Key có toàn quyền với tài
        khoản, chỉ dán trên máy của bạn.
      </StepHeading>
      <form className="mt-6 flex flex-col gap-4" onSubmit={submit} noValidate>
        <Input
          type="password"
          className="font-mono"
          placeholder="Dán User API key"
          aria-label="User API key"
          autoComplete="off"
          spellCheck={false}
          autoFocus
          value={apiKey}
          onChange={(event) => setApiKey(event.target.value)}
        />
        <FormError text={error} />
        <Button type="submit" size="lg" className="w-full" loading={busy} disabled={!valid}>
          Đăng nhập
        </Button>
        <p className="text-center text-small text-subtle">
          Key được lưu trong {runsOnMac() ? "Keychain" : "kho mật khẩu của hệ điều hành"}.
        </p>
      </form>
    </div>
  );
}
