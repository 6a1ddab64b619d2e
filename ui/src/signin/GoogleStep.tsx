import { Loader2 } from "lucide-react";
import { Button } from "@/components/ui/button";
import type { SignInFlowState } from "./useSignInFlow";

export function GoogleStep({ flow }: { flow: SignInFlowState }) {
  return (
    <div className="flex flex-col items-center text-center" aria-live="polite">
      <div className="flex size-12 items-center justify-center rounded-full bg-accent text-accent-foreground">
        <Loader2 className="size-6 animate-spin" aria-hidden="true" />
      </div>
      <h1 className="mt-4 text-title font-semibold text-foreground">Tiếp tục trên trình duyệt</h1>
      <p className="mt-1 text-body text-muted-foreground">
        Đăng nhập Google trên cửa sổ trình duyệt vừa mở. Ứng dụng sẽ tự tiếp tục khi xong.
      </p>
      <Button variant="outline" className="mt-6" onClick={flow.cancelGoogle} autoFocus>
        Hủy
      </Button>
    </div>
  );
}
