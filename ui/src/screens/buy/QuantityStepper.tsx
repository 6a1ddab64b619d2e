import { Minus, Plus } from "lucide-react";

export const MIN_QUANTITY = 1;
export const MAX_QUANTITY = 100;

/** A typed quantity: its digits as a whole number, clamped to 1–100; empty or zero is 1. */
export function quantityOf(text: string): number {
  const digits = text.replace(/\D/g, "").slice(0, 6);
  const value = digits === "" ? 0 : Number(digits);
  return Math.min(MAX_QUANTITY, Math.max(MIN_QUANTITY, value));
}

const stepClasses =
  "flex size-10 items-center justify-center text-muted-foreground transition-colors duration-150 hover:bg-hover hover:text-foreground disabled:pointer-events-none disabled:opacity-45 [&_svg]:size-4";

export function QuantityStepper({ value, onChange }: { value: number; onChange: (value: number) => void }) {
  return (
    <div className="inline-flex h-10 items-center overflow-hidden rounded-md border border-border bg-raised">
      <button
        type="button"
        aria-label="Giảm"
        className={stepClasses}
        disabled={value <= MIN_QUANTITY}
        onClick={() => onChange(Math.max(MIN_QUANTITY, value - 1))}
      >
        <Minus aria-hidden="true" />
      </button>
      <input
        aria-label="Số lượng"
        inputMode="numeric"
        autoComplete="off"
        value={String(value)}
        onChange={(event) => onChange(quantityOf(event.target.value))}
        onFocus={(event) => event.target.select()}
        className="tabular h-full w-12 border-x border-border bg-transparent text-center text-[14px] font-semibold text-foreground outline-none focus-visible:bg-card"
      />
      <button
        type="button"
        aria-label="Tăng"
        className={stepClasses}
        disabled={value >= MAX_QUANTITY}
        onClick={() => onChange(Math.min(MAX_QUANTITY, value + 1))}
      >
        <Plus aria-hidden="true" />
      </button>
    </div>
  );
}
