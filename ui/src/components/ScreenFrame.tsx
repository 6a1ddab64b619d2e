import type { ReactNode } from "react";
import { mergeClasses } from "@/lib/utils";
import { OpenPortsPill } from "./OpenPortsPill";

export interface ScreenFrameProps {
  tabs?: ReactNode;
  toolbar?: ReactNode;
  footer?: ReactNode;
  children: ReactNode;
  /** Classes of the scrolling body; the default 16 px spacing goes when this is given, even empty. */
  bodyClassName?: string;
  pillClassName?: string;
}

/** The frame every signed-in screen draws in: tabs, toolbar, scrolling body, footer with the pill. */
export function ScreenFrame({ tabs, toolbar, footer, children, bodyClassName, pillClassName }: ScreenFrameProps) {
  return (
    <div className="flex h-full min-h-0 flex-col">
      {tabs}
      {toolbar && (
        <div className="flex h-[52px] shrink-0 items-center gap-2 border-b border-border px-3">{toolbar}</div>
      )}
      <div className={mergeClasses("min-h-0 flex-1 overflow-y-auto", bodyClassName ?? "p-4")}>{children}</div>
      <div className="flex h-[52px] shrink-0 items-center gap-2 border-t border-border bg-background px-3">
        <OpenPortsPill className={pillClassName} />
        {footer && <div className="ml-auto flex min-w-0 items-center gap-2">{footer}</div>}
      </div>
    </div>
  );
}
