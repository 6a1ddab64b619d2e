import { useEffect, useRef, useState } from "react";
import { mergeClasses } from "@/lib/utils";

export interface OtpInputProps {
  value: string;
  onChange: (value: string) => void;
  onComplete?: (value: string) => void;
  length?: number;
  disabled?: boolean;
  className?: string;
}

/** The digits of a typed or pasted text, at most `length` of them. */
export function otpDigits(text: string, length: number): string {
  return text.replace(/\D/g, "").slice(0, length);
}

/**
 * One real field laid transparently over a row of cells. The field has no maxLength:
 * the browser would cut a pasted "123 456" before the spaces are dropped.
 */
export function OtpInput({ value, onChange, onComplete, length = 6, disabled = false, className }: OtpInputProps) {
  const field = useRef<HTMLInputElement>(null);
  const [focused, setFocused] = useState(false);
  // The field takes the focus when first shown (once enabled, if it starts disabled),
  // and takes it back after a disabled spell that took it away.
  const wantsFocus = useRef(true);

  useEffect(() => {
    if (disabled) {
      wantsFocus.current = wantsFocus.current || document.activeElement === field.current;
    } else if (wantsFocus.current) {
      wantsFocus.current = false;
      field.current?.focus();
    }
  }, [disabled]);

  const change = (text: string) => {
    const next = otpDigits(text, length);
    if (next === value) return;
    onChange(next);
    if (next.length === length) onComplete?.(next);
  };

  const active = Math.min(value.length, length - 1);
  return (
    <div className={mergeClasses("relative", disabled && "opacity-50", className)} data-slot="otp-input">
      <div className="grid gap-2" style={{ gridTemplateColumns: `repeat(${length}, minmax(0, 1fr))` }} aria-hidden="true">
        {Array.from({ length }, (_, i) => (
          <div
            key={i}
            data-active={(focused && i === active) || undefined}
            className={mergeClasses(
              "tabular flex h-12 items-center justify-center rounded-md border border-input bg-raised text-[22px] font-semibold text-foreground",
              "transition-[border-color,box-shadow] duration-150",
              "data-[active]:border-primary data-[active]:shadow-[0_0_0_3px_var(--ring)]",
            )}
          >
            {value[i] ?? ""}
          </div>
        ))}
      </div>
      <input
        ref={field}
        type="text"
        inputMode="numeric"
        autoComplete="one-time-code"
        aria-label="Mã OTP"
        value={value}
        disabled={disabled}
        onChange={(event) => change(event.target.value)}
        onFocus={() => setFocused(true)}
        onBlur={() => setFocused(false)}
        className="absolute inset-0 h-full w-full cursor-text bg-transparent text-transparent caret-transparent opacity-0 outline-none selection:bg-transparent disabled:cursor-not-allowed"
        spellCheck={false}
      />
    </div>
  );
}
