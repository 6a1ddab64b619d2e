import { useLayoutEffect, useRef, type ChangeEvent } from "react";
import { Card, CardHeader } from "@/components/ui/card";
import { formatMoney } from "@/lib/format";
import { mergeClasses } from "@/lib/utils";
import { amountDigits, caretAfterGrouping, groupDigits, MIN_TOPUP, topUpPresets } from "./topup";

export interface AmountCardProps {
  amount: number | null;
  /** The custom amount's digits, without grouping. */
  custom: string;
  onPreset: (amount: number) => void;
  onCustom: (digits: string) => void;
}

const MINIMUM = `Tối thiểu ${formatMoney(MIN_TOPUP)}.`;

export function AmountCard({ amount, custom, onPreset, onCustom }: AmountCardProps) {
  const field = useRef<HTMLInputElement>(null);
  // Where the caret goes once the grouped text is shown, in digits from the left.
  const caretDigits = useRef<number | null>(null);

  useLayoutEffect(() => {
    const input = field.current;
    if (!input || caretDigits.current === null) return;
    const at = caretAfterGrouping(input.value, caretDigits.current);
    caretDigits.current = null;
    input.setSelectionRange(at, at);
  });

  const change = (event: ChangeEvent<HTMLInputElement>) => {
    const { value, selectionStart } = event.target;
    const typedBefore = value.slice(0, selectionStart ?? value.length).replace(/\D/g, "").length;
    const digits = amountDigits(value);
    // Leading zeros dropped before the caret move it left by as many digits.
    const dropped = value.replace(/\D/g, "").length - digits.length;
    caretDigits.current = Math.max(0, Math.min(digits.length, typedBefore - Math.min(dropped, typedBefore)));
    onCustom(digits);
  };

  const tooLow = custom !== "" && Number(custom) < MIN_TOPUP;
  return (
    <Card className="pb-5">
      <CardHeader title="Số tiền" description={MINIMUM} />
      <div className="mt-4 grid grid-cols-3 gap-2 px-6">
        {topUpPresets.map((preset) => {
          const pressed = custom === "" && amount === preset;
          return (
            <button
              key={preset}
              type="button"
              aria-pressed={pressed}
              onClick={() => onPreset(preset)}
              className={mergeClasses(
                "tabular h-11 rounded-md border border-border bg-raised text-[14px] font-medium text-foreground transition-[background-color,border-color,color] duration-150 hover:border-border-strong hover:bg-muted",
                "aria-pressed:border-primary aria-pressed:bg-accent aria-pressed:text-accent-foreground",
              )}
            >
              {formatMoney(preset)}
            </button>
          );
        })}
        <label
          data-filled={custom !== "" || undefined}
          className={mergeClasses(
            "col-span-2 flex h-11 cursor-text items-center gap-1 rounded-md border border-input bg-raised px-3 transition-[border-color,background-color,box-shadow] duration-150 hover:border-border-strong",
            "focus-within:border-primary focus-within:bg-card focus-within:shadow-[0_0_0_3px_var(--ring)]",
            "data-[filled]:border-primary data-[filled]:bg-accent",
            tooLow && "data-[filled]:border-destructive",
          )}
        >
          <input
            ref={field}
            inputMode="numeric"
            autoComplete="off"
            placeholder="Số khác"
            aria-label="Số tiền khác"
            aria-invalid={tooLow || undefined}
            value={groupDigits(custom)}
            onChange={change}
            className="tabular min-w-0 flex-1 bg-transparent text-[14px] font-medium text-foreground outline-none placeholder:font-normal placeholder:text-subtle focus-visible:outline-none"
          />
          <span className="text-body text-muted-foreground" aria-hidden="true">
            đ
          </span>
        </label>
      </div>
      {tooLow && <p className="mt-2 px-6 text-small text-destructive">{MINIMUM}</p>}
    </Card>
  );
}
