// An in-process stand-in for the object the desktop window injects into the page.

type Handler = (args: Record<string, unknown>) => unknown;

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export interface FakeBridge {
  handlers: Record<string, Handler>;
  calls: { command: string; args: Record<string, unknown> }[];
  commands: () => string[];
  emit: (event: string, payload?: unknown) => void;
  listenerCount: (event: string) => number;
  restarts: number;
  /** When set, `listen` waits for it before subscribing. */
  listenGate?: Promise<void>;
}

export function installFakeBridge(handlers: Record<string, Handler> = {}): FakeBridge {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const fake: FakeBridge = {
    handlers,
    calls: [],
    commands: () => fake.calls.map((call) => call.command),
    emit: (event, payload = null) => {
      for (const listener of [...(listeners.get(event) ?? [])]) listener(payload);
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    restarts: 0,
  };
  window.__QM__ = {
    invoke: async (command, args) => {
      fake.calls.push({ command, args });
      const handler = fake.handlers[command];
      // The shell answers unknown commands with a plain string.
      if (!handler) throw `Command ${command} not found`;
      return handler(args);
    },
    listen: async (event, handler) => {
      if (fake.listenGate) await fake.listenGate;
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      set.add(handler);
      return () => {
        set.delete(handler);
      };
    },
    restart: () => {
      fake.restarts += 1;
    },
  };
  return fake;
}
