import { act, screen } from "@testing-library/react";
import { beforeAll, describe, expect, it } from "vitest";
import { KEYS_VIEW_KEY } from "@/lib/storage";
import { renderSignedIn, testKey } from "@/test/signedIn";
import { useStore } from "@/store/store";
import { KeysScreen } from "./KeysScreen";

beforeAll(() => {
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  };
});

function Harness() {
  const { screen: current } = useStore();
  return current === "keys" ? <KeysScreen /> : null;
}

describe("the first tab", () => {
  it.each([
    ["stored all", "all", undefined, "Tất cả"],
    ["stored active", "active", undefined, "Còn hạn"],
    ["stored garbage", "blue", undefined, "Còn hạn"],
    ["nothing stored", null, undefined, "Còn hạn"],
    ["from the home summary", "all", "soon", "Sắp hết hạn"],
    ["a filter that is no tab", "all", "bogus", "Tất cả"],
  ])("%s", async (_name, stored, keysFilter, selected) => {
    if (stored !== null) localStorage.setItem(KEYS_VIEW_KEY, stored);
    const { store } = await renderSignedIn(<Harness />, { keys: [testKey(1)] });
    act(() => store().navigate("keys", keysFilter === undefined ? {} : { keysFilter }));
    expect(screen.getByRole("tab", { selected: true })).toHaveTextContent(selected);
    expect(localStorage.getItem(KEYS_VIEW_KEY)).toBe(stored);
  });
});
