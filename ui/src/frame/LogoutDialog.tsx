import { useState, type RefObject } from "react";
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

export interface LogoutDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  returnFocusTo?: RefObject<HTMLElement | null>;
}

export function LogoutDialog({ open, onOpenChange, returnFocusTo }: LogoutDialogProps) {
  const { setLoggedIn } = useStore();
  const [running, setRunning] = useState(false);

  const logout = async () => {
    setRunning(true);
    try {
      await callCommand("logout");
      onOpenChange(false);
      setLoggedIn(false);
    } catch (error) {
      showError(error);
    } finally {
      setRunning(false);
    }
  };

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent returnFocusTo={returnFocusTo}>
        <DialogHeader>
          <DialogTitle>Đăng xuất khỏi Quillmark?</DialogTitle>
          <DialogDescription>
            Mọi kết nối sẽ được ngắt và proxy toàn máy được tắt. Key của bạn vẫn còn nguyên trong tài khoản.
          </DialogDescription>
        </DialogHeader>
        <DialogFooter>
          <Button variant="ghost" onClick={() => onOpenChange(false)}>
            Hủy
          </Button>
          <Button variant="destructive" loading={running} onClick={() => void logout()}>
            Đăng xuất
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
