import { describe, expect, it } from "vitest";
import type { KeyStatus, KeyView } from "@/lib/types";
import { testKey, testStatus } from "@/test/signedIn";
import { panelView, rankQuickKeys, type BusyAction, type PanelInput } from "./homeModel";

const NOW = Date.parse("2026-12-14T10:00:00Z");
const inDays = (d: number) => new Date(NOW + d * 86_400_000).toISOString();

describe("rankQuickKeys", () => {
  const statuses = (ids: number[]): Record<number, KeyStatus> =>
    Object.fromEntries(ids.map((id) => [id, testStatus(id, { connected: true, port: 21000 + id })]));
  const ids = (keys: KeyView[]) => keys.map((key) => key.id);

  it.each([
    {
      name: "running keys, then the favourite, then the latest expiry; expired left out",
      keys: [
        testKey(1, { expiredAt: inDays(5) }),
        testKey(2, { expiredAt: inDays(40) }),
        testKey(3, { expiredAt: inDays(2) }),
        testKey(4, { expiredAt: inDays(9) }),
        testKey(5, { expiredAt: inDays(-1) }),
        testKey(6, { expiredAt: inDays(20) }),
      ],
      running: [4, 1],
      favorites: [3],
      want: [4, 1, 3, 2],
    },
    {
      name: "five keys: an expired key fills the fourth place when only three others exist",
      keys: [
        testKey(1, { expiredAt: inDays(5) }),
        testKey(2, { expiredAt: inDays(40) }),
        testKey(3, { expiredAt: inDays(2) }),
        testKey(5, { isActive: false, expiredAt: inDays(30) }),
      ],
      running: [1, 3],
      favorites: [2],
      want: [1, 3, 2, 5],
    },
    {
      name: "no expiry counts as the latest; equal expiries go by id",
      keys: [
        testKey(9, { expiredAt: inDays(3) }),
        testKey(8, { expiredAt: inDays(3) }),
        testKey(7, { expiredAt: null }),
        testKey(6, { expiredAt: inDays(1) }),
        testKey(5, { expiredAt: inDays(-3) }),
      ],
      running: [],
      favorites: [],
      want: [7, 8, 9, 6],
    },
    {
      name: "a running key counts as running even when its favourite mark is set",
      keys: [testKey(1, { expiredAt: inDays(1) }), testKey(2, { expiredAt: inDays(9) })],
      running: [1],
      favorites: [1, 2],
      want: [1, 2],
    },
  ])("$name", ({ keys, running, favorites, want }) => {
    expect(ids(rankQuickKeys(keys, statuses(running), new Set(favorites), NOW))).toEqual(want);
  });
});

describe("panelView", () => {
  const connect: BusyAction = { kind: "connect", keyId: 1 };
  const disconnect: BusyAction = { kind: "disconnect", keyId: 1 };
  const otherConnect: BusyAction = { kind: "connect", keyId: 2 };
  const base: PanelInput = { busy: null, keyId: 1, connected: false, expired: false, systemWide: false, status: null };
  const on = (over: Partial<NonNullable<PanelInput["status"]>> = {}) => ({
    systemProxy: false,
    changing: false,
    upstreamUnknown: false,
    publicIp: null,
    ...over,
  });

  it.each([
    { name: "off, local port", input: {}, phase: "off", lines: ["Chưa kết nối", "Sẵn sàng", "Kết nối để mở cổng local."] },
    { name: "off, whole machine", input: { systemWide: true }, phase: "off", lines: ["Chưa kết nối", "Sẵn sàng", "Kết nối để bật proxy toàn máy."] },
    { name: "connecting", input: { busy: connect }, phase: "connecting", lines: ["Đang kết nối", "Đang lấy IP…", "Đang lấy IP dân cư Việt Nam…"], spinner: true },
    { name: "connecting beats an early connected status", input: { busy: connect, connected: true, status: on({ publicIp: "1.2.3.4" }) }, phase: "connecting", lines: ["Đang kết nối", "Đang lấy IP…", "Đang lấy IP dân cư Việt Nam…"], spinner: true },
    { name: "connecting beats expired", input: { busy: connect, expired: true }, phase: "connecting", lines: ["Đang kết nối", "Đang lấy IP…", "Đang lấy IP dân cư Việt Nam…"], spinner: true },
    { name: "another key's connect leaves this one off", input: { busy: otherConnect }, phase: "off", lines: ["Chưa kết nối", "Sẵn sàng", "Kết nối để mở cổng local."] },
    { name: "another key's connect leaves this one on", input: { busy: otherConnect, connected: true, status: on({ publicIp: "1.2.3.4" }) }, phase: "on", lines: ["Đã kết nối · Cổng local", "1.2.3.4", "Dùng HTTP hoặc SOCKS5 tại cổng local."], ip: true },
    { name: "on, checking the IP", input: { connected: true, status: on() }, phase: "on", lines: ["Đã kết nối · Cổng local", "Đang kiểm tra IP…", "Dùng HTTP hoặc SOCKS5 tại cổng local."], spinner: true },
    { name: "on, whole machine with IP", input: { connected: true, systemWide: true, status: on({ systemProxy: true, publicIp: "113.160.4.21" }) }, phase: "on", lines: ["Đã kết nối · Toàn máy", "113.160.4.21", "Cả máy đang dùng IP dân cư Việt Nam này."], ip: true },
    { name: "on, the switch on but the key on its port only", input: { connected: true, systemWide: true, status: on({ publicIp: "1.2.3.4" }) }, phase: "on", lines: ["Đã kết nối · Cổng local", "1.2.3.4", "Dùng HTTP hoặc SOCKS5 tại cổng local."], ip: true },
    { name: "on, the address unknown after a lost change: still", input: { connected: true, status: on({ changing: true, upstreamUnknown: true }) }, phase: "on", lines: ["Đã kết nối · Cổng local", "Chưa rõ địa chỉ", "Đang hỏi lại máy chủ địa chỉ của key; cổng local tạm ngừng chuyển tiếp."] },
    { name: "on, the address unknown after a start that could not read it: still", input: { connected: true, status: on({ upstreamUnknown: true }) }, phase: "on", lines: ["Đã kết nối · Cổng local", "Chưa rõ địa chỉ", "Đang hỏi lại máy chủ địa chỉ của key; cổng local tạm ngừng chuyển tiếp."] },
    { name: "on, whole machine, the address unknown: still", input: { connected: true, systemWide: true, status: on({ systemProxy: true, changing: true, upstreamUnknown: true }) }, phase: "on", lines: ["Đã kết nối · Toàn máy", "Chưa rõ địa chỉ", "Đang hỏi lại máy chủ địa chỉ của key; cổng local tạm ngừng chuyển tiếp."] },
    { name: "on, changing beats the old IP", input: { connected: true, status: on({ changing: true, publicIp: "1.2.3.4" }) }, phase: "on", lines: ["Đã kết nối · Cổng local", "Đang đổi IP…", "Dùng HTTP hoặc SOCKS5 tại cổng local."], spinner: true },
    { name: "connected beats expired", input: { connected: true, expired: true, status: on({ publicIp: "1.2.3.4" }) }, phase: "on", lines: ["Đã kết nối · Cổng local", "1.2.3.4", "Dùng HTTP hoặc SOCKS5 tại cổng local."], ip: true },
    { name: "disconnecting", input: { busy: disconnect, connected: true, status: on({ publicIp: "1.2.3.4" }) }, phase: "disconnecting", lines: ["Đang ngắt", "Đang ngắt…", "Kết nối để mở cổng local."], muted: true },
    { name: "disconnecting, whole machine", input: { busy: disconnect, connected: true, systemWide: true, status: on({ systemProxy: true }) }, phase: "disconnecting", lines: ["Đang ngắt", "Đang ngắt…", "Kết nối để bật proxy toàn máy."], muted: true },
    { name: "expired", input: { expired: true }, phase: "expired", lines: ["Key đã hết hạn", "Key đã hết hạn", "Gia hạn để dùng tiếp, cổng giữ nguyên."] },
    { name: "no key", input: { keyId: null, busy: connect }, phase: "off", lines: ["Chưa kết nối", "Sẵn sàng", "Kết nối để mở cổng local."] },
  ] as { name: string; input: Partial<PanelInput>; phase: string; lines: string[]; spinner?: boolean; muted?: boolean; ip?: boolean }[])(
    "$name",
    ({ input, phase, lines, spinner = false, muted = false, ip = false }) => {
      const view = panelView({ ...base, ...input });
      expect(view.phase).toBe(phase);
      expect([view.statusLine, view.headline.text, view.hint]).toEqual(lines);
      expect(view.headline.spinner).toBe(spinner);
      expect(view.headline.muted).toBe(muted);
      expect(view.headline.ip).toBe(ip);
    },
  );
});
