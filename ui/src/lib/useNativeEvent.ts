import { useEffect, useRef } from "react";
import { subscribe } from "./bridge";

/** Follows a native event while the calling view is shown; the latest handler is used. */
export function useNativeEvent<T = unknown>(event: string, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  useEffect(() => {
    latest.current = handler;
  });
  useEffect(() => subscribe<T>(event, (payload) => latest.current(payload)), [event]);
}
