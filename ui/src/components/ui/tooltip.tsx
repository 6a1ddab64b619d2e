import { Popover as PopoverPrimitive, Slot, Tooltip as TooltipPrimitive } from "radix-ui";
import { useEffect, useId, useRef, useState, type ReactNode, type RefObject } from "react";
import { mergeClasses } from "@/lib/utils";

const OPEN_DELAY_MS = 350;
/** Moving from one tooltip to the next within this time opens the next at once. */
const SKIP_DELAY_MS = 300;
let lastClosedAt = 0;

// Whether the person's last input was a pointer. Focus that follows one (a dialog closed with the
// mouse hands focus back to the button that opened it) shows no hint: it would stay on screen
// until focus moves. Focus that follows a key press does show it.
let pointerLast = false;
if (typeof document !== "undefined") {
  document.addEventListener("pointerdown", () => (pointerLast = true), true);
  document.addEventListener("keydown", () => (pointerLast = false), true);
}

/** The one tooltip context of the UI; wraps everything once, at the root. */
export function TooltipProvider({ children }: { children: ReactNode }) {
  return <TooltipPrimitive.Provider delayDuration={OPEN_DELAY_MS}>{children}</TooltipPrimitive.Provider>;
}

export interface TooltipProps {
  content: ReactNode;
  children: ReactNode;
  side?: "top" | "right" | "bottom" | "left";
  className?: string;
}

/**
 * A hint for its single child. The trigger is the child itself with a few handlers, and the
 * floating part (the kit's positioned layer, anchored to the child) exists only while
 * shown: a key table holds hundreds of hints, and mounted primitives would cost every
 * render of it.
 */
export function Tooltip({ content, children, side = "top", className }: TooltipProps) {
  const [open, setOpen] = useState(false);
  const trigger = useRef<HTMLElement | null>(null);
  const timer = useRef<number | undefined>(undefined);
  // A focus that a press brings shows nothing; focus from the keyboard, or from a script after it,
  // does.
  const pressed = useRef(false);
  const id = useId();

  useEffect(() => () => window.clearTimeout(timer.current), []);

  const show = (delay: number) => {
    window.clearTimeout(timer.current);
    if (delay <= 0) setOpen(true);
    else timer.current = window.setTimeout(() => setOpen(true), delay);
  };
  const hide = () => {
    window.clearTimeout(timer.current);
    setOpen((was) => {
      if (was) lastClosedAt = Date.now();
      return false;
    });
  };
  const hoverDelay = () => (Date.now() - lastClosedAt < SKIP_DELAY_MS ? 0 : OPEN_DELAY_MS);

  return (
    <>
      <Slot.Root
        ref={trigger}
        aria-describedby={open ? id : undefined}
        data-tooltip-state={open ? "open" : "closed"}
        onPointerEnter={(event) => event.pointerType !== "touch" && show(hoverDelay())}
        onPointerLeave={hide}
        onPointerDown={() => {
          pressed.current = true;
          hide();
        }}
        onPointerUp={() => {
          pressed.current = false;
        }}
        onFocus={() => {
          if (!pressed.current && !pointerLast) show(0);
        }}
        onBlur={() => {
          pressed.current = false;
          hide();
        }}
      >
        {children}
      </Slot.Root>
      {open && (
        <PopoverPrimitive.Root open onOpenChange={(next) => !next && hide()}>
          <PopoverPrimitive.Anchor virtualRef={trigger as RefObject<HTMLElement>} />
          <PopoverPrimitive.Portal>
            <PopoverPrimitive.Content
              id={id}
              role="tooltip"
              side={side}
              sideOffset={6}
              collisionPadding={8}
              onOpenAutoFocus={(event) => event.preventDefault()}
              onCloseAutoFocus={(event) => event.preventDefault()}
              className={mergeClasses(
                "pointer-events-none z-50 max-w-64 animate-fade-in rounded-sm border border-border bg-popover px-2.5 py-1.5 text-small text-foreground shadow-pop",
                className,
              )}
            >
              {content}
            </PopoverPrimitive.Content>
          </PopoverPrimitive.Portal>
        </PopoverPrimitive.Root>
      )}
    </>
  );
}
