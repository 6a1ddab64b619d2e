import { ringPulse } from "@/lib/ringPulse";
import { mergeClasses } from "@/lib/utils";

const tones = {
  primary: "bg-primary",
  warning: "bg-warning",
  danger: "bg-destructive",
} as const;

export function PulseDot({
  on,
  tone = "primary",
  className,
}: {
  on: boolean;
  tone?: keyof typeof tones;
  className?: string;
}) {
  return (
    <span className={mergeClasses("relative inline-flex size-2 shrink-0", className)} aria-hidden="true">
      {on && (
        <span ref={ringPulse} className={mergeClasses("absolute inset-0 rounded-full", tones[tone])} />
      )}
      <span className={mergeClasses("relative size-2 rounded-full", on ? tones[tone] : "bg-subtle/70")} />
    </span>
  );
}
