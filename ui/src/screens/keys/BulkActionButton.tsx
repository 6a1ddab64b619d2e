import type { LucideIcon } from "lucide-react";
import { Button } from "@/components/ui/button";
import { Tooltip } from "@/components/ui/tooltip";

export interface BulkActionButtonProps {
  icon: LucideIcon;
  label: string;
  loading: boolean;
  disabled: boolean;
  onClick: () => void;
}

/** A selection action over running keys; without one it is off and says why. */
export function BulkActionButton({ icon: Icon, label, loading, disabled, onClick }: BulkActionButtonProps) {
  const button = (
    <Button variant="ghost" size="sm" loading={loading} disabled={disabled} onClick={onClick}>
      {!loading && <Icon aria-hidden="true" />}
      {label}
    </Button>
  );
  if (!disabled) return button;
  return (
    <Tooltip content="Chưa bật cổng">
      {/* A disabled button takes no focus or pointer: the wrapper carries the reason. */}
      <span tabIndex={0} className="inline-flex rounded-sm">
        {button}
      </span>
    </Tooltip>
  );
}
