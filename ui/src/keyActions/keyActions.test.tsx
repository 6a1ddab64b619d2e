import { act, fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useRef, useState } from "react";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { AppToaster } from "@/components/ui/toaster";
import { IP_PROVINCE_KEY } from "@/lib/storage";
import type { KeyStatus, TestProxyResult } from "@/lib/types";
import { resetPricingCache } from "@/pricing/usePricing";
import { deferred, installFakeBridge } from "@/test/fakeBridge";
import { renderSignedIn, testKey, testStatus, testUser } from "@/test/signedIn";
import { AutoRotateMenu } from "./AutoRotateMenu";
import { changeIpView } from "./ChangeIpButton";
import { provinceEntries } from "./ProvincePicker";
import { RenewDialog } from "./RenewDialog";
import { TestProxyDialog } from "./TestProxyDialog";
import { useIpProvince } from "./useIpProvince";
import { provinceName, resetProvinces, useProvinces } from "./useProvinces";

beforeAll(() => {
  // jsdom lacks these; the floating primitives call them.
  Element.prototype.hasPointerCapture ??= () => false;
  Element.prototype.releasePointerCapture ??= () => {};
  Element.prototype.scrollIntoView ??= () => {};
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  };
});

const NOW = Date.parse("2026-12-14T10:00:00Z");
const at = (seconds: number) => new Date(NOW + seconds * 1000).toISOString();

describe("changeIpView", () => {
  it.each([
    ["ready", testStatus(1), false, "Đổi IP", false, false],
    ["NORMAL, 45 s to wait", testStatus(1, { keyType: "NORMAL", canChangeAt: at(45) }), false, "Đổi IP · 45s", true, true],
    ["NORMAL, 75 s to wait", testStatus(1, { keyType: "NORMAL", canChangeAt: at(75) }), false, "Đổi IP · 1:15", true, true],
    ["VIP_1H, 5 s to wait", testStatus(1, { keyType: "VIP_1H", canChangeAt: at(5) }), false, "Đổi IP · 5s", true, true],
    ["its own call runs", testStatus(1, { canChangeAt: at(30) }), true, "Đang đổi…", true, false],
    ["changed elsewhere", testStatus(1, { changing: true }), false, "Đang đổi…", true, false],
    ["a lost change waits for the address", testStatus(1, { changing: true, upstreamUnknown: true }), false, "Chờ địa chỉ…", true, false],
    ["its own call waits for the address", testStatus(1, { changing: true, upstreamUnknown: true, canChangeAt: at(30) }), true, "Chờ địa chỉ…", true, false],
    ["wait already over", testStatus(1, { canChangeAt: at(-5) }), false, "Đổi IP", false, false],
    ["no status", null, false, "Đổi IP", false, false],
  ] as const)("%s", (_name, status, running, label, disabled, waiting) => {
    const view = changeIpView(status, NOW, running);
    expect(view).toMatchObject({ label, disabled, waiting });
    // The icon turns only while a change is under way, never while the address is unknown.
    expect(view.busy).toBe(label === "Đang đổi…");
  });

  it.each([
    ["NORMAL", 45, 25],
    ["VIP_1H", 5, 75],
    ["NORMAL", 90, 0],
  ])("the wait bar of a %s key with %d s left is %d %%", (keyType, left, bar) => {
    expect(changeIpView(testStatus(1, { keyType: keyType as KeyStatus["keyType"], canChangeAt: at(left) }), NOW, false).bar).toBe(bar);
  });
});

describe("AutoRotateMenu", () => {
  it.each([
    ["VIP_1H", null, "Tối thiểu 25 giây.", 60, "Tắt"],
    ["VIP", 65, "Tối thiểu 65 giây.", 65, "1 phút"],
  ] as const)("%s key: %s", async (keyType, current, minimum, sent, shownCurrent) => {
    const status = testStatus(1, { keyType, connected: true, port: 21001, autoRotateSecs: current });
    const { fake } = await renderSignedIn(<AutoRotateMenu />, {
      keys: [testKey(1, { keyType, connected: true, port: 21001 })],
      statuses: [status],
      handlers: { set_auto_rotate: (args) => ({ ...status, autoRotateSecs: args.seconds as number }) },
    });
    await userEvent.click(screen.getByRole("button", { name: "Tự đổi IP" }));
    expect(await screen.findByText(minimum)).toBeInTheDocument();
    const chosen = screen.getAllByRole("button").filter((b) => b.getAttribute("aria-pressed") === "true");
    expect(chosen.map((b) => b.textContent)).toEqual([shownCurrent]);
    await userEvent.click(screen.getByRole("button", { name: "1 phút" }));
    expect(fake.calls.find((c) => c.command === "set_auto_rotate")?.args).toEqual({ keyId: 1, seconds: sent });
    await waitFor(() => expect(screen.queryByText(minimum)).toBeNull());
  });

  // The next change counts from the moment the address is known again: no figure to count down.
  it.each([
    ["after a lost change", { changing: true, nextAutoChangeAt: null }],
    ["after a start that could not read it", { nextAutoChangeAt: null }],
    ["with a time already past", { changing: true, nextAutoChangeAt: at(-5) }],
  ])("says it waits while the address is unknown, %s", async (_name, over) => {
    const running = { connected: true, port: 21001 };
    await renderSignedIn(<AutoRotateMenu />, {
      keys: [testKey(1, running)],
      statuses: [testStatus(1, { ...running, upstreamUnknown: true, autoRotateSecs: 300, ...over })],
    });
    expect(screen.getByRole("button", { name: "Tự đổi IP" })).toHaveTextContent(/^Chờ địa chỉ$/);
  });

  it("stays open when the change fails", async () => {
    await renderSignedIn(<AutoRotateMenu />, {
      keys: [testKey(1, { connected: true, port: 21001 })],
      statuses: [testStatus(1, { connected: true, port: 21001 })],
      handlers: { set_auto_rotate: () => Promise.reject({ kind: "notConnected", message: "Key chưa kết nối." }) },
    });
    await userEvent.click(screen.getByRole("button", { name: "Tự đổi IP" }));
    await userEvent.click(screen.getByRole("button", { name: "5 phút" }));
    expect(await screen.findByText("Key chưa kết nối.")).toBeInTheDocument();
    expect(screen.getByText("Tối thiểu 65 giây.")).toBeInTheDocument();
  });
});

describe("provinces", () => {
  const list = [
    { id: 1, name: "Hà Nội" },
    { id: 79, name: "Hồ Chí Minh" },
    { id: 48, name: "Đà Nẵng" },
  ];

  it.each([
    ["", [null, 1, 79, 48]],
    ["ha noi", [1]],
    ["  ngau ", [null]],
    ["da nang", [48]],
    ["H", [null, 1, 79]],
    ["xyz", []],
  ])("search %j", (query, ids) => {
    expect(provinceEntries(list, query).map((entry) => entry.id)).toEqual(ids);
  });

  it.each([
    [list, null, "Ngẫu nhiên"],
    [list, 79, "Hồ Chí Minh"],
    [list, 5, "…"],
    [null, 1, "…"],
  ] as const)("provinceName %#", (provinces, id, name) => {
    expect(provinceName(provinces as never, id)).toBe(name);
  });

  it("two users share one request; after a failure the next user asks again", async () => {
    resetProvinces();
    const first = deferred<unknown>();
    const fake = installFakeBridge({ get_provinces: () => first.promise });
    render(<AppToaster />);
    const a = renderHook(() => useProvinces());
    const b = renderHook(() => useProvinces());
    await act(async () => first.reject({ kind: "network", message: "Không tải được tỉnh" }));
    expect(await screen.findAllByText("Không tải được tỉnh")).toHaveLength(1);
    expect(a.result.current).toBeNull();
    expect(fake.commands()).toEqual(["get_provinces"]);

    fake.handlers.get_provinces = () => list;
    const c = renderHook(() => useProvinces());
    const d = renderHook(() => useProvinces());
    await waitFor(() => expect(c.result.current).toEqual(list));
    await waitFor(() => expect(d.result.current).toEqual(list));
    expect(fake.commands()).toEqual(["get_provinces", "get_provinces"]);
    expect(b.result.current).toBeNull();
    resetProvinces();
  });
});

describe("useIpProvince", () => {
  it("two users of one key follow each other; random removes the entry", () => {
    const a = renderHook(() => useIpProvince(3));
    const b = renderHook(() => useIpProvince(3));
    act(() => a.result.current[1](79));
    expect(b.result.current[0]).toBe(79);
    expect(JSON.parse(localStorage.getItem(IP_PROVINCE_KEY)!)).toEqual({ 3: 79 });
    act(() => b.result.current[1](null));
    expect(a.result.current[0]).toBeNull();
    expect(JSON.parse(localStorage.getItem(IP_PROVINCE_KEY)!)).toEqual({});
  });

  it("with storage that throws it reads null and the setter changes nothing", () => {
    const failing = {
      getItem: () => {
        throw new DOMException("no", "SecurityError");
      },
      setItem: () => {
        throw new DOMException("no", "QuotaExceededError");
      },
    };
    const spy = vi.spyOn(window, "localStorage", "get").mockReturnValue(failing as unknown as Storage);
    const hook = renderHook(() => useIpProvince(3));
    expect(hook.result.current[0]).toBeNull();
    act(() => hook.result.current[1](79));
    expect(hook.result.current[0]).toBeNull();
    spy.mockRestore();
  });

  it("does nothing without a key", () => {
    const hook = renderHook(() => useIpProvince(null));
    act(() => hook.result.current[1](1));
    expect(hook.result.current[0]).toBeNull();
    expect(localStorage.getItem(IP_PROVINCE_KEY)).toBeNull();
  });
});

describe("RenewDialog", () => {
  const key = testKey(4, { keyType: "NORMAL", note: "Shop A" });

  it.each([
    // fallback NORMAL: 5300 per day; 1 day against a balance 1200 short, and 12340 short.
    [5300 - 1200, "Nạp thêm 5.000đ", 5000],
    [5300 - 12340, "Nạp thêm 13.000đ", 13000],
  ])("balance %d offers '%s' and takes it to the top-up screen", async (balance, label, amount) => {
    resetPricingCache();
    const onOpenChange = vi.fn();
    const { store } = await renderSignedIn(<RenewDialog keyView={key} open onOpenChange={onOpenChange} />, {
      keys: [key],
      user: testUser({ balance }),
      handlers: { get_pricing: () => Promise.reject("offline") },
    });
    expect(screen.getByRole("dialog", { name: "Gia hạn Key Thường" })).toHaveTextContent(
      "Shop A · thời gian cộng thêm vào hạn hiện tại.",
    );
    await userEvent.click(await screen.findByRole("button", { name: label }));
    expect(onOpenChange).toHaveBeenCalledWith(false);
    expect(store().screen).toBe("topup");
    expect(store().params).toEqual({ topupAmount: amount });
  });

  it("renews once on a double click, confirms and refreshes", async () => {
    resetPricingCache();
    const renew = deferred<unknown>();
    const onOpenChange = vi.fn();
    const { fake } = await renderSignedIn(<RenewDialog keyView={key} open onOpenChange={onOpenChange} />, {
      keys: [key],
      handlers: { get_pricing: () => [{ keyType: "NORMAL", duration: 1, price: 5000 }], renew_key: () => renew.promise },
    });
    await userEvent.click(screen.getByRole("button", { name: "1 tuần" }));
    const confirm = await screen.findByRole("button", { name: "Gia hạn · 35.000đ" });
    expect(screen.getByText("151.300đ")).toBeInTheDocument();
    act(() => {
      confirm.click();
      confirm.click();
    });
    const before = fake.calls.length;
    await act(async () => renew.resolve(null));
    expect(fake.calls.filter((c) => c.command === "renew_key")).toEqual([
      { command: "renew_key", args: { keyId: 4, duration: 7 } },
    ]);
    expect(await screen.findByText("Gia hạn thành công 7 ngày")).toBeInTheDocument();
    expect(onOpenChange).toHaveBeenCalledWith(false);
    await waitFor(() => {
      const after = fake.calls.slice(before).map((c) => c.command);
      expect(after).toContain("get_user");
      expect(fake.calls.slice(before).find((c) => c.command === "get_keys")?.args).toEqual({ refresh: false });
    });
  });

  it("a failed renewal keeps the dialog open", async () => {
    resetPricingCache();
    const onOpenChange = vi.fn();
    await renderSignedIn(<RenewDialog keyView={key} open onOpenChange={onOpenChange} />, {
      keys: [key],
      handlers: {
        get_pricing: () => [],
        renew_key: () => Promise.reject({ kind: "insufficientBalance", message: "Số dư không đủ" }),
      },
    });
    // No price for the type: the total is unknown.
    await waitFor(() => expect(screen.getAllByText("—")).toHaveLength(2));
    await userEvent.click(screen.getByRole("button", { name: "Gia hạn" }));
    expect(await screen.findByText("Số dư không đủ")).toBeInTheDocument();
    expect(onOpenChange).not.toHaveBeenCalled();
  });
});

describe("RenewDialog: charged once", () => {
  const first = testKey(4, { keyType: "NORMAL", expiredAt: "2027-01-01T00:00:00Z" });
  const second = testKey(5, { keyType: "NORMAL" });
  const prices = () => [{ keyType: "NORMAL", duration: 1, price: 5000 }];

  // The dialog as a screen holds it: the screen can close it, or be left and come back.
  let show: (key: typeof first | null) => void = () => {};
  function Host() {
    const [shown, setShown] = useState<typeof first | null>(first);
    show = setShown;
    return shown ? <RenewDialog key={shown.id} keyView={shown} open onOpenChange={() => {}} /> : null;
  }

  it.each([
    ["the same key, opened again", first, 1],
    ["another key", second, 2],
  ])("a renewal waits; %s", async (_name, again, sent) => {
    resetPricingCache();
    const renew = deferred<unknown>();
    const { fake } = await renderSignedIn(<Host />, {
      keys: [first, second],
      handlers: { get_pricing: prices, renew_key: () => renew.promise },
    });
    await userEvent.click(await screen.findByRole("button", { name: "Gia hạn · 5.000đ" }));
    act(() => show(null));
    act(() => show(again));
    const button = await screen.findByRole("button", { name: "Gia hạn · 5.000đ" });
    if (again === first) expect(button).toHaveAttribute("aria-busy", "true");
    act(() => button.click());
    await act(async () => renew.resolve(null));
    await waitFor(() => expect(fake.calls.filter((c) => c.command === "renew_key")).toHaveLength(sent));
  });

  it("a dialog opened again while its key's renewal waits shows it and closes once it is done", async () => {
    resetPricingCache();
    const renew = deferred<unknown>();
    // Each opening closes only itself, as a row's menu does: the first one's close is gone.
    let setOpen: (open: boolean) => void = () => {};
    function Reopened() {
      const [opening, setOpening] = useState(1);
      const openings = useRef(1);
      setOpen = (open) => setOpening(open ? ++openings.current : 0);
      const close = (n: number) => (open: boolean) => {
        if (!open) setOpening((current) => (current === n ? 0 : current));
      };
      return opening ? <RenewDialog key={opening} keyView={first} open onOpenChange={close(opening)} /> : null;
    }
    await renderSignedIn(<Reopened />, {
      keys: [first],
      handlers: { get_pricing: prices, renew_key: () => renew.promise },
    });
    await userEvent.click(await screen.findByRole("button", { name: "1 tuần" }));
    await userEvent.click(await screen.findByRole("button", { name: "Gia hạn · 35.000đ" }));
    act(() => setOpen(false));
    act(() => setOpen(true));
    // It shows the renewal that runs, with its term, not a new one of a day.
    expect(await screen.findByRole("button", { name: "Gia hạn · 35.000đ" })).toHaveAttribute("aria-busy", "true");
    await act(async () => renew.resolve(null));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });

  // The key table holds one dialog that closing unmounts; home keeps one mounted and swaps its key.
  let openFor: (key: typeof first) => void = () => {};
  function OneSlot() {
    const [shown, setShown] = useState<typeof first | null>(null);
    openFor = setShown;
    return <RenewDialog keyView={shown} open={shown !== null} onOpenChange={(open) => !open && setShown(null)} />;
  }
  function KeptMounted() {
    const [id, setId] = useState<number | null>(null);
    const [open, setOpen] = useState(false);
    openFor = (key) => {
      setId(key.id);
      setOpen(true);
    };
    const shown = [first, second].find((key) => key.id === id) ?? null;
    return <RenewDialog keyView={shown} open={open && shown !== null} onOpenChange={setOpen} />;
  }

  it.each([
    ["one slot, left when closed", OneSlot],
    ["one dialog kept, its key swapped", KeptMounted],
  ])("%s: one key's renewal ending leaves another key's dialog open", async (_name, Host) => {
    resetPricingCache();
    const renewals = [deferred<unknown>(), deferred<unknown>()];
    let sent = 0;
    await renderSignedIn(<Host />, {
      keys: [first, second],
      handlers: { get_pricing: prices, renew_key: () => renewals[sent++].promise },
    });
    act(() => openFor(first));
    await userEvent.click(await screen.findByRole("button", { name: "1 tuần" }));
    await userEvent.click(await screen.findByRole("button", { name: "Gia hạn · 35.000đ" }));
    await userEvent.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    act(() => openFor(second));
    expect(await screen.findByRole("dialog")).toHaveTextContent("Key #5");

    await act(async () => renewals[0].resolve(null));
    // The toast is the first key's, with its own term.
    expect(await screen.findByText("Gia hạn thành công 7 ngày")).toBeInTheDocument();
    expect(screen.getByRole("dialog")).toHaveTextContent("Key #5");
    expect(screen.getByRole("button", { name: "1 ngày" })).toHaveAttribute("aria-pressed", "true");

    await userEvent.click(screen.getByRole("button", { name: "Gia hạn · 5.000đ" }));
    await act(async () => renewals[1].resolve(null));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(await screen.findByText("Gia hạn thành công 1 ngày")).toBeInTheDocument();
  });

  // The native side looks for a charge that may have been made in the key list, and answers
  // what it found: the new expiry, "unsure", or the service's own refusal.
  const unsure = { kind: "unsure", message: "Chưa rõ lượt gia hạn có thành công không." };
  const refusal = { kind: "http", status: 500, message: "Lỗi hệ thống, vui lòng thử lại sau.", code: null };

  it.each([
    ["renewed, with the new expiry", { expiredAt: "2027-01-02T00:00:00Z" }, "Gia hạn thành công 1 ngày", false],
    ["it may have gone through", unsure, "Chưa rõ lượt gia hạn có thành công không", false],
    ["the service's own refusal: its own text", refusal, "Lỗi hệ thống, vui lòng thử lại sau.", true],
  ])("a renewal answered: %s", async (_name, answer, shown, keptOpen) => {
    resetPricingCache();
    const onOpenChange = vi.fn();
    const fails = "kind" in answer;
    const { fake } = await renderSignedIn(<RenewDialog keyView={first} open onOpenChange={onOpenChange} />, {
      keys: [first],
      handlers: {
        get_pricing: prices,
        renew_key: () => (fails ? Promise.reject(answer) : answer),
      },
    });
    const before = fake.calls.length;
    await userEvent.click(await screen.findByRole("button", { name: "Gia hạn · 5.000đ" }));
    expect(await screen.findByText(shown)).toBeInTheDocument();
    if (!fails) expect(screen.getByText(/^Hạn mới: /)).toBeInTheDocument();
    const after = fake.calls.slice(before);
    // The key list for the check is the native side's: the page asks for none before the charge.
    const sent = after.map((c) => c.command);
    expect(sent.slice(0, sent.indexOf("renew_key"))).not.toContain("get_keys");
    if (keptOpen) {
      expect(onOpenChange).not.toHaveBeenCalled();
      expect(screen.queryByText(/Chưa rõ/)).toBeNull();
    } else {
      expect(onOpenChange).toHaveBeenCalledWith(false);
      await waitFor(() => expect(after.concat(fake.calls.slice(before + after.length)).some((c) => c.command === "get_user")).toBe(true));
      expect(screen.queryByText(/thử lại/)).toBeNull();
    }
  });
});

describe("TestProxyDialog", () => {
  const bad: TestProxyResult = {
    ok: false,
    ip: "1.2.3.4",
    directIp: "1.2.3.4",
    latencyMs: 120,
    message: "IP qua proxy trùng IP gốc. Kiểm tra danh sách bỏ qua proxy hoặc thử Đổi IP.",
  };

  it("shows a failed verdict with both addresses", async () => {
    installFakeBridge({ test_proxy: () => bad });
    render(<TestProxyDialog keyId={2} open onOpenChange={() => {}} />);
    expect(screen.getByRole("button", { name: "Kiểm tra lại" })).toBeDisabled();
    expect(await screen.findByText(bad.message)).toBeInTheDocument();
    expect(document.querySelector("[data-verdict]")?.getAttribute("data-verdict")).toBe("bad");
    expect(screen.getAllByText("1.2.3.4")).toHaveLength(2);
    expect(screen.getByText("120 ms")).toBeInTheDocument();
  });

  it("drops the answer of an earlier run", async () => {
    const first = deferred<TestProxyResult>();
    const second = deferred<TestProxyResult>();
    const runs = [first, second];
    const fake = installFakeBridge({ test_proxy: () => runs.shift()!.promise });
    const view = render(<TestProxyDialog keyId={2} open onOpenChange={() => {}} />);
    view.rerender(<TestProxyDialog keyId={2} open={false} onOpenChange={() => {}} />);
    view.rerender(<TestProxyDialog keyId={2} open onOpenChange={() => {}} />);
    await act(async () => second.resolve({ ...bad, ok: true, ip: "9.9.9.9", message: "Proxy hoạt động tốt." }));
    await act(async () => first.resolve(bad));
    expect(screen.getByText("Proxy hoạt động tốt.")).toBeInTheDocument();
    expect(screen.queryByText(bad.message)).toBeNull();
    expect(fake.commands()).toEqual(["test_proxy", "test_proxy"]);

    fake.handlers.test_proxy = () => Promise.reject({ kind: "notConnected", message: "Hãy kết nối key trước khi kiểm tra." });
    fireEvent.click(screen.getByRole("button", { name: "Kiểm tra lại" }));
    expect(await screen.findByText("Hãy kết nối key trước khi kiểm tra.")).toBeInTheDocument();
    expect(screen.queryByText("IP qua proxy")).toBeNull();
  });
});
