import type { ComponentProps } from "react";
import { mergeClasses } from "@/lib/utils";

const fieldClasses =
  "w-full rounded-md border border-input bg-raised text-body text-foreground placeholder:text-subtle " +
  "transition-[border-color,background-color,box-shadow] duration-150 hover:border-border-strong " +
  "focus:border-primary focus:bg-card focus:shadow-[0_0_0_3px_var(--ring)] focus:outline-none " +
  "disabled:cursor-not-allowed disabled:opacity-50 aria-invalid:border-destructive";

export function Input({ className, type = "text", ...props }: ComponentProps<"input">) {
  return <input type={type} data-slot="input" className={mergeClasses(fieldClasses, "h-10 px-3", className)} {...props} />;
}
Input.displayName = "Input";

export function Textarea({ className, ...props }: ComponentProps<"textarea">) {
  return (
    <textarea
      data-slot="textarea"
      className={mergeClasses(fieldClasses, "min-h-24 resize-none px-3 py-2", className)}
      {...props}
    />
  );
}
Textarea.displayName = "Textarea";
