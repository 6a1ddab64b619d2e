import { mergeClasses } from "@/lib/utils";
import { CopyIconButton } from "./CopyIconButton";

export interface TransferRowProps {
  label: string;
  value: string;
  copy?: boolean;
  /** What the copy puts on the clipboard when it differs from the shown value. */
  copyValue?: string;
  strong?: boolean;
}

export function TransferRow({ label, value, copy = false, copyValue, strong = false }: TransferRowProps) {
  return (
    <div className="flex min-h-10 items-center gap-2 border-b border-border last:border-b-0">
      <span className="w-[92px] shrink-0 text-body text-muted-foreground">{label}</span>
      <span
        className={mergeClasses(
          "selectable min-w-0 flex-1 text-right text-body break-words",
          strong ? "tabular font-semibold text-foreground" : "font-medium text-foreground",
        )}
      >
        {value}
      </span>
      {copy ? <CopyIconButton value={copyValue ?? value} label={label.toLowerCase()} /> : <span className="w-[22px] shrink-0" />}
    </div>
  );
}
