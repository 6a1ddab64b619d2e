import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { copyToClipboard, openExternal, showError } from "@/lib/actions";
import { installFakeBridge } from "@/test/fakeBridge";
import { ErrorState } from "./ErrorState";
import { KeyStateBadge } from "./KeyStateBadge";
import { PortCopyButton } from "./PortCopyButton";
import { Button } from "./ui/button";
import { Checkbox, type CheckedState } from "./ui/checkbox";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "./ui/dialog";
import { SegmentedControl } from "./ui/segmented-control";
import { AppToaster } from "./ui/toaster";

describe("Button", () => {
  it("while loading cannot be clicked and shows the spinner before its label", async () => {
    const onClick = vi.fn();
    render(
      <Button loading onClick={onClick}>
        Kết nối
      </Button>,
    );
    const button = screen.getByRole("button", { name: "Kết nối" });
    expect(button).toBeDisabled();
    expect(button.firstElementChild).toBe(screen.getByTestId("button-spinner"));
    await userEvent.click(button);
    expect(onClick).not.toHaveBeenCalled();
  });

  it("with asChild renders its child, styled, without a spinner", () => {
    render(
      <Button asChild loading size="sm" className="h-12">
        <a href="#guide">Hướng dẫn</a>
      </Button>,
    );
    const link = screen.getByRole("link", { name: "Hướng dẫn" });
    expect(screen.queryByTestId("button-spinner")).toBeNull();
    // The caller's classes win over the size's own.
    expect(link.className).toContain("h-12");
    expect(link.className).not.toContain("h-8");
    expect(link.className).toContain("text-body");
  });

  it("with asChild hands disabled on to its child", async () => {
    const onClick = vi.fn();
    render(
      <Button asChild disabled>
        <button onClick={onClick}>Đóng</button>
      </Button>,
    );
    const button = screen.getByRole("button", { name: "Đóng" });
    expect(button).toBeDisabled();
    await userEvent.click(button);
    expect(onClick).not.toHaveBeenCalled();
  });
});

describe("Checkbox", () => {
  it.each([
    [false, "false", true],
    [true, "true", false],
    ["mixed", "mixed", true],
  ] as const)("%s announces %s and a click reports %s", async (checked, announced, reported) => {
    const onChange = vi.fn();
    const onRow = vi.fn();
    render(
      <div onClick={onRow}>
        <Checkbox checked={checked as CheckedState} onChange={onChange} aria-label="Chọn key" />
      </div>,
    );
    const box = screen.getByRole("checkbox", { name: "Chọn key" });
    expect(box).toHaveAttribute("aria-checked", announced);
    await userEvent.click(box);
    expect(onChange).toHaveBeenCalledWith(reported);
    expect(onRow).not.toHaveBeenCalled();
  });
});

describe("Dialog", () => {
  function Example({ showClose }: { showClose?: boolean }) {
    const [open, setOpen] = useState(true);
    return (
      <Dialog open={open} onOpenChange={setOpen}>
        <DialogContent showClose={showClose}>
          <DialogTitle>Đổi IP</DialogTitle>
          <DialogDescription>Chọn tỉnh</DialogDescription>
        </DialogContent>
      </Dialog>
    );
  }

  it("has a close button that closes it", async () => {
    render(<Example />);
    await userEvent.click(screen.getByRole("button", { name: "Đóng" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("opened with the close button hidden shows no close button", () => {
    render(<Example showClose={false} />);
    const dialog = screen.getByRole("dialog", { name: "Đổi IP" });
    expect(within(dialog).queryByRole("button", { name: "Đóng" })).toBeNull();
  });
});

describe("SegmentedControl", () => {
  it("marks the selected option, points at no missing panel and reports another one", async () => {
    const onChange = vi.fn();
    render(
      <SegmentedControl
        aria-label="Hiển thị"
        value="active"
        onChange={onChange}
        options={[
          { value: "active", label: "Còn hạn" },
          { value: "all", label: "Tất cả" },
        ]}
      />,
    );
    expect(screen.getByRole("tablist", { name: "Hiển thị" })).toBeInTheDocument();
    expect(screen.getByRole("tab", { name: "Còn hạn" })).toHaveAttribute("aria-selected", "true");
    // It only picks a value: no tab may point at a panel that is not there.
    for (const tab of screen.getAllByRole("tab")) {
      const controls = tab.getAttribute("aria-controls");
      if (controls !== null) expect(document.getElementById(controls)).not.toBeNull();
    }
    fireEvent.mouseDown(screen.getByRole("tab", { name: "Tất cả" }), { button: 0 });
    expect(onChange).toHaveBeenCalledWith("all");
  });
});

describe("KeyStateBadge", () => {
  const live = { isActive: true, expiredAt: "2099-01-01T00:00:00Z" };
  it.each([
    ["expired wins over everything", { isActive: false }, { connected: true, systemProxy: true }, "Hết hạn"],
    ["past its expiry", { isActive: true, expiredAt: "2020-01-01T00:00:00Z" }, null, "Hết hạn"],
    ["whole-machine proxy", live, { connected: true, systemProxy: true }, "Toàn máy"],
    ["connected", live, { connected: true, systemProxy: false }, "Đang chạy"],
    ["no status", live, undefined, "Tắt"],
    ["stopped", live, { connected: false, systemProxy: false }, "Tắt"],
  ])("%s: %s", (_name, keyView, status, text) => {
    render(<KeyStateBadge keyView={keyView} status={status} />);
    expect(screen.getByText(text)).toBeInTheDocument();
  });
});

describe("ErrorState", () => {
  it.each([
    [true, "Không có kết nối mạng"],
    [false, "Chưa tải được dữ liệu"],
  ])("offline %s shows %s, the message and a retry", async (offline, title) => {
    const retry = vi.fn();
    render(<ErrorState message="Máy chủ không trả lời" offline={offline} onRetry={retry} />);
    expect(screen.getByText(title)).toBeInTheDocument();
    expect(screen.getByText("Máy chủ không trả lời")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Thử lại" }));
    expect(retry).toHaveBeenCalledOnce();
  });

  it("without a retry action shows no button", () => {
    render(<ErrorState message="x" />);
    expect(screen.queryByRole("button")).toBeNull();
  });
});

describe("PortCopyButton", () => {
  it("without a port shows a dash and cannot be pressed", async () => {
    const fake = installFakeBridge({ copy_text: () => null });
    render(<PortCopyButton keyId={3} port={null} />);
    const button = screen.getByRole("button", { name: "Copy 127.0.0.1:—" });
    expect(button).toBeDisabled();
    expect(button).toHaveTextContent("127.0.0.1:—");
    await userEvent.click(button);
    expect(fake.calls).toEqual([]);
  });

  it("copies through the native side, confirms, and shows the check mark briefly", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const fake = installFakeBridge({ copy_text: () => null });
      render(
        <>
          <PortCopyButton keyId={3} port={20003} />
          <AppToaster />
        </>,
      );
      const button = screen.getByRole("button", { name: "Copy 127.0.0.1:20003" });
      const icon = () => button.querySelector("svg")?.getAttribute("class") ?? "";
      expect(icon()).toContain("lucide-copy");
      await act(async () => button.click());
      expect(fake.calls).toEqual([{ command: "copy_text", args: { kind: "local", keyId: 3 } }]);
      expect(await screen.findByText("Đã copy 127.0.0.1:20003")).toBeInTheDocument();
      expect(icon()).toContain("lucide-check");
      await act(async () => vi.advanceTimersByTime(1400));
      expect(icon()).toContain("lucide-copy");
    } finally {
      vi.useRealTimers();
    }
  });

  it("reports a failed copy with the error's message", async () => {
    installFakeBridge({
      copy_text: () => Promise.reject({ kind: "notConnected", message: "Key chưa có cổng local." }),
    });
    render(
      <>
        <PortCopyButton keyId={3} port={20003} />
        <AppToaster />
      </>,
    );
    await userEvent.click(screen.getByRole("button", { name: "Copy 127.0.0.1:20003" }));
    expect(await screen.findByText("Key chưa có cổng local.")).toBeInTheDocument();
  });
});

describe("shared actions", () => {
  it.each([
    [{ kind: "x", message: "Sai mật khẩu" }, undefined, "Sai mật khẩu"],
    [{ kind: "x", message: "" }, undefined, "Đã có lỗi xảy ra. Vui lòng thử lại."],
    [null, "Không mua được key", "Không mua được key"],
    ["text", undefined, "Đã có lỗi xảy ra. Vui lòng thử lại."],
  ])("showError(%j, %j) shows %s", async (error, fallback, shown) => {
    render(<AppToaster />);
    act(() => showError(error, fallback));
    expect(await screen.findByText(shown)).toBeInTheDocument();
  });

  it.each([
    [true, "Đã copy số tài khoản"],
    [false, "Không copy được, hãy thử lại."],
  ])("copyToClipboard, clipboard works %s: %s", async (works, shown) => {
    const writeText = vi.fn(() => (works ? Promise.resolve() : Promise.reject(new Error("denied"))));
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    render(<AppToaster />);
    await act(() => copyToClipboard("0123456789", "Đã copy số tài khoản"));
    expect(writeText).toHaveBeenCalledWith("0123456789");
    expect(await screen.findByText(shown)).toBeInTheDocument();
  });

  it("openExternal asks the native side and reports a refusal", async () => {
    const fake = installFakeBridge({
      open_external: () => Promise.reject({ kind: "validation", message: "Địa chỉ không được phép" }),
    });
    render(<AppToaster />);
    await act(() => openExternal("https://example.com/huong-dan"));
    expect(fake.calls).toEqual([{ command: "open_external", args: { url: "https://example.com/huong-dan" } }]);
    expect(await screen.findByText("Địa chỉ không được phép")).toBeInTheDocument();
  });
});
