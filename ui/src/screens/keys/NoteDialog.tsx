import { useEffect, useState, type RefObject } from "react";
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
import { Input } from "@/components/ui/input";
import { showError } from "@/lib/actions";
import { callCommand } from "@/lib/bridge";
import type { KeyView } from "@/lib/types";

export const NOTE_MAX = 100;

export interface NoteDialogProps {
  keyView: KeyView | null;
  onClose: () => void;
  returnFocusTo?: RefObject<HTMLElement | null>;
}

export function NoteDialog({ keyView, onClose, returnFocusTo }: NoteDialogProps) {
  const [note, setNote] = useState("");
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    if (keyView) setNote(keyView.note ?? "");
  }, [keyView]);

  const save = async () => {
    if (!keyView || saving) return;
    setSaving(true);
    try {
      // Sent as typed: the native side and the service decide what a note may hold.
      await callCommand("update_note", { keyId: keyView.id, note });
      toast.success("Đã lưu ghi chú");
      onClose();
    } catch (error) {
      showError(error);
    } finally {
      setSaving(false);
    }
  };

  return (
    <Dialog open={keyView !== null} onOpenChange={(open) => !open && onClose()}>
      <DialogContent returnFocusTo={returnFocusTo}>
        <form
          onSubmit={(event) => {
            event.preventDefault();
            void save();
          }}
        >
          <DialogHeader>
            <DialogTitle>Ghi chú cho key</DialogTitle>
            <DialogDescription>
              Đặt tên dễ nhớ, ví dụ “Shop Shopee #1” hoặc “Tài khoản quảng cáo”.
            </DialogDescription>
          </DialogHeader>
          <Input
            autoFocus
            className="mt-4"
            value={note}
            maxLength={NOTE_MAX}
            placeholder="Ghi chú"
            aria-label="Ghi chú"
            onChange={(event) => setNote(event.target.value)}
          />
          <DialogFooter>
            <Button type="button" variant="ghost" onClick={onClose}>
              Hủy
            </Button>
            <Button type="submit" loading={saving}>
              Lưu
            </Button>
          </DialogFooter>
        </form>
      </DialogContent>
    </Dialog>
  );
}
