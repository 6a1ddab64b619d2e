import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { deferred, installFakeBridge, type FakeBridge } from "@/test/fakeBridge";
import { AppProvider, useStore } from "@/store/store";
import { SignInFlow } from "./SignInFlow";

// The flow inside the real store, signed out; the test settles the sign-in commands.
function LoggedIn() {
  const { loggedIn } = useStore();
  return <output aria-label="loggedIn">{String(loggedIn)}</output>;
}

function start(handlers: FakeBridge["handlers"] = {}) {
  const bridge = installFakeBridge({
    app_info: () => ({ version: "0.2.0", os: "Linux", loggedIn: false, loginKind: null }),
    get_settings: () => ({ theme: "dark" }),
    get_user: () => ({ id: 1, balance: 0 }),
    get_keys: () => [],
    all_status: () => [],
    ...handlers,
  });
  render(
    <AppProvider>
      <SignInFlow />
      <LoggedIn />
    </AppProvider>,
  );
  return bridge;
}

const sent = (bridge: FakeBridge, command: string) => bridge.calls.filter((c) => c.command === command);
const step = () => document.querySelector("[data-step]")?.getAttribute("data-step");

async function toCodeStep(bridge: FakeBridge) {
  bridge.handlers.auth_login_phone = () => ({ loggedIn: false });
  await userEvent.type(screen.getByLabelText("Số điện thoại"), "0912345678{Enter}");
  await screen.findByText("Nhập mã xác thực");
}

describe("sign-in flow", () => {
  it("a completed code and Enter together send one verification", async () => {
    const bridge = start();
    await toCodeStep(bridge);
    const reply = deferred();
    bridge.handlers.auth_verify_otp = () => reply.promise;
    const code = screen.getByLabelText("Mã OTP");
    await userEvent.type(code, "123456");
    // The field is disabled while the check runs, so submit the form directly.
    act(() => code.closest("form")!.requestSubmit());
    await act(async () => reply.resolve({ loggedIn: true }));
    expect(sent(bridge, "auth_verify_otp")).toEqual([
      { command: "auth_verify_otp", args: { identifier: "0912345678", code: "123456", refCode: null } },
    ]);
    await waitFor(() => expect(screen.getByLabelText("loggedIn")).toHaveTextContent("true"));
  });

  it("a reply to a step the user left moves nothing and shows nothing", async () => {
    const bridge = start();
    const reply = deferred();
    bridge.handlers.auth_login_phone = () => reply.promise;
    await userEvent.type(screen.getByLabelText("Số điện thoại"), "0912345678{Enter}");
    await userEvent.click(screen.getByRole("button", { name: "Đăng ký" }));
    expect(step()).toBe("register");
    await act(async () => reply.reject({ kind: "network", message: "Mất mạng" }));
    expect(step()).toBe("register");
    expect(screen.queryByRole("alert")).toBeNull();

    await userEvent.click(screen.getByRole("button", { name: "Quay lại" }));
    const second = deferred();
    bridge.handlers.auth_login_phone = () => second.promise;
    await userEvent.click(screen.getByRole("button", { name: "Nhận mã OTP" }));
    await userEvent.click(screen.getByRole("tab", { name: "Email" }));
    await act(async () => second.resolve({ loggedIn: false }));
    expect(step()).toBe("start");
  });

  it("a cancelled Google sign-in reports into the start step; an older attempt never does", async () => {
    const bridge = start({ auth_cancel_google: () => null });
    const first = deferred();
    bridge.handlers.auth_google = () => first.promise;
    await userEvent.click(screen.getByRole("button", { name: "Tiếp tục với Google" }));
    expect(step()).toBe("google");
    await userEvent.click(screen.getByRole("button", { name: "Hủy" }));
    expect(step()).toBe("start");
    expect(sent(bridge, "auth_cancel_google")).toHaveLength(1);
    await act(async () => first.reject({ kind: "http", message: "Đã huỷ đăng nhập Google." }));
    expect(screen.getByRole("alert")).toHaveTextContent("Đã huỷ đăng nhập Google.");

    const second = deferred();
    const third = deferred();
    bridge.handlers.auth_google = () => second.promise;
    await userEvent.click(screen.getByRole("button", { name: "Tiếp tục với Google" }));
    await userEvent.click(screen.getByRole("button", { name: "Hủy" }));
    bridge.handlers.auth_google = () => third.promise;
    await userEvent.click(screen.getByRole("button", { name: "Tiếp tục với Google" }));
    await act(async () => second.reject({ kind: "http", message: "Đã huỷ đăng nhập Google." }));
    expect(step()).toBe("google");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("back from the code step and return: empty code, no error", async () => {
    const bridge = start();
    await toCodeStep(bridge);
    bridge.handlers.auth_verify_otp = () => Promise.reject({ kind: "validation", message: "Mã không đúng." });
    await userEvent.type(screen.getByLabelText("Mã OTP"), "111111");
    await screen.findByText("Mã không đúng.");
    await userEvent.click(screen.getByRole("button", { name: "Quay lại" }));
    await userEvent.click(screen.getByRole("button", { name: "Nhận mã OTP" }));
    await screen.findByText("Nhập mã xác thực");
    expect(screen.getByLabelText("Mã OTP")).toHaveValue("");
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
