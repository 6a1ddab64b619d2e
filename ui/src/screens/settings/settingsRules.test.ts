import { describe, expect, it } from "vitest";
import { accountRow, isAdvancedDirty, portDigits, splitBypass, validateApiPort } from "./settingsRules";

describe("validateApiPort", () => {
  it.each([
    ["80", 21001, null, "Cổng API phải trong khoảng 1024–65535."],
    ["12a", 21001, null, "Cổng API phải trong khoảng 1024–65535."],
    ["", 21001, null, "Cổng API phải trong khoảng 1024–65535."],
    ["65536", 21001, null, "Cổng API phải trong khoảng 1024–65535."],
    ["1023", 21001, null, "Cổng API phải trong khoảng 1024–65535."],
    ["1024", 21001, null, null],
    ["65535", 21001, null, null],
    ["21500", 21001, null, "Cổng 21500 nằm trong dải cổng của key (21001–22000)."],
    ["21001", 21001, null, "Cổng 21001 nằm trong dải cổng của key (21001–22000)."],
    ["22000", 21001, null, "Cổng 22000 nằm trong dải cổng của key (21001–22000)."],
    ["22001", 21001, null, null],
    ["21000", 21001, null, null],
    // The current port is what runs; it is not questioned.
    ["21500", 21001, 21500, null],
    ["80", 21001, 80, null],
  ])("%j with start %i (current %j) → %j", (text, start, current, message) => {
    expect(validateApiPort(text, start, current)).toBe(message);
  });
});

describe("advanced fields", () => {
  it.each([
    ["a.com, b.com; c.com", ["a.com", "b.com", "c.com"]],
    ["a.com\n\n  b.com  \r\n", ["a.com", "b.com"]],
    [" ; ,\n", []],
    ["*.zalo.me", ["*.zalo.me"]],
  ])("splits %j", (text, list) => {
    expect(splitBypass(text)).toEqual(list);
  });

  it.each([
    ["21001", "localhost\n127.0.0.1", false],
    ["21002", "localhost\n127.0.0.1", true],
    ["21001", "localhost", true],
    ["21001", "localhost\n127.0.0.1\n", true],
  ])("port %j, list %j dirty: %s", (port, list, dirty) => {
    expect(isAdvancedDirty(port, list, { portStart: 21001, bypass: ["localhost", "127.0.0.1"] })).toBe(dirty);
  });

  it("a stored start port that is missing counts as 21001", () => {
    expect(isAdvancedDirty("21001", "", {})).toBe(false);
  });

  it.each([
    ["21a0b01", "21001"],
    ["123456", "12345"],
  ])("port digits of %j: %j", (text, digits) => {
    expect(portDigits(text)).toBe(digits);
  });
});

describe("account row", () => {
  const user = { showName: "Minh Anh", userName: "minhanh", email: "m@a.vn", phoneNumber: "0912345678" };
  it.each([
    ["full, session", user, "session", "Minh Anh", "0912345678 · m@a.vn"],
    ["user API key", user, "apiKey", "Minh Anh", "0912345678 · m@a.vn · User API key"],
    ["no names", { email: "m@a.vn" }, "session", "m@a.vn", "m@a.vn"],
    ["phone only", { phoneNumber: "0912345678", email: "" }, null, "0912345678", "0912345678"],
    ["nobody, key", null, "apiKey", "Tài khoản", "User API key"],
  ] as const)("%s", (_name, who, kind, label, description) => {
    expect(accountRow(who, kind)).toEqual({ label, description });
  });
});
