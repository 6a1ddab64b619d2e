// The page's only road to native code: the object the window injects at document start.

export interface UiError {
  kind: string;
  message: string;
  status?: number | null;
  retryAfter?: number | null;
  code?: string | null;
  /** A charge's outcome the native side keeps until the page says it showed it (`charges_shown`). */
  outcomeId?: number;
}

export type Unlisten = () => void;

interface NativeBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  restart(): unknown;
}

declare global {
  interface Window {
    __QM__?: NativeBridge;
  }
}

export const GENERIC_ERROR = "Đã có lỗi xảy ra. Vui lòng thử lại.";
const OUTSIDE_SHELL = "Hãy mở Quillmark bằng ứng dụng desktop.";

function nativeBridge(): NativeBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__QM__;
}

function unsupported(): UiError {
  return { kind: "unsupported", message: OUTSIDE_SHELL };
}

export function normalizeError(failure: unknown): UiError {
  if (typeof failure === "object" && failure !== null && "message" in failure) {
    const f = failure as Record<string, unknown>;
    const error: UiError = {
      kind: typeof f.kind === "string" && f.kind !== "" ? f.kind : "unknown",
      message: String(f.message),
      status: f.status as UiError["status"],
      retryAfter: f.retryAfter as UiError["retryAfter"],
      code: f.code as UiError["code"],
    };
    if (typeof f.outcomeId === "number") error.outcomeId = f.outcomeId;
    return error;
  }
  if (typeof failure === "string") return { kind: "unknown", message: failure };
  return { kind: "unknown", message: GENERIC_ERROR };
}

/** Runs one bridge operation; every failure reaches the caller as a UI error. */
async function viaBridge<T>(use: (bridge: NativeBridge) => Promise<T> | T): Promise<T> {
  const bridge = nativeBridge();
  if (!bridge) throw unsupported();
  try {
    return await use(bridge);
  } catch (failure) {
    throw normalizeError(failure);
  }
}

export function callCommand<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  return viaBridge((bridge) => bridge.invoke(command, args ?? {}) as Promise<T>);
}

export function listenEvent<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return viaBridge((bridge) => bridge.listen(event, (payload) => handler(payload as T)));
}

/**
 * Subscribes for as long as the returned cleanup is not called. The subscription
 * resolves later than the caller may go away; a cleanup that comes first still removes
 * the subscription once it exists, so a remounted view never hears an event twice.
 */
export function subscribe<T = unknown>(event: string, handler: (payload: T) => void): Unlisten {
  let disposed = false;
  let unlisten: Unlisten | undefined;
  listenEvent<T>(event, (payload) => {
    if (!disposed) handler(payload);
  }).then(
    (off) => {
      if (disposed) off();
      else unlisten = off;
    },
    () => {
      // Outside the shell there is nothing to hear.
    },
  );
  return () => {
    if (disposed) return;
    disposed = true;
    unlisten?.();
  };
}

export async function relaunchApp(): Promise<void> {
  await viaBridge((bridge) => bridge.restart());
}
