import { Check, Copy } from "lucide-react";
import { Tooltip } from "@/components/ui/tooltip";
import { useCopyText } from "@/lib/actions";
import type { CopyKind } from "@/lib/types";
import { mergeClasses } from "@/lib/utils";

export interface CopyCellProps {
  /** What the cell shows; a dash without it. */
  text: string | null;
  /** What is copied, as the name and the toast say it (the port cell copies "127.0.0.1:{port}"). */
  copied?: string;
  label: string;
  kind: CopyKind;
  keyId: number;
  muted?: boolean;
}

export function CopyCell({ text, copied: copiedText, label, kind, keyId, muted = false }: CopyCellProps) {
  const { copied, run } = useCopyText();
  if (!text) return <span className="text-subtle">—</span>;
  const what = copiedText ?? text;
  const Icon = copied ? Check : Copy;
  return (
    <span className="flex min-w-0 items-center gap-1">
      <span className={mergeClasses("selectable tabular truncate", muted ? "text-muted-foreground" : "font-medium")}>
        {text}
      </span>
      <Tooltip content={`Copy ${label}`}>
        <button
          type="button"
          aria-label={`Copy ${what}`}
          onClick={() => void run(kind, keyId, `Đã copy ${what}`)}
          className="inline-flex size-6 shrink-0 items-center justify-center rounded-sm text-subtle transition-colors hover:bg-hover hover:text-foreground"
        >
          <Icon aria-hidden="true" className={mergeClasses("size-3.5", copied && "text-accent-foreground")} />
        </button>
      </Tooltip>
    </span>
  );
}
