import { CalendarPlus, Power } from "lucide-react";
import { Tooltip } from "@/components/ui/tooltip";
import { ringPulse } from "@/lib/ringPulse";
import { mergeClasses } from "@/lib/utils";
import type { PanelPhase } from "./homeModel";

export interface ConnectButtonProps {
  phase: PanelPhase;
  disabled: boolean;
  onClick: () => void;
}

export function connectButtonLabel(phase: PanelPhase): string {
  return phase === "on" ? "Ngắt" : phase === "expired" ? "Gia hạn" : "Kết nối";
}

/** The round button of the connect panel: rings around a 112 px disc. */
export function ConnectButton({ phase, disabled, onClick }: ConnectButtonProps) {
  const label = connectButtonLabel(phase);
  const on = phase === "on";
  const turning = phase === "connecting" || phase === "disconnecting";
  const Icon = phase === "expired" ? CalendarPlus : Power;
  return (
    <div className="relative size-[148px] shrink-0" data-phase={phase}>
      <svg aria-hidden="true" viewBox="0 0 148 148" className="absolute inset-0 size-full">
        <circle
          cx="74"
          cy="74"
          r="72"
          fill="none"
          strokeWidth="1.5"
          className={on ? "stroke-primary" : "stroke-border-strong"}
          strokeOpacity={on ? 0.45 : 1}
        />
        <circle
          cx="74"
          cy="74"
          r="62"
          fill="none"
          strokeWidth="1"
          className={on ? "stroke-primary" : "stroke-border"}
          strokeOpacity={on ? 0.2 : 1}
        />
        {turning && (
          <circle
            cx="74"
            cy="74"
            r="72"
            fill="none"
            strokeWidth="2.5"
            strokeLinecap="round"
            strokeDasharray="90 363"
            className="origin-center animate-spin-slow stroke-primary [animation-duration:1.6s]"
          />
        )}
      </svg>
      {on && (
        <span
          aria-hidden="true"
          ref={ringPulse}
          className="absolute top-1/2 left-1/2 size-[112px] -translate-x-1/2 -translate-y-1/2 rounded-full bg-primary/30"
        />
      )}
      <Tooltip content={label}>
        <button
          type="button"
          aria-label={label}
          disabled={disabled}
          onClick={onClick}
          className={mergeClasses(
            "absolute top-1/2 left-1/2 flex size-[112px] -translate-x-1/2 -translate-y-1/2 items-center justify-center rounded-full",
            "transition-[background-color,border-color,color,box-shadow,transform] duration-200 active:scale-[0.97]",
            "focus-visible:shadow-[0_0_0_4px_var(--ring)] focus-visible:outline-none disabled:pointer-events-none",
            on
              ? "bg-primary text-primary-foreground shadow-[0_10px_30px_-6px_var(--glow),inset_0_1px_0_#ffffff33] hover:bg-primary-hover"
              : phase === "expired"
                ? "border border-destructive/40 bg-destructive/10 text-destructive hover:bg-destructive/15"
                : "border border-border-strong bg-raised text-foreground shadow-card hover:border-primary/60 hover:text-accent-foreground",
            turning && "text-muted-foreground",
            disabled && !turning && "opacity-50",
          )}
        >
          <Icon aria-hidden="true" className="size-9" strokeWidth={1.75} />
        </button>
      </Tooltip>
    </div>
  );
}
