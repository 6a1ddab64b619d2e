import { describe, expect, it, vi } from "vitest";
import { toast } from "sonner";
import {
  failureText,
  finishSignIn,
  isRegisterValid,
  nextAfterPassword,
  nextAfterPhone,
  optionalText,
  type NextStep,
  type SignInReply,
} from "./replies";

describe("reply to next step", () => {
  it.each<[string, SignInReply, NextStep]>([
    ["session", { loggedIn: true }, { kind: "signedIn" }],
    ["no cooldown: 30 s", { loggedIn: false }, { kind: "otp", identifier: "0912345678", channel: "zalo", cooldown: 30 }],
    [
      "service cooldown and identifier",
      { loggedIn: false, otpCooldownSeconds: 45, identifier: "84912345678" },
      { kind: "otp", identifier: "84912345678", channel: "zalo", cooldown: 45 },
    ],
    ["null cooldown counts as absent", { loggedIn: false, otpCooldownSeconds: null }, { kind: "otp", identifier: "0912345678", channel: "zalo", cooldown: 30 }],
    ["zero cooldown is kept", { loggedIn: false, otpCooldownSeconds: 0 }, { kind: "otp", identifier: "0912345678", channel: "zalo", cooldown: 0 }],
  ])("phone: %s", (_name, reply, next) => {
    expect(nextAfterPhone(reply, "0912345678")).toEqual(next);
  });

  it.each<[string, SignInReply, NextStep]>([
    ["session", { loggedIn: true, require2fa: true }, { kind: "signedIn" }],
    ["two-step code", { loggedIn: false, require2fa: true }, { kind: "2fa" }],
    ["two-step wins over e-mail code", { loggedIn: false, require2fa: true, requireOtp: true }, { kind: "2fa" }],
    ["e-mail code, 60 s", { loggedIn: false, requireOtp: true }, { kind: "otp", identifier: "a@b.vn", channel: "email", cooldown: 60 }],
    [
      "e-mail code with the service's values",
      { loggedIn: false, requireOtp: true, otpCooldownSeconds: 90, identifier: "A@B.VN" },
      { kind: "otp", identifier: "A@B.VN", channel: "email", cooldown: 90 },
    ],
    ["no flag", { loggedIn: false }, { kind: "stay" }],
  ])("password: %s", (_name, reply, next) => {
    expect(nextAfterPassword(reply, "a@b.vn")).toEqual(next);
  });
});

describe("finishing", () => {
  it.each<[string, SignInReply, boolean, string | null]>([
    ["bonus", { loggedIn: true, bonusGranted: 22500 }, true, "Chào mừng! Bạn được tặng 22.500đ"],
    ["zero bonus", { loggedIn: true, bonusGranted: 0 }, true, null],
    ["no bonus", { loggedIn: true }, true, null],
    ["no session", { loggedIn: false, bonusGranted: 22500 }, false, null],
  ])("%s", (_name, reply, signedIn, welcome) => {
    const success = vi.spyOn(toast, "success");
    const setLoggedIn = vi.fn();
    expect(finishSignIn(reply, setLoggedIn)).toBe(signedIn);
    expect(setLoggedIn.mock.calls).toEqual(signedIn ? [[true]] : []);
    expect(success.mock.calls).toEqual(welcome ? [[welcome]] : []);
  });
});

describe("register form validity", () => {
  it.each([
    ["a@b.vn", "123456", true],
    ["a@b.vn", "12345", false],
    ["a@b", "123456", false],
    ["@b.vn", "123456", false],
    ["a b@c.vn", "123456", true],
    ["", "123456", false],
    ["a@b.vn", "      ", true],
  ])("%j / %j → %s", (email, password, valid) => {
    expect(isRegisterValid(email, password)).toBe(valid);
  });
});

describe("texts sent and shown", () => {
  it.each([
    ["", null],
    ["   ", null],
    [" QM42 ", "QM42"],
  ])("optional %j → %j", (text, sent) => {
    expect(optionalText(text)).toBe(sent);
  });

  it.each([
    [{ kind: "http", message: "Đã huỷ đăng nhập Google." }, "Đã huỷ đăng nhập Google."],
    [{ kind: "unknown", message: "" }, "Đã có lỗi xảy ra. Vui lòng thử lại."],
    [{ kind: "cancelled", message: "cancelled" }, null],
    ["bare", "Đã có lỗi xảy ra. Vui lòng thử lại."],
  ])("failure %j → %j", (failure, text) => {
    expect(failureText(failure)).toBe(text);
  });
});
