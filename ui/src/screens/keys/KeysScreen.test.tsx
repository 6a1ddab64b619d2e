import { act, fireEvent, screen, within } from "@testing-library/react";
import { beforeAll, describe, expect, it } from "vitest";
import { KEYS_VIEW_KEY } from "@/lib/storage";
import { renderSignedIn, testKey, testStatus } from "@/test/signedIn";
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

describe("a key whose address a lost change of IP left unknown", () => {
  it("says the address is not known, not the old one, until the service tells it", async () => {
    const running = { connected: true, port: 21001 };
    const { fake, store } = await renderSignedIn(<Harness />, {
      keys: [testKey(1, { currentIp: "113.160.4.21:8080", currentProvince: "Hà Nội", ...running })],
      statuses: [testStatus(1, { ...running, upstream: null, upstreamUnknown: true, changing: true })],
    });
    act(() => store().navigate("keys", { keysFilter: "all" }));
    const row = () => within(document.querySelector<HTMLElement>('[role="row"][data-key-id="1"]')!);
    expect(row().getByText("Chưa rõ địa chỉ")).toBeInTheDocument();
    expect(row().queryByText("113.160.4.21:8080")).toBeNull();
    expect(row().queryByText("Hà Nội")).toBeNull();
    expect(row().queryByText("Đang đổi…")).toBeNull();

    act(() => fake.emit("status-changed", testStatus(1, { ...running, upstream: "27.72.9.9:8000", province: "Huế" })));
    expect(row().getByText("27.72.9.9:8000")).toBeInTheDocument();
    expect(row().getByText("Huế")).toBeInTheDocument();
    expect(row().queryByText("Chưa rõ địa chỉ")).toBeNull();
  });

  // The address can stay unknown for as long as the service is down.
  it.each([
    ["before the row's menus exist", false],
    ["with the row's menus mounted", true],
  ])("turns no icon, %s", async (_name, armed) => {
    const running = { connected: true, port: 21001 };
    const { store } = await renderSignedIn(<Harness />, {
      keys: [testKey(1, running)],
      statuses: [testStatus(1, { ...running, upstreamUnknown: true, changing: true })],
    });
    act(() => store().navigate("keys", { keysFilter: "all" }));
    const row = document.querySelector<HTMLElement>('[role="row"][data-key-id="1"]')!;
    if (armed) fireEvent.pointerEnter(row);
    // The mounted menu's trigger says whether its popover is open.
    expect(within(row).getByRole("button", { name: "Đổi IP Key #1" }).hasAttribute("aria-expanded")).toBe(armed);
    expect(row.querySelector(".animate-spin")).toBeNull();
  });

  // The list read at the start (or on a refresh) may predate the lost change.
  it("shows no address once stopped, though the list read beside the status named the old one", async () => {
    const running = { connected: true, port: 21001 };
    const { fake, store } = await renderSignedIn(<Harness />, {
      keys: [testKey(1, { currentIp: "113.160.4.21:8080", currentProvince: "Hà Nội", ...running })],
      statuses: [testStatus(1, { ...running, upstreamUnknown: true, changing: true })],
    });
    act(() => store().navigate("keys", { keysFilter: "all" }));
    act(() => fake.emit("status-changed", testStatus(1, { port: null })));
    const row = within(document.querySelector<HTMLElement>('[role="row"][data-key-id="1"]')!);
    expect(row.getByText("Tắt")).toBeInTheDocument();
    // The address and province cells: a dash each, as for a key the service named no address for.
    expect(row.getAllByRole("cell").slice(3, 5).map((cell) => cell.textContent)).toEqual(["—", "—"]);
  });
});
