import { describe, expect, it } from "vitest";
import {
  foldSearch,
  formatCountdown,
  formatDateTime,
  formatDuration,
  formatMoney,
  formatShortDateTime,
  formatTimeLeft,
  formatTimeLeftShort,
  isExpiringSoon,
  isKeyExpired,
  isValidPhone,
  normalizePhone,
  secondsUntil,
  stripPort,
} from "./format";

const NOW = Date.UTC(2026, 5, 15, 12, 0, 0);
const SEC = 1000;
const MIN = 60 * SEC;
const HOUR = 60 * MIN;
/** An RFC 3339 text `ms` after NOW. */
const after = (ms: number) => new Date(NOW + ms).toISOString();

describe("formatMoney", () => {
  it.each([
    [undefined, "0đ"],
    [null, "0đ"],
    [0, "0đ"],
    [5300, "5.300đ"],
    [22500, "22.500đ"],
    [1234.5, "1.235đ"],
    [1234567, "1.234.567đ"],
    [999.4, "999đ"],
    [-0.2, "0đ"],
    [-15000, "-15.000đ"],
  ])("%s gives %s", (amount, shown) => {
    expect(formatMoney(amount)).toBe(shown);
  });
});

describe("formatDuration", () => {
  it.each([
    ["VIP_1H", 7, "7 giờ"],
    ["VIP_1H", 30, "30 giờ"],
    ["NORMAL", 7, "1 tuần"],
    ["VIP", 30, "1 tháng"],
    ["NORMAL", 90, "3 tháng"],
    ["VIP", 365, "1 năm"],
    ["NORMAL", 14, "14 ngày"],
    ["SOMETHING_NEW", 1, "1 ngày"],
  ])("%s × %i gives %s", (type, count, shown) => {
    expect(formatDuration(type, count)).toBe(shown);
  });
});

describe("time left", () => {
  it.each([
    [null, "—", "—"],
    ["not a time", "—", "—"],
    [after(0), "Đã hết hạn", "Hết hạn"],
    [after(-5 * MIN), "Đã hết hạn", "Hết hạn"],
    [after(1), "1 giây", "1 giây"],
    [after(59 * SEC), "59 giây", "59 giây"],
    [after(59 * SEC + 1), "60 giây", "60 giây"],
    [after(MIN), "1 phút", "1 phút"],
    [after(59 * MIN + 59 * SEC), "59 phút", "59 phút"],
    [after(HOUR), "1 giờ", "1 giờ"],
    [after(90 * MIN), "1 giờ 30 phút", "1 giờ"],
    [after(25 * HOUR), "1 ngày 1 giờ", "1 ngày"],
    [after(48 * HOUR), "2 ngày", "2 ngày"],
    [after(48 * HOUR + 59 * MIN), "2 ngày", "2 ngày"],
    [after(30 * 24 * HOUR + 5 * HOUR), "30 ngày 5 giờ", "30 ngày"],
  ])("%s: %s / %s", (expiry, long, short) => {
    expect(formatTimeLeft(expiry, NOW)).toBe(long);
    expect(formatTimeLeftShort(expiry, NOW)).toBe(short);
  });

  it("reads offsets other than UTC", () => {
    expect(formatTimeLeft("2026-06-15T20:30:00+07:00", NOW)).toBe("1 giờ 30 phút");
  });
});

describe("secondsUntil and formatCountdown", () => {
  it.each([
    [null, 0],
    ["garbage", 0],
    [after(-10 * SEC), 0],
    [after(1), 1],
    [after(1500), 2],
    [after(90 * SEC), 90],
  ])("secondsUntil %s is %i", (time, seconds) => {
    expect(secondsUntil(time, NOW)).toBe(seconds);
  });

  it.each([
    [0, "0s"],
    [59, "59s"],
    [60, "1:00"],
    [61, "1:01"],
    [3599, "59:59"],
    [3600, "1:00h"],
    [3661, "1:01h"],
    [36000 + 59 * 60 + 59, "10:59h"],
  ])("formatCountdown %i is %s", (seconds, shown) => {
    expect(formatCountdown(seconds)).toBe(shown);
  });
});

describe("dates", () => {
  const local = (y: number, mo: number, d: number, h: number, mi: number) =>
    new Date(y, mo - 1, d, h, mi).toISOString();
  const now = new Date(2026, 5, 15, 12, 0).getTime();

  it.each([
    [null, "—", "—"],
    ["", "—", "—"],
    ["31/12/2026", "—", "—"],
    [local(2026, 1, 5, 9, 7), "09:07 05/01/2026", "09:07 05/01"],
    [local(2025, 12, 31, 23, 59), "23:59 31/12/2025", "23:59 31/12/2025"],
  ])("%s", (time, full, short) => {
    expect(formatDateTime(time)).toBe(full);
    expect(formatShortDateTime(time, now)).toBe(short);
  });
});

describe("foldSearch", () => {
  it.each([
    ["Hồ Chí Minh", "ho chi minh"],
    ["Đà Nẵng", "da nang"],
    ["đường", "duong"],
    ["Thừa Thiên Huế", "thua thien hue"],
    ["KEY-01", "key-01"],
  ])("%s folds to %s", (text, folded) => {
    expect(foldSearch(text)).toBe(folded);
  });

  it("matches input typed without marks against names with them", () => {
    expect(foldSearch("Bà Rịa – Vũng Tàu").includes(foldSearch("vung tau"))).toBe(true);
  });
});

describe("key expiry", () => {
  it.each([
    [{ isActive: false, expiredAt: after(HOUR) }, true],
    [{ isActive: true, expiredAt: after(HOUR) }, false],
    [{ isActive: true, expiredAt: after(0) }, true],
    [{ isActive: true, expiredAt: after(-1) }, true],
    [{ isActive: true, expiredAt: null }, false],
    [{ isActive: true }, false],
    [{ isActive: true, expiredAt: "soon" }, false],
  ])("isKeyExpired(%o) is %s", (key, expired) => {
    expect(isKeyExpired(key, NOW)).toBe(expired);
  });

  it.each([
    ["VIP_1H", after(6 * MIN), false],
    ["VIP_1H", after(5 * MIN), true],
    ["VIP_1H", after(30 * SEC), true],
    ["NORMAL", after(6 * MIN), true],
    ["VIP", after(60 * MIN), true],
    ["VIP", after(61 * MIN), false],
    ["NORMAL", after(0), false],
    ["NORMAL", after(-HOUR), false],
    ["NORMAL", null, false],
  ])("isExpiringSoon(%s, %s) is %s", (type, expiry, soon) => {
    expect(isExpiringSoon(type, expiry, NOW)).toBe(soon);
  });
});

describe("phone numbers", () => {
  it.each([
    ["+84 912-345-678", "0912345678", true],
    ["+84 (912) 345.678", "0912345678", true],
    ["84912345678", "0912345678", true],
    ["0912 345 678", "0912345678", true],
    ["8412345", "8412345", false],
    ["8491234567", "8491234567", false],
    ["091234567", "091234567", false],
    ["09123456789", "09123456789", false],
    ["0912a45678", "0912a45678", false],
    ["\t0912345678\n", "0912345678", true],
  ])("%j normalises to %s (valid: %s)", (typed, normal, valid) => {
    expect(normalizePhone(typed)).toBe(normal);
    expect(isValidPhone(typed)).toBe(valid);
  });
});

describe("stripPort", () => {
  it.each([
    [null, undefined],
    ["", undefined],
    ["1.2.3.4:8080", "1.2.3.4"],
    ["host:1:2", "host:1"],
    [":8080", ":8080"],
    ["1.2.3.4", "1.2.3.4"],
  ])("%j gives %j", (address, host) => {
    expect(stripPort(address)).toBe(host);
  });
});
