import { Button } from "@/components/ui/button";

/** "Gửi lại mã sau {n}s" while the countdown runs, then the resend link. */
export function ResendLine({ left, disabled, onResend }: { left: number; disabled?: boolean; onResend: () => void }) {
  return (
    <div className="flex h-5 items-center justify-center text-body">
      {left > 0 ? (
        <span className="tabular text-muted-foreground">Gửi lại mã sau {left}s</span>
      ) : (
        <Button type="button" variant="link" className="text-body" disabled={disabled} onClick={onResend}>
          Gửi lại mã
        </Button>
      )}
    </div>
  );
}
