import { describe, expect, it } from "vitest";
import { deferred, installFakeBridge } from "@/test/fakeBridge";
import { callCommand, listenEvent, normalizeError, relaunchApp, subscribe } from "./bridge";

const GENERIC = "Đã có lỗi xảy ra. Vui lòng thử lại.";
const OUTSIDE = { kind: "unsupported", message: "Hãy mở Quillmark bằng ứng dụng desktop." };

describe("normalizeError", () => {
  it.each([
    [
      "an AppError keeps every member",
      { kind: "network", message: "Mất mạng", status: 503, retryAfter: 30, code: "E_NET" },
      { kind: "network", message: "Mất mạng", status: 503, retryAfter: 30, code: "E_NET" },
    ],
    [
      "null members pass through as received",
      { kind: "validation", message: "Sai", status: null, retryAfter: null, code: null },
      { kind: "validation", message: "Sai", status: null, retryAfter: null, code: null },
    ],
    ["an object without kind", { message: "boom" }, { kind: "unknown", message: "boom" }],
    ["an empty kind", { kind: "", message: "boom" }, { kind: "unknown", message: "boom" }],
    ["an Error", new Error("broken pipe"), { kind: "unknown", message: "broken pipe" }],
    ["a message that is not text", { kind: "x", message: 42 }, { kind: "x", message: "42" }],
    ["a bare text", "Command nope not found", { kind: "unknown", message: "Command nope not found" }],
    ["null", null, { kind: "unknown", message: GENERIC }],
    ["a number", 7, { kind: "unknown", message: GENERIC }],
    ["an object without message", { kind: "network" }, { kind: "unknown", message: GENERIC }],
  ])("%s", (_name, failure, expected) => {
    const normal = normalizeError(failure);
    expect(normal).toMatchObject(expected);
    for (const key of ["status", "retryAfter", "code"] as const) {
      if (!(key in expected)) expect(normal[key]).toBeUndefined();
    }
  });
});

describe("outside the desktop shell", () => {
  it("every bridge function fails with kind unsupported", async () => {
    await expect(callCommand("app_info")).rejects.toEqual(OUTSIDE);
    await expect(listenEvent("keys-changed", () => {})).rejects.toEqual(OUTSIDE);
    await expect(relaunchApp()).rejects.toEqual(OUTSIDE);
  });

  it("subscribe neither throws nor leaves an unhandled rejection", async () => {
    const off = subscribe("keys-changed", () => {});
    await Promise.resolve();
    off();
  });
});

describe("callCommand", () => {
  it("sends the arguments, an empty object when none are given, and resolves to the reply", async () => {
    const fake = installFakeBridge({ get_keys: (args) => [{ id: 1, args }], app_info: () => ({ version: "0.2.0" }) });
    await expect(callCommand("get_keys", { refresh: true })).resolves.toEqual([{ id: 1, args: { refresh: true } }]);
    await expect(callCommand("app_info")).resolves.toEqual({ version: "0.2.0" });
    expect(fake.calls).toEqual([
      { command: "get_keys", args: { refresh: true } },
      { command: "app_info", args: {} },
    ]);
  });

  it("rethrows native failures as UI errors", async () => {
    installFakeBridge({
      connect_key: () => {
        throw { kind: "expired", message: "Key đã hết hạn.", status: null, retryAfter: null, code: null };
      },
    });
    await expect(callCommand("connect_key", { keyId: 1 })).rejects.toEqual({
      kind: "expired",
      message: "Key đã hết hạn.",
      status: null,
      retryAfter: null,
      code: null,
    });
    // Bridge failures arrive as plain strings.
    await expect(callCommand("no_such_command")).rejects.toEqual({
      kind: "unknown",
      message: "Command no_such_command not found",
    });
  });

  it("relaunchApp asks the shell to restart", async () => {
    const fake = installFakeBridge();
    await relaunchApp();
    expect(fake.restarts).toBe(1);
  });
});

describe("event subscriptions", () => {
  it("hands the payload alone to the handler until unsubscribed", async () => {
    const fake = installFakeBridge();
    const heard: unknown[] = [];
    const off = await listenEvent("ip-unhealthy", (payload) => heard.push(payload));
    fake.emit("ip-unhealthy", 7);
    off();
    fake.emit("ip-unhealthy", 8);
    expect(heard).toEqual([7]);
  });

  it("removes a subscription whose owner went away before it was made", async () => {
    const fake = installFakeBridge();
    const gate = deferred<void>();
    fake.listenGate = gate.promise;
    const heard: unknown[] = [];
    const off = subscribe("session-expired", (payload) => heard.push(payload));
    off();
    gate.resolve();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(fake.listenerCount("session-expired")).toBe(0);
    fake.emit("session-expired", "late");
    expect(heard).toEqual([]);
  });

  it("a cleanup after the subscription exists removes it once", async () => {
    const fake = installFakeBridge();
    const heard: unknown[] = [];
    const off = subscribe("keys-changed", (payload) => heard.push(payload));
    await new Promise((resolve) => setTimeout(resolve, 0));
    fake.emit("keys-changed", 1);
    off();
    off();
    fake.emit("keys-changed", 2);
    expect(heard).toEqual([1]);
    expect(fake.listenerCount("keys-changed")).toBe(0);
  });
});
