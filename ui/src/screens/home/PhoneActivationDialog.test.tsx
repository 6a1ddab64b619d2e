import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { deferred } from "@/test/fakeBridge";
import { renderSignedIn, testUser } from "@/test/signedIn";
import { PhoneActivationDialog } from "./PhoneActivationDialog";

async function toCodeStep(handlers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const view = await renderSignedIn(<PhoneActivationDialog open onOpenChange={() => {}} />, {
    user: testUser({ email: "a@example.com", phoneNumber: null }),
    handlers: { activate_phone: () => ({}), ...handlers },
  });
  fireEvent.change(screen.getByLabelText("Số điện thoại"), { target: { value: "0912 345 678" } });
  fireEvent.click(screen.getByRole("button", { name: "Nhận mã qua Zalo" }));
  await screen.findByLabelText("Mã OTP");
  return view;
}

describe("PhoneActivationDialog", () => {
  it("sends one verify when the sixth digit and the submit arrive together", async () => {
    const reply = deferred<unknown>();
    const { fake } = await toCodeStep({ activate_phone_verify: () => reply.promise });
    const form = screen.getByLabelText("Mã OTP").closest("form")!;
    act(() => {
      fireEvent.change(screen.getByLabelText("Mã OTP"), { target: { value: "123456" } });
      fireEvent.submit(form);
    });
    fireEvent.submit(form);
    expect(fake.calls.filter((call) => call.command === "activate_phone_verify")).toEqual([
      { command: "activate_phone_verify", args: { phone: "0912345678", code: "123456" } },
    ]);
    await act(async () => reply.resolve({ bonusGranted: 22500 }));
    await screen.findByText("Đã cộng 22.500đ vào số dư.");
  });

  it("stays on its step when a call fails, and ignores a short code", async () => {
    const { fake } = await toCodeStep({
      activate_phone_verify: () => Promise.reject({ kind: "badRequest", message: "Mã không đúng" }),
    });
    fireEvent.submit(screen.getByLabelText("Mã OTP").closest("form")!);
    expect(fake.commands()).not.toContain("activate_phone_verify");
    fireEvent.change(screen.getByLabelText("Mã OTP"), { target: { value: "654321" } });
    await screen.findByText("Mã không đúng");
    await waitFor(() => expect(screen.getByLabelText("Mã OTP")).toBeEnabled());
    expect(screen.queryByText("Kích hoạt thành công")).toBeNull();
    expect(screen.getByText(/Gửi lại mã sau \d+s/)).toBeInTheDocument();
  });
});
