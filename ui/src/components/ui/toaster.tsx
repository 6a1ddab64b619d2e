import { Toaster } from "sonner";
import { useThemeMode } from "@/lib/theme";

/** The one toast host: bottom right, in the theme the page shows. */
export function AppToaster() {
  const mode = useThemeMode();
  return (
    <Toaster
      theme={mode}
      position="bottom-right"
      offset={{ bottom: 72, right: 20 }}
      gap={8}
      toastOptions={{
        unstyled: true,
        classNames: {
          toast:
            "flex w-[356px] items-start gap-2.5 rounded-lg border border-border bg-popover px-4 py-3 font-sans text-body text-foreground shadow-pop",
          title: "font-medium",
          description: "text-small text-muted-foreground",
          icon: "mt-0.5 [&_svg]:size-4",
          success: "[&_[data-icon]]:text-accent-foreground",
          error: "[&_[data-icon]]:text-destructive",
          warning: "[&_[data-icon]]:text-warning",
          actionButton: "ml-auto shrink-0 rounded-sm bg-primary px-2 h-7 text-small font-medium text-primary-foreground hover:bg-primary-hover",
        },
      }}
    />
  );
}
