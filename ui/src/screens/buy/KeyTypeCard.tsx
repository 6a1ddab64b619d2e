import { Check } from "lucide-react";
import type { KeyboardEvent, Ref } from "react";
import { Badge } from "@/components/ui/badge";
import { Skeleton } from "@/components/ui/skeleton";
import { formatMoney } from "@/lib/format";
import { durationUnit, keyTypeShortLabel } from "@/lib/keyTypes";
import type { KeyType } from "@/lib/types";
import { mergeClasses } from "@/lib/utils";
import { keyTypeBadgeText, keyTypeFeatures, keyTypeTagline } from "./keyTypeTexts";

export interface KeyTypeCardProps {
  keyType: KeyType;
  selected: boolean;
  onSelect: () => void;
  /** The price of one day (one hour for VIP_1H), or null when unknown. */
  unitPrice: number | null;
  loading: boolean;
  onKeyDown?: (event: KeyboardEvent<HTMLButtonElement>) => void;
  ref?: Ref<HTMLButtonElement>;
}

/** One radio card of the key types; arrow keys move between cards through `onKeyDown`. */
export function KeyTypeCard({ keyType, selected, onSelect, unitPrice, loading, onKeyDown, ref }: KeyTypeCardProps) {
  const badge = keyTypeBadgeText[keyType];
  return (
    <button
      ref={ref}
      type="button"
      role="radio"
      aria-checked={selected}
      tabIndex={selected ? 0 : -1}
      onClick={onSelect}
      onKeyDown={onKeyDown}
      data-key-type={keyType}
      className={mergeClasses(
        "flex flex-col rounded-lg border bg-card p-4 text-left text-card-foreground shadow-card transition-[border-color,box-shadow] duration-150",
        selected
          ? "border-primary shadow-[0_0_0_1px_var(--primary),0_8px_24px_-8px_var(--glow)]"
          : "border-border hover:border-border-strong",
      )}
    >
      <div className="flex items-start gap-2">
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-2">
            <span className="text-heading font-semibold">{keyTypeShortLabel[keyType]}</span>
            {badge && <Badge variant={badge.variant}>{badge.text}</Badge>}
          </div>
          <div className="mt-0.5 text-small text-muted-foreground">{keyTypeTagline[keyType]}</div>
        </div>
        <span
          aria-hidden="true"
          className={mergeClasses(
            "flex size-5 shrink-0 items-center justify-center rounded-full border transition-colors duration-150 [&_svg]:size-3",
            selected ? "border-primary bg-primary text-primary-foreground" : "border-border-strong",
          )}
        >
          {selected && <Check strokeWidth={3} />}
        </span>
      </div>
      <div className="mt-4 flex h-8 items-baseline gap-1">
        {loading ? (
          <Skeleton className="h-6 w-28 self-center" />
        ) : (
          <>
            <span className="tabular text-[22px] leading-8 font-semibold tracking-tight">
              {unitPrice === null ? "—" : formatMoney(Math.ceil(unitPrice))}
            </span>
            <span className="text-body text-muted-foreground">/ {durationUnit[keyType]}</span>
          </>
        )}
      </div>
      <ul className="mt-3 flex flex-col gap-1.5 border-t border-border pt-3">
        {keyTypeFeatures[keyType].map((feature) => (
          <li key={feature} className="flex items-center gap-2 text-body text-muted-foreground">
            <Check
              className={mergeClasses("size-3.5 shrink-0", selected ? "text-accent-foreground" : "text-subtle")}
              aria-hidden="true"
            />
            {feature}
          </li>
        ))}
      </ul>
    </button>
  );
}
