import { X } from "lucide-react";
import { Dialog as DialogPrimitive } from "radix-ui";
import { useRef, type ComponentProps, type RefObject } from "react";
import { mergeClasses } from "@/lib/utils";

export const Dialog = DialogPrimitive.Root;
export const DialogTrigger = DialogPrimitive.Trigger;
export const DialogClose = DialogPrimitive.Close;

export type DialogContentProps = ComponentProps<typeof DialogPrimitive.Content> & {
  showClose?: boolean;
  /** Where focus goes back on closing, for dialogs opened from something that goes away (a menu item). */
  returnFocusTo?: RefObject<HTMLElement | null>;
};

export function DialogContent({
  className,
  children,
  showClose = true,
  returnFocusTo,
  onOpenAutoFocus,
  onCloseAutoFocus,
  ...props
}: DialogContentProps) {
  // Dialogs opened by the program rather than by a trigger would otherwise drop focus on
  // the page body when they close: send it back to whatever had it when they opened.
  const opener = useRef<HTMLElement | null>(null);
  return (
    <DialogPrimitive.Portal>
      <DialogPrimitive.Overlay data-slot="dialog-overlay" className="fixed inset-0 z-50 animate-fade-in bg-black/55" />
      <DialogPrimitive.Content
        data-slot="dialog-content"
        className={mergeClasses(
          "fixed top-1/2 left-1/2 z-50 w-[calc(100vw-48px)] max-w-[440px] -translate-x-1/2 -translate-y-1/2",
          "animate-rise rounded-lg border border-border bg-popover p-6 text-foreground shadow-pop focus:outline-none",
          className,
        )}
        onOpenAutoFocus={(event) => {
          const active = document.activeElement;
          opener.current = active instanceof HTMLElement && active !== document.body ? active : null;
          onOpenAutoFocus?.(event);
        }}
        onCloseAutoFocus={(event) => {
          onCloseAutoFocus?.(event);
          if (event.defaultPrevented) return;
          const target = returnFocusTo?.current ?? opener.current;
          if (target?.isConnected) {
            event.preventDefault();
            target.focus();
          }
        }}
        {...props}
      >
        {children}
        {showClose && (
          <DialogPrimitive.Close
            className="absolute top-4 right-4 inline-flex size-7 items-center justify-center rounded-sm text-muted-foreground transition-colors hover:bg-hover hover:text-foreground"
          >
            <X className="size-4" aria-hidden="true" />
            <span className="sr-only">Đóng</span>
          </DialogPrimitive.Close>
        )}
      </DialogPrimitive.Content>
    </DialogPrimitive.Portal>
  );
}

export function DialogHeader({ className, ...props }: ComponentProps<"div">) {
  return <div className={mergeClasses("flex flex-col gap-1 pr-8", className)} {...props} />;
}

export function DialogTitle({ className, ...props }: ComponentProps<typeof DialogPrimitive.Title>) {
  return (
    <DialogPrimitive.Title
      className={mergeClasses("text-heading font-semibold tracking-tight", className)}
      {...props}
    />
  );
}

export function DialogDescription({ className, ...props }: ComponentProps<typeof DialogPrimitive.Description>) {
  return (
    <DialogPrimitive.Description className={mergeClasses("text-body text-muted-foreground", className)} {...props} />
  );
}

/** Action row: the ghost cancel button first, the main action last. */
export function DialogFooter({ className, ...props }: ComponentProps<"div">) {
  return <div className={mergeClasses("mt-6 flex justify-end gap-2", className)} {...props} />;
}
