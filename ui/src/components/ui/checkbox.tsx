import { Check, Minus } from "lucide-react";
import type { ComponentProps } from "react";
import { mergeClasses } from "@/lib/utils";

export type CheckedState = boolean | "mixed";

export interface CheckboxProps extends Omit<ComponentProps<"button">, "onChange" | "role"> {
  checked: CheckedState;
  onChange?: (checked: boolean) => void;
}

export function Checkbox({ checked, onChange, className, onClick, ...props }: CheckboxProps) {
  const on = checked !== false;
  return (
    <button
      type="button"
      role="checkbox"
      aria-checked={checked === "mixed" ? "mixed" : checked}
      data-state={checked === "mixed" ? "indeterminate" : checked ? "checked" : "unchecked"}
      className={mergeClasses(
        "inline-flex size-4 shrink-0 items-center justify-center rounded-[5px] border transition-colors duration-150",
        "disabled:cursor-not-allowed disabled:opacity-50",
        on
          ? "border-primary bg-primary text-white"
          : "border-border-strong bg-raised hover:border-primary/70",
        className,
      )}
      onClick={(event) => {
        // Rows that hold a checkbox react to clicks themselves; this one is the box's own.
        event.stopPropagation();
        onClick?.(event);
        // A mixed box becomes checked.
        onChange?.(checked !== true);
      }}
      {...props}
    >
      {checked === "mixed" ? (
        <Minus className="size-3" strokeWidth={3} aria-hidden="true" />
      ) : checked ? (
        <Check className="size-3" strokeWidth={3} aria-hidden="true" />
      ) : null}
    </button>
  );
}
