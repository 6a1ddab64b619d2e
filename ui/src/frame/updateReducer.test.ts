import { describe, expect, it } from "vitest";
import type { UpdateInfo } from "@/lib/types";
import {
  downloadPercent,
  downloadSizes,
  formatMegabytes,
  isBannerShown,
  noteLines,
  noteSummary,
  updateReducer,
  type UpdateAction,
  type UpdateState,
} from "./updateReducer";

const A: UpdateInfo = { version: "0.3.0", currentVersion: "0.2.0", notes: "- Nhanh hơn", date: null };
const B: UpdateInfo = { version: "0.4.0", currentVersion: "0.2.0", notes: null, date: null };

const states: Record<UpdateState["phase"], UpdateState> = {
  idle: { phase: "idle" },
  available: { phase: "available", info: A },
  downloading: { phase: "downloading", info: A, downloaded: 10, total: 100 },
  installing: { phase: "installing", info: A },
  failed: { phase: "failed", info: A, message: "Chữ ký không hợp lệ" },
};

const actions: Record<UpdateAction["type"], UpdateAction> = {
  found: { type: "found", info: B },
  none: { type: "none" },
  start: { type: "start" },
  progress: { type: "progress", downloaded: 50, total: null },
  installing: { type: "installing" },
  failed: { type: "failed", message: "Mất mạng" },
};

const same = "unchanged";
// Rows: phase; columns: the actions above in order.
const table: [UpdateState["phase"], Record<UpdateAction["type"], UpdateState | typeof same>][] = [
  [
    "idle",
    {
      found: { phase: "available", info: B },
      none: { phase: "idle" },
      start: same,
      progress: same,
      installing: same,
      failed: same,
    },
  ],
  [
    "available",
    {
      found: { phase: "available", info: B },
      none: { phase: "idle" },
      start: { phase: "downloading", info: A, downloaded: 0, total: null },
      progress: same,
      installing: same,
      failed: same,
    },
  ],
  [
    "downloading",
    {
      found: same,
      none: same,
      start: same,
      progress: { phase: "downloading", info: A, downloaded: 50, total: null },
      installing: { phase: "installing", info: A },
      failed: { phase: "failed", info: A, message: "Mất mạng" },
    },
  ],
  [
    "installing",
    {
      found: same,
      none: same,
      start: same,
      progress: same,
      installing: same,
      failed: { phase: "failed", info: A, message: "Mất mạng" },
    },
  ],
  [
    "failed",
    {
      found: { phase: "available", info: B },
      none: { phase: "idle" },
      start: { phase: "downloading", info: A, downloaded: 0, total: null },
      progress: same,
      installing: same,
      failed: same,
    },
  ],
];

describe("updateReducer", () => {
  const cases = table.flatMap(([phase, row]) =>
    Object.entries(row).map(([action, expected]) => [phase, action, expected] as const),
  );
  it.each(cases)("%s + %s", (phase, action, expected) => {
    const before = states[phase];
    const after = updateReducer(before, actions[action as UpdateAction["type"]]);
    if (expected === same) expect(after).toBe(before);
    else expect(after).toEqual(expected);
  });
});

describe("isBannerShown", () => {
  it.each([
    ["idle", states.idle, null, false],
    ["available, nothing put off", states.available, null, true],
    ["available, this version put off", states.available, "0.3.0", false],
    ["available, another version put off", states.available, "0.2.9", true],
    ["downloading, put off", states.downloading, "0.3.0", true],
    ["installing, put off", states.installing, "0.3.0", true],
    ["failed, put off", states.failed, "0.3.0", true],
  ] as const)("%s → %s", (_name, state, dismissed, shown) => {
    expect(isBannerShown(state, dismissed)).toBe(shown);
  });
});

describe("download figures", () => {
  const MB = 1024 * 1024;
  it.each([
    ["total unknown", 5 * MB, null, null, "5,0 MB"],
    ["total 0", 5 * MB, 0, null, "5,0 MB"],
    ["a third", 12.34 * MB, 37.02 * MB, 33, "12,3 MB / 37,0 MB"],
    ["done", 40 * MB, 40 * MB, 100, "40,0 MB / 40,0 MB"],
    ["total below downloaded", 50 * MB, 40 * MB, 100, "50,0 MB / 40,0 MB"],
    ["nothing yet", 0, 40 * MB, 0, "0,0 MB / 40,0 MB"],
  ] as const)("%s", (_name, downloaded, total, percent, sizes) => {
    expect(downloadPercent(downloaded, total)).toBe(percent);
    expect(downloadSizes(downloaded, total)).toBe(sizes);
  });

  it("writes mebibytes with a decimal comma", () => {
    expect(formatMegabytes(12.3 * MB)).toBe("12,3 MB");
    expect(formatMegabytes(1536 * 1024)).toBe("1,5 MB");
  });
});

describe("release notes", () => {
  it.each([
    ["heading first", "## Có gì mới\n- Đổi IP nhanh hơn", "Có gì mới"],
    ["blank lines and bare marks first", "\n  \n#\n-  \n* Sửa lỗi", "Sửa lỗi"],
    ["numbered with a dot", "1. Bản vá bảo mật", "Bản vá bảo mật"],
    ["numbered with a parenthesis", "  2) Nhanh hơn  ", "Nhanh hơn"],
    ["bullet dot", "• Giao diện mới", "Giao diện mới"],
    ["a number that is no list mark", "1.5 lần nhanh hơn", "1.5 lần nhanh hơn"],
    ["nothing", "", null],
    ["null", null, null],
  ] as const)("summary: %s", (_name, notes, summary) => {
    expect(noteSummary(notes)).toBe(summary);
  });

  it("splits lines into headings and bullets, without marks, blanks or trailing spaces", () => {
    const notes = "## Có gì mới   \r\n\n- Đổi IP nhanh hơn  \n  * Cổng giữ nguyên\n• Proxy toàn máy\n1. Bước một\n2) Bước hai\n-không cách\n   \n";
    expect(noteLines(notes)).toEqual([
      { text: "Có gì mới", bullet: false },
      { text: "Đổi IP nhanh hơn", bullet: true },
      { text: "Cổng giữ nguyên", bullet: true },
      { text: "Proxy toàn máy", bullet: true },
      { text: "1. Bước một", bullet: false },
      { text: "2) Bước hai", bullet: false },
      { text: "không cách", bullet: false },
    ]);
  });
});
