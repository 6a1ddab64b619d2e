// jsdom has no matchMedia; this one answers the colour-scheme query and can change it.

type Listener = (event: { matches: boolean }) => void;

let systemDark = true;
const listeners = new Set<Listener>();

export function setSystemDark(dark: boolean): void {
  const changed = dark !== systemDark;
  systemDark = dark;
  if (changed) for (const listener of [...listeners]) listener({ matches: dark });
}

window.matchMedia = ((query: string) => {
  const scheme = query.includes("prefers-color-scheme: dark");
  return {
    media: query,
    get matches() {
      return scheme ? systemDark : false;
    },
    onchange: null,
    addEventListener: (_type: string, listener: Listener) => listeners.add(listener),
    removeEventListener: (_type: string, listener: Listener) => listeners.delete(listener),
    addListener: (listener: Listener) => listeners.add(listener),
    removeListener: (listener: Listener) => listeners.delete(listener),
    dispatchEvent: () => false,
  };
}) as unknown as typeof window.matchMedia;
