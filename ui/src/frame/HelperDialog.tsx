import { ShieldCheck } from "lucide-react";
import { useState } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/button";
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "@/components/ui/dialog";
import { showError } from "@/lib/actions";
import { callCommand } from "@/lib/bridge";
import { useStore } from "@/store/store";

/** Asks once for the right to set the system proxy, then repeats the action that needed it. */
export function HelperDialog() {
  const { helperRequest, closeHelper } = useStore();
  const [running, setRunning] = useState(false);

  const proceed = async () => {
    const request = helperRequest;
    if (!request) return;
    setRunning(true);
    try {
      await callCommand("install_helper");
      closeHelper();
      toast.success("Đã cấp quyền");
      request.retry();
    } catch (error) {
      showError(error);
    } finally {
      setRunning(false);
    }
  };

  return (
    <Dialog open={helperRequest !== null} onOpenChange={(open) => !open && closeHelper()}>
      <DialogContent>
        <div className="mb-4 flex size-10 items-center justify-center rounded-md bg-accent text-accent-foreground">
          <ShieldCheck className="size-5" aria-hidden="true" />
        </div>
        <DialogHeader>
          <DialogTitle>Cấp quyền đặt proxy hệ thống</DialogTitle>
          <DialogDescription>
            macOS cần mật khẩu máy <strong className="font-semibold text-foreground">một lần</strong>. Quillmark chỉ trỏ
            proxy về 127.0.0.1 và tự trả lại cài đặt cũ khi ngắt, thoát hoặc gặp sự cố.
          </DialogDescription>
        </DialogHeader>
        <DialogFooter>
          <Button variant="ghost" onClick={closeHelper}>
            Để sau
          </Button>
          <Button loading={running} onClick={() => void proceed()}>
            Tiếp tục
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
