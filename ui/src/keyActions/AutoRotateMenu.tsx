import { Check, ChevronDown, Timer } from "lucide-react";
import { memo, useState } from "react";
import { Button } from "@/components/ui/button";
import { Popover, PopoverContent, PopoverTrigger } from "@/components/ui/popover";
import { Tooltip } from "@/components/ui/tooltip";
import { useAutoRotate } from "@/frame/useAutoRotate";
import { useNow } from "@/lib/actions";
import { formatCountdown, secondsUntil } from "@/lib/format";
import { mergeClasses } from "@/lib/utils";
import { autoRotateChoices, choiceValue } from "./autoRotate";

const Countdown = memo(function Countdown({ next }: { next: string | null }) {
  const now = useNow(1000);
  return <span className="tabular">{formatCountdown(secondsUntil(next, now))}</span>;
});

/** Automatic IP changes of the selected key: the current interval and a countdown to the next. */
export function AutoRotateMenu({ className }: { className?: string }) {
  const { current, next, waitsForAddress, min, set } = useAutoRotate();
  const [open, setOpen] = useState(false);
  const on = current !== null;

  const choose = async (value: number | null) => {
    if (await set(value)) setOpen(false);
  };

  return (
    <Popover open={open} onOpenChange={setOpen}>
      <Tooltip content="Tự đổi IP">
        <PopoverTrigger asChild>
          <Button
            variant="outline"
            size="lg"
            aria-label="Tự đổi IP"
            className={mergeClasses(
              "gap-1.5 px-3",
              on && "border-primary/40 text-accent-foreground hover:border-primary/60",
              className,
            )}
          >
            <Timer aria-hidden="true" />
            {on && (waitsForAddress ? <span>Chờ địa chỉ</span> : <Countdown next={next} />)}
            <ChevronDown aria-hidden="true" className="size-3.5 opacity-70" />
          </Button>
        </PopoverTrigger>
      </Tooltip>
      <PopoverContent align="end" className="w-56 p-2">
        <div className="px-2 pt-1">
          <div className="text-body font-semibold">Tự đổi IP</div>
          <div className="text-small text-muted-foreground">Tối thiểu {min} giây.</div>
        </div>
        <div className="mt-2 flex flex-col gap-0.5">
          {autoRotateChoices.map((choice) => {
            const value = choiceValue(choice, min);
            const chosen = value === current;
            return (
              <button
                key={choice.label}
                type="button"
                aria-pressed={chosen}
                onClick={() => void choose(value)}
                className={mergeClasses(
                  "flex h-8 items-center justify-between rounded-sm px-2 text-body transition-colors hover:bg-hover",
                  chosen && "font-medium text-accent-foreground",
                )}
              >
                {choice.label}
                {chosen && <Check aria-hidden="true" className="size-4" />}
              </button>
            );
          })}
        </div>
      </PopoverContent>
    </Popover>
  );
}
