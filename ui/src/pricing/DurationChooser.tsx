import { useEffect, useRef, useState } from "react";
import { formatDuration } from "@/lib/format";
import { durationUnit } from "@/lib/keyTypes";
import type { KeyType, PricingItem } from "@/lib/types";
import { mergeClasses } from "@/lib/utils";
import { durationChoices, maxDuration } from "./pricing";

export interface DurationChooserProps {
  keyType: string;
  pricing: readonly PricingItem[];
  value: number;
  onChange: (duration: number) => void;
  className?: string;
}

/** The field's text for a value set from outside: empty for an offered choice. */
function fieldFor(value: number, choices: number[]): string {
  return choices.includes(value) ? "" : String(value);
}

export function DurationChooser({ keyType, pricing, value, onChange, className }: DurationChooserProps) {
  const choices = durationChoices(pricing, keyType);
  const max = maxDuration(keyType);
  const unit = durationUnit[keyType as KeyType] ?? "ngày";
  const [custom, setCustom] = useState(() => fieldFor(value, choices));

  // Reset the field when the value changes from outside to something it does not show.
  const latest = useRef({ custom, choices });
  latest.current = { custom, choices };
  useEffect(() => {
    const { custom: shown, choices: offered } = latest.current;
    if (Number(shown) !== value) setCustom(fieldFor(value, offered));
  }, [value]);

  const type = (raw: string) => {
    const digits = raw.replace(/\D/g, "").slice(0, 3);
    const number = digits === "" ? 0 : Math.min(Number(digits), max);
    if (number >= 1) {
      setCustom(String(number));
      onChange(number);
    } else {
      setCustom(digits);
    }
  };

  return (
    <div className={mergeClasses("flex flex-wrap items-center gap-2", className)}>
      {choices.map((duration) => {
        const pressed = duration === value && custom === "";
        return (
          <button
            key={duration}
            type="button"
            aria-pressed={pressed}
            onClick={() => {
              setCustom("");
              onChange(duration);
            }}
            className={mergeClasses(
              "h-9 rounded-md border px-3 text-body font-medium transition-colors duration-150",
              pressed
                ? "border-primary bg-accent text-accent-foreground"
                : "border-border bg-raised text-foreground hover:border-border-strong hover:bg-muted",
            )}
          >
            {formatDuration(keyType, duration)}
          </button>
        );
      })}
      <label
        className={mergeClasses(
          "flex h-9 items-center gap-2 rounded-md border px-3 text-body transition-colors duration-150",
          custom !== "" ? "border-primary bg-accent text-accent-foreground" : "border-border bg-raised text-muted-foreground",
        )}
      >
        <span>Khác</span>
        <input
          inputMode="numeric"
          value={custom}
          placeholder="—"
          aria-label={`Số ${unit} khác (1–${max})`}
          onChange={(event) => type(event.target.value)}
          onBlur={() => {
            if (custom !== "" && Number(custom) < 1) setCustom("");
          }}
          className="tabular w-10 bg-transparent text-center font-medium text-foreground outline-none placeholder:text-subtle"
        />
        <span>{unit}</span>
      </label>
    </div>
  );
}
