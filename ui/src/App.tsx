import { AppToaster } from "@/components/ui/toaster";
import { TooltipProvider } from "@/components/ui/tooltip";
import { AppShell } from "@/frame/AppShell";
import { UpdateProvider } from "@/frame/UpdateProvider";
import { AppProvider } from "@/store/store";

export function App() {
  return (
    <AppProvider>
      <TooltipProvider>
        <UpdateProvider>
          <AppShell />
        </UpdateProvider>
        <AppToaster />
      </TooltipProvider>
    </AppProvider>
  );
}
