import { Tabs } from "radix-ui";
import type { ReactNode } from "react";
import { mergeClasses } from "@/lib/utils";

export interface TabItem<T extends string> {
  value: T;
  label: string;
  count?: number | null;
}

export interface TabStripProps<T extends string> {
  value: T;
  onChange: (value: T) => void;
  items: readonly TabItem<T>[];
  "aria-label": string;
  right?: ReactNode;
}

/** A row of tabs over a screen's content; arrows move between them. */
export function TabStrip<T extends string>({ value, onChange, items, right, ...props }: TabStripProps<T>) {
  return (
    <div className="flex h-11 shrink-0 items-center gap-4 border-b border-border px-4">
      <Tabs.Root value={value} onValueChange={(next) => onChange(next as T)} className="h-full">
        <Tabs.List
          aria-label={props["aria-label"]}
          className="flex h-full items-stretch gap-6"
          // As in the segmented control: after a click on a tab the primitive leaves a
          // later Tab stopping on the bare list; pass the focus on to the chosen tab.
          onFocus={(event) => {
            if (event.target !== event.currentTarget) return;
            event.currentTarget.querySelector<HTMLElement>('[role="tab"][data-state="active"]')?.focus();
          }}
        >
          {items.map((item) => (
            <Tabs.Trigger
              key={item.value}
              value={item.value}
              // The strip only picks a value; the screen below is not a tab panel.
              aria-controls={undefined}
              className={mergeClasses(
                "group relative flex items-center gap-1.5 text-body font-medium whitespace-nowrap transition-colors duration-150",
                "text-muted-foreground hover:text-foreground data-[state=active]:text-foreground",
                "after:absolute after:inset-x-0 after:bottom-0 after:h-0.5 after:rounded-full after:bg-transparent data-[state=active]:after:bg-primary",
              )}
            >
              {item.label}
              {item.count !== null && item.count !== undefined && (
                <span className="tabular text-small text-subtle group-data-[state=active]:text-accent-foreground">
                  {item.count}
                </span>
              )}
            </Tabs.Trigger>
          ))}
        </Tabs.List>
      </Tabs.Root>
      {right && <div className="ml-auto flex items-center gap-2">{right}</div>}
    </div>
  );
}
