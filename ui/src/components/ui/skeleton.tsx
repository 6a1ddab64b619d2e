import type { ComponentProps } from "react";
import { mergeClasses } from "@/lib/utils";

export function Skeleton({ className, ...props }: ComponentProps<"div">) {
  return <div data-slot="skeleton" aria-hidden="true" className={mergeClasses("skeleton", className)} {...props} />;
}
