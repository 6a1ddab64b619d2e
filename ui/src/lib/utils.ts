import { clsx, type ClassValue } from "clsx";
import { extendTailwindMerge } from "tailwind-merge";

// Without the custom text sizes tailwind-merge reads `text-body` as a colour and drops
// it next to `text-muted-foreground` (or the other way round).
const twMerge = extendTailwindMerge({
  extend: {
    theme: {
      text: ["micro", "small", "body", "heading", "title"],
      radius: ["sm", "md", "lg"],
      shadow: ["card", "pop"],
    },
  },
});

/** Joins class lists, skipping empty ones; of two utilities for one property the later wins. */
export function mergeClasses(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}
