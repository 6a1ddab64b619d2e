import { Check, Copy } from "lucide-react";
import { useCopyText } from "@/lib/actions";
import { mergeClasses } from "@/lib/utils";

export interface PortCopyButtonProps {
  keyId: number;
  port: number | null | undefined;
  disabled?: boolean;
  className?: string;
}

export function PortCopyButton({ keyId, port, disabled = false, className }: PortCopyButtonProps) {
  const { copied, run } = useCopyText();
  const hasPort = port !== null && port !== undefined;
  const address = `127.0.0.1:${hasPort ? port : "—"}`;
  return (
    <button
      type="button"
      aria-label={`Copy ${address}`}
      disabled={disabled || !hasPort}
      onClick={() => void run("local", keyId, `Đã copy ${address}`)}
      className={mergeClasses(
        "inline-flex h-10 items-center gap-3 rounded-md border border-border bg-raised px-3 text-left transition-colors duration-150",
        "hover:border-border-strong hover:bg-muted disabled:pointer-events-none disabled:opacity-45",
        className,
      )}
    >
      <span className="text-micro font-medium tracking-[0.06em] text-subtle uppercase">Proxy</span>
      <span className="tabular text-[14px] font-medium">{address}</span>
      {copied ? (
        <Check className="ml-auto size-4 text-accent-foreground" aria-hidden="true" />
      ) : (
        <Copy className="ml-auto size-4 text-muted-foreground" aria-hidden="true" />
      )}
    </button>
  );
}
