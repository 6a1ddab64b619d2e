// The logo and the loading view's look, in a module of their own: the page's first script draws
// the loading view without React, before the screens' code is loaded, and AppShell draws it again
// until the app answers.

// Inline, so that it is there in the first frame that shows it.
import logoUrl from "@/assets/logo-qm.png?inline";

export { logoUrl };
export const logoClasses = "shrink-0 select-none";
export const logoGlowClasses = "drop-shadow-[0_3px_8px_var(--glow)]";
export const loadingViewClasses = "relative flex h-full items-center justify-center bg-canvas";
export const loadingLogoSize = 44;
export const loadingLogoClasses = "animate-pulse";
// The line under the logo while the keyring's prompt waits for the person: placed below the
// centred logo, so that the logo does not move when it comes and goes.
export const keychainPromptClasses =
  "absolute inset-x-0 top-[calc(50%+34px)] px-6 text-center text-small text-muted-foreground";

// When the screens' code cannot be loaded: a line and a retry, drawn by the first script alone.
export const startFailedClasses = "flex h-full flex-col items-center justify-center gap-3 bg-canvas";
export const startFailedMessageClasses = "text-body text-muted-foreground";
export const startFailedButtonClasses =
  "inline-flex h-8 items-center justify-center rounded-sm bg-primary px-3 text-body font-medium " +
  "text-primary-foreground hover:bg-primary-hover active:bg-primary-active";
