import { CircleHelp, Send } from "lucide-react";
import { useSyncExternalStore, type ReactNode } from "react";
import { Logo } from "@/components/Logo";
import { Button } from "@/components/ui/button";
import { Tooltip } from "@/components/ui/tooltip";
import { openExternal } from "@/lib/actions";
import { supportLinks } from "@/lib/keyTypes";
import { SignInScreen } from "@/signin/SignInScreen";
import { useStore } from "@/store/store";
import { HelperDialog } from "./HelperDialog";
import { keychainPromptOpen, keychainPromptText, watchKeychainPrompt } from "./keychainPrompt";
import { keychainPromptClasses, loadingLogoClasses, loadingLogoSize, loadingViewClasses } from "./loadingView";
import { screenTable } from "./screenTable";
import { Sidebar } from "./Sidebar";
import { isBannerShown } from "./updateReducer";
import { UpdateBanner } from "./UpdateBanner";
import { UpdateDialog } from "./UpdateDialog";
import { useUpdate } from "./UpdateProvider";

/** What fills the window: the starting logo, the sign-in layout or the signed-in frame. */
export function AppShell() {
  const { info, loggedIn } = useStore();
  const { state, dismissed } = useUpdate();
  const bannerShown = isBannerShown(state, dismissed);

  if (!info) return <LoadingView />;

  if (!loggedIn) {
    return (
      <div className="h-full bg-canvas" data-view="signed-out">
        <SignInScreen />
        {bannerShown && (
          <div className="fixed inset-x-4 bottom-4 z-40 mx-auto max-w-[600px]">
            <UpdateBanner className="shadow-pop" />
          </div>
        )}
        <UpdateDialog />
      </div>
    );
  }

  return (
    <div className="flex h-full bg-canvas" data-view="signed-in">
      <Sidebar />
      <div className="flex min-w-0 flex-1 flex-col pr-2 pb-2">
        <Header />
        {bannerShown && <UpdateBanner className="mb-2" />}
        <CurrentScreen />
      </div>
      <UpdateDialog />
      <HelperDialog />
    </div>
  );
}

/** The same view the page's first script draws, until the app answers. */
function LoadingView() {
  const keychainPrompt = useSyncExternalStore(watchKeychainPrompt, keychainPromptOpen);
  return (
    <div className={loadingViewClasses} data-view="loading">
      <Logo size={loadingLogoSize} className={loadingLogoClasses} />
      <p role="status" className={keychainPromptClasses}>
        {keychainPrompt ? keychainPromptText : null}
      </p>
    </div>
  );
}

function Header() {
  const { screen } = useStore();
  return (
    <header className="grid h-12 shrink-0 grid-cols-[1fr_auto_1fr] items-center">
      <div />
      <h1 className="truncate text-body font-semibold">{screenTable[screen].title}</h1>
      <div className="flex items-center justify-end gap-0.5">
        <HeaderLink label="Hỗ trợ Telegram" icon={<Send />} url={supportLinks.telegram} />
        <HeaderLink label="Hướng dẫn" icon={<CircleHelp />} url={supportLinks.guide} />
      </div>
    </header>
  );
}

function HeaderLink({ label, icon, url }: { label: string; icon: ReactNode; url: string }) {
  return (
    <Tooltip content={label} side="bottom">
      <Button variant="ghost" size="icon-sm" aria-label={label} onClick={() => void openExternal(url)}>
        {icon}
      </Button>
    </Tooltip>
  );
}

function CurrentScreen() {
  const { screen } = useStore();
  const Screen = screenTable[screen].screen;
  return (
    <main className="min-h-0 flex-1 overflow-hidden rounded-lg border border-border bg-background shadow-card">
      {/* A new key per screen: every visit starts the screen over, fading in. */}
      <div key={screen} className="h-full animate-fade-in" data-screen={screen}>
        <Screen />
      </div>
    </main>
  );
}
