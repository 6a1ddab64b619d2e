import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "./ui/dialog";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "./ui/dropdown-menu";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "./ui/select";
import { Tooltip, TooltipProvider } from "./ui/tooltip";

beforeAll(() => {
  // jsdom lacks these; the floating primitives call them.
  Element.prototype.hasPointerCapture ??= () => false;
  Element.prototype.releasePointerCapture ??= () => {};
  Element.prototype.scrollIntoView ??= () => {};
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  };
});

describe("DropdownMenu", () => {
  it("runs the chosen item and skips a disabled one", async () => {
    const onCopy = vi.fn();
    const onDelete = vi.fn();
    render(
      <DropdownMenu>
        <DropdownMenuTrigger>Thao tác</DropdownMenuTrigger>
        <DropdownMenuContent>
          <DropdownMenuLabel>Key</DropdownMenuLabel>
          <DropdownMenuItem onSelect={onCopy}>Copy key</DropdownMenuItem>
          <DropdownMenuSeparator />
          <DropdownMenuItem disabled onSelect={onDelete}>
            Xoá
          </DropdownMenuItem>
        </DropdownMenuContent>
      </DropdownMenu>,
    );
    await userEvent.click(screen.getByRole("button", { name: "Thao tác" }));
    expect(screen.getByRole("menu")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("menuitem", { name: "Xoá" }));
    expect(onDelete).not.toHaveBeenCalled();
    await userEvent.click(screen.getByRole("menuitem", { name: "Copy key" }));
    expect(onCopy).toHaveBeenCalledOnce();
    expect(screen.queryByRole("menu")).toBeNull();
  });
});

describe("Select", () => {
  it("shows the placeholder, reports the choice and marks the chosen item", async () => {
    const onValueChange = vi.fn();
    const first = render(
      <Select onValueChange={onValueChange}>
        <SelectTrigger aria-label="Tỉnh">
          <SelectValue placeholder="Ngẫu nhiên" />
        </SelectTrigger>
        <SelectContent>
          <SelectItem value="1">Hà Nội</SelectItem>
          <SelectItem value="79">Hồ Chí Minh</SelectItem>
        </SelectContent>
      </Select>,
    );
    expect(screen.getByRole("combobox", { name: "Tỉnh" })).toHaveTextContent("Ngẫu nhiên");
    await userEvent.click(screen.getByRole("combobox", { name: "Tỉnh" }));
    await userEvent.click(screen.getByRole("option", { name: "Hồ Chí Minh" }));
    expect(onValueChange).toHaveBeenCalledWith("79");

    first.unmount();
    render(
      <Select value="79" open>
        <SelectTrigger aria-label="Tỉnh">
          <SelectValue placeholder="Ngẫu nhiên" />
        </SelectTrigger>
        <SelectContent>
          <SelectItem value="1">Hà Nội</SelectItem>
          <SelectItem value="79">Hồ Chí Minh</SelectItem>
        </SelectContent>
      </Select>,
    );
    const chosen = screen.getByRole("option", { name: "Hồ Chí Minh" });
    expect(chosen).toHaveAttribute("data-state", "checked");
    expect(chosen.querySelector(".lucide-check")).not.toBeNull();
    expect(screen.getByRole("option", { name: "Hà Nội" }).querySelector(".lucide-check")).toBeNull();
  });
});

describe("Tooltip", () => {
  it("shows its content after hovering the trigger", async () => {
    render(
      <TooltipProvider>
        <Tooltip content="Đổi IP ngay">
          <button type="button">Đổi IP</button>
        </Tooltip>
      </TooltipProvider>,
    );
    expect(screen.queryByRole("tooltip")).toBeNull();
    await userEvent.hover(screen.getByRole("button", { name: "Đổi IP" }));
    expect(await screen.findByRole("tooltip")).toHaveTextContent("Đổi IP ngay");
  });

  // A dialog opened from a button hands focus back to it when it closes.
  it.each([
    ["with the mouse: no hint stays behind", async () => userEvent.click(screen.getByRole("button", { name: "Hủy" })), false],
    ["with Escape: the hint shows", async () => userEvent.keyboard("{Escape}"), true],
  ])("a dialog closed %s", async (_name, close, hinted) => {
    function Opener() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <Tooltip content="Thêm">
            <button type="button" aria-label="Thêm" onClick={() => setOpen(true)} />
          </Tooltip>
          <Dialog open={open} onOpenChange={setOpen}>
            <DialogContent>
              <DialogTitle>Gia hạn</DialogTitle>
              <DialogDescription>Thời gian cộng thêm.</DialogDescription>
              <button type="button" onClick={() => setOpen(false)}>
                Hủy
              </button>
            </DialogContent>
          </Dialog>
        </>
      );
    }
    render(
      <TooltipProvider>
        <Opener />
      </TooltipProvider>,
    );
    await userEvent.click(screen.getByRole("button", { name: "Thêm" }));
    await screen.findByRole("dialog");
    await close();
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await waitFor(() => expect(screen.getByRole("button", { name: "Thêm" })).toHaveFocus());
    if (hinted) expect(await screen.findByRole("tooltip")).toHaveTextContent("Thêm");
    else expect(screen.queryByRole("tooltip")).toBeNull();
  });
});
