import { cva, type VariantProps } from "class-variance-authority";
import { Switch as SwitchPrimitive } from "radix-ui";
import type { ComponentProps } from "react";
import { mergeClasses } from "@/lib/utils";

const trackVariants = cva(
  "peer inline-flex shrink-0 items-center rounded-full p-0.5 transition-colors duration-200 " +
    "data-[state=checked]:bg-primary data-[state=unchecked]:bg-muted-foreground/32 " +
    "disabled:cursor-not-allowed disabled:opacity-50",
  {
    variants: { size: { default: "h-5 w-9", sm: "h-4 w-7" } },
    defaultVariants: { size: "default" },
  },
);

const thumbVariants = cva(
  "pointer-events-none block rounded-full bg-white shadow-[0_1px_2px_#00000040] transition-transform duration-200 data-[state=unchecked]:translate-x-0",
  {
    variants: {
      size: {
        default: "size-4 data-[state=checked]:translate-x-4",
        sm: "size-3 data-[state=checked]:translate-x-[13px]",
      },
    },
    defaultVariants: { size: "default" },
  },
);

export type SwitchProps = ComponentProps<typeof SwitchPrimitive.Root> & VariantProps<typeof trackVariants>;

export function Switch({ className, size, ...props }: SwitchProps) {
  return (
    <SwitchPrimitive.Root data-slot="switch" className={mergeClasses(trackVariants({ size }), className)} {...props}>
      <SwitchPrimitive.Thumb className={thumbVariants({ size })} />
    </SwitchPrimitive.Root>
  );
}
