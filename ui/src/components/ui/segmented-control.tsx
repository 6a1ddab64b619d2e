import { Tabs } from "radix-ui";
import { mergeClasses } from "@/lib/utils";

export interface SegmentedOption<T extends string> {
  value: T;
  label: string;
}

export interface SegmentedControlProps<T extends string> {
  value: T;
  onChange: (value: T) => void;
  options: readonly SegmentedOption<T>[];
  size?: "default" | "sm";
  "aria-label"?: string;
  className?: string;
}

export function SegmentedControl<T extends string>({
  value,
  onChange,
  options,
  size = "default",
  className,
  ...props
}: SegmentedControlProps<T>) {
  return (
    <Tabs.Root value={value} onValueChange={(next) => onChange(next as T)}>
      <Tabs.List
        aria-label={props["aria-label"]}
        // The list itself takes Tab focus only to pass it on to the chosen tab. The
        // primitive forgets to do so after a click on a tab (it marks that click after
        // the tab already has the focus), which would leave the focus on the bare list.
        onFocus={(event) => {
          if (event.target !== event.currentTarget) return;
          event.currentTarget.querySelector<HTMLElement>('[role="tab"][data-state="active"]')?.focus();
        }}
        className={mergeClasses("flex rounded-md border border-border bg-hover p-0.5", className)}
      >
        {options.map((option) => (
          <Tabs.Trigger
            key={option.value}
            value={option.value}
            // The control only picks a value; it has no tab panels to point at.
            aria-controls={undefined}
            className={mergeClasses(
              "flex-1 basis-0 rounded-sm px-3 font-medium whitespace-nowrap text-muted-foreground transition-colors duration-150 hover:text-foreground",
              "data-[state=active]:bg-card data-[state=active]:text-foreground data-[state=active]:shadow-card dark:data-[state=active]:bg-muted",
              size === "sm" ? "h-7 text-small" : "h-8 text-body",
            )}
          >
            {option.label}
          </Tabs.Trigger>
        ))}
      </Tabs.List>
    </Tabs.Root>
  );
}
