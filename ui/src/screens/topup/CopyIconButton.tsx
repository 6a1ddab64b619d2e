import { Check, Copy } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Button } from "@/components/ui/button";
import { copyToClipboard } from "@/lib/actions";

const COPIED_MS = 1400;

/** Copies a text the screen already holds through the page's clipboard. */
export function CopyIconButton({ value, label }: { value: string; label: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const copy = async () => {
    if (!(await copyToClipboard(value, `Đã copy ${label}`))) return;
    setCopied(true);
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => setCopied(false), COPIED_MS);
  };
  return (
    <Button
      variant="ghost"
      size="icon-sm"
      className="size-7 [&_svg]:size-3.5"
      aria-label={`Copy ${label}`}
      data-copied={copied || undefined}
      onClick={() => void copy()}
    >
      {copied ? <Check className="text-accent-foreground" aria-hidden="true" /> : <Copy aria-hidden="true" />}
    </Button>
  );
}
