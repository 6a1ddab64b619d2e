import { cva, type VariantProps } from "class-variance-authority";
import { Loader2 } from "lucide-react";
import { Slot } from "radix-ui";
import type { ComponentProps } from "react";
import { mergeClasses } from "@/lib/utils";

export const buttonVariants = cva(
  "inline-flex shrink-0 items-center justify-center gap-2 whitespace-nowrap rounded-md font-medium " +
    "transition-[background-color,border-color,color,box-shadow,transform] duration-150 " +
    "disabled:pointer-events-none disabled:opacity-45 [&_svg]:pointer-events-none [&_svg:not([class*='size-'])]:size-4 [&_svg]:shrink-0",
  {
    variants: {
      variant: {
        default:
          "bg-primary text-primary-foreground shadow-[inset_0_1px_0_#ffffff26,0_1px_2px_#0000002e] hover:bg-primary-hover active:bg-primary-active",
        outline: "border border-border bg-raised text-foreground hover:border-border-strong hover:bg-muted",
        secondary:
          "bg-muted text-foreground hover:bg-[color-mix(in_srgb,var(--muted),var(--foreground)_8%)]",
        ghost: "text-muted-foreground hover:bg-hover hover:text-foreground",
        subtle: "bg-accent text-accent-foreground hover:bg-accent-strong",
        destructive: "bg-destructive text-white hover:bg-[color-mix(in_srgb,var(--destructive)_88%,black)]",
        link: "text-accent-foreground underline-offset-4 hover:underline",
      },
      size: {
        sm: "h-8 rounded-sm px-3 text-body",
        default: "h-9 px-3.5 text-body",
        lg: "h-10 px-4 text-[14px]",
        xl: "h-11 px-5 text-[14px]",
        icon: "size-9",
        "icon-sm": "size-8 rounded-sm",
      },
    },
    // After the size classes, so that a link keeps no height or side padding.
    compoundVariants: [{ variant: "link", className: "h-auto px-0" }],
    defaultVariants: { variant: "default", size: "default" },
  },
);

export type ButtonProps = ComponentProps<"button"> &
  VariantProps<typeof buttonVariants> & { asChild?: boolean; loading?: boolean };

export function Button({
  className,
  variant,
  size,
  asChild = false,
  loading = false,
  disabled,
  children,
  ...props
}: ButtonProps) {
  const classes = mergeClasses(buttonVariants({ variant, size }), className);
  if (asChild) {
    // Spread, since the slot's own props do not list `disabled`; the child does.
    return (
      <Slot.Root data-slot="button" className={classes} {...props} {...{ disabled }}>
        {children}
      </Slot.Root>
    );
  }
  return (
    <button
      data-slot="button"
      className={classes}
      disabled={disabled || loading}
      aria-busy={loading || undefined}
      {...props}
    >
      {loading && <Loader2 className="animate-spin" aria-hidden="true" data-testid="button-spinner" />}
      {children}
    </button>
  );
}
Button.displayName = "Button";
