import { describe, expect, it } from "vitest";
import {
  amountDigits,
  caretAfterGrouping,
  customAmount,
  depositStatusLabels,
  groupDigits,
  qrImageUrl,
  transferContent,
} from "./topup";

const bank = { bankShortName: "MB", accountNumber: "0123", accountHolder: "NGUYEN VAN A" };

describe("qrImageUrl", () => {
  it("builds the transfer image address", () => {
    expect(qrImageUrl(bank, 50000, transferContent("X1"))).toBe(
      "https://img.vietqr.io/image/mb-0123-compact2.png?amount=50000&addInfo=Mua+Goi+DV+QUILLMARK+X1&accountName=NGUYEN+VAN+A",
    );
  });

  it.each([
    ["a bank with a slash", { ...bank, bankShortName: "../x" }, "/image/..%2Fx-0123-compact2.png?"],
    ["an account with a question mark", { ...bank, accountNumber: "01?a=1" }, "/image/mb-01%3Fa%3D1-compact2.png?"],
    ["an account with a hash", { ...bank, accountNumber: "01#x" }, "/image/mb-01%23x-compact2.png?"],
  ])("%s stays inside its path segment", (_name, info, part) => {
    const url = new URL(qrImageUrl(info, 5000, "c"));
    expect(url.origin).toBe("https://img.vietqr.io");
    expect(url.pathname.split("/")).toHaveLength(3);
    expect(url.searchParams.get("amount")).toBe("5000");
    expect(qrImageUrl(info, 5000, "c")).toContain(part);
  });

  it("form-encodes the query", () => {
    const url = new URL(qrImageUrl({ ...bank, accountHolder: "TRẦN & CO" }, 5000, "a+b&c"));
    expect(url.searchParams.get("addInfo")).toBe("a+b&c");
    expect(url.searchParams.get("accountName")).toBe("TRẦN & CO");
  });
});

describe("depositStatusLabels", () => {
  it.each([
    ["completed", "Thành công", "success"],
    ["SUCCESS", "Thành công", "success"],
    ["Pending", "Đang xử lý", "warning"],
    ["FAILED", "Thất bại", "danger"],
    ["REFUNDED", "REFUNDED", "plain"],
    [null, "—", "plain"],
    ["", "—", "plain"],
  ])("%j → %s", (status, label, tone) => {
    expect(depositStatusLabels(status)).toEqual({ label, tone });
  });
});

describe("custom amount", () => {
  it.each([
    ["13000", "13000", 13000],
    ["13.000", "13000", 13000],
    ["4.999", "4999", null],
    ["49990", "49990", 49990],
    ["5000", "5000", 5000],
    ["abc", "", null],
    ["007000", "7000", 7000],
    ["1e9", "19", null],
    ["123456789012", "1234567890", 1234567890],
  ])("%j → digits %j, amount %j", (text, digits, amount) => {
    expect(amountDigits(text)).toBe(digits);
    expect(customAmount(text)).toBe(amount);
  });

  it.each([
    ["", ""],
    ["5", "5"],
    ["50000", "50.000"],
    ["1234567890", "1.234.567.890"],
  ])("groups %j as %j", (digits, grouped) => {
    expect(groupDigits(digits)).toBe(grouped);
  });

  it.each([
    // "12.345" with a 6 typed after the 2: "126345" → "126.345", caret behind the 6.
    ["126.345", 3, 3],
    ["1.263.450", 4, 5],
    ["50.000", 0, 0],
    ["50.000", 5, 6],
    ["50.000", 2, 2],
  ])("caret in %j behind %i digits is at %i", (grouped, digits, caret) => {
    expect(caretAfterGrouping(grouped, digits)).toBe(caret);
  });
});

describe("the QR host", () => {
  it("is one the window's content policy allows images from", async () => {
    const { readFileSync } = await import("node:fs");
    const { resolve } = await import("node:path");
    const policy = JSON.parse(readFileSync(resolve(process.cwd(), "../desktop/src/config/content_policy.json"), "utf8")) as { directives: { name: string; sources: string[] }[] };
    const images = policy.directives.find((d) => d.name === "img-src")?.sources ?? [];
    expect(images).toContain(new URL(qrImageUrl(bank, 5000, "c")).origin);
  });
});
