// Whether the system's keyring shows its own prompt, so the start waits for the person. The
// page's first script and AppShell both draw the loading view and both read it from here; the
// native event is listened to once. The native side sends the last state again to a listener
// that comes after it, so a prompt opened before this page started is still told.
// Kept free of React and the screens' code: the first script imports it.
import { subscribe } from "@/lib/bridge";

export const keychainPromptText = "Kho mật khẩu của hệ điều hành đang chờ bạn trả lời trong cửa sổ của nó.";

let open = false;
let listening = false;
const watchers = new Set<() => void>();

/** Whether the keyring's prompt is open now. */
export function keychainPromptOpen(): boolean {
  return open;
}

/**
 * Calls `changed` each time the prompt opens or closes, until the returned function is called
 * (the shape `useSyncExternalStore` takes).
 */
export function watchKeychainPrompt(changed: () => void): () => void {
  if (!listening) {
    listening = true;
    subscribe<{ open?: unknown } | null>("keychain-prompt", (payload) => {
      const now = payload?.open === true;
      if (now === open) return;
      open = now;
      for (const watcher of [...watchers]) watcher();
    });
  }
  watchers.add(changed);
  return () => {
    watchers.delete(changed);
  };
}
