import { fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { OtpInput } from "./OtpInput";

function Harness({ onComplete, initial = "" }: { onComplete: (value: string) => void; initial?: string }) {
  const [value, setValue] = useState(initial);
  return <OtpInput value={value} onChange={setValue} onComplete={onComplete} />;
}

const field = () => screen.getByLabelText("Mã OTP") as HTMLInputElement;

describe("OtpInput", () => {
  it("has focus at once and no length limit of its own", () => {
    render(<Harness onComplete={() => {}} />);
    expect(field()).toHaveFocus();
    expect(field()).not.toHaveAttribute("maxlength");
    expect(field()).toHaveAttribute("inputmode", "numeric");
    expect(field()).toHaveAttribute("autocomplete", "one-time-code");
  });

  it.each([
    ["paste with spaces", "123 456", "123456", 1],
    ["letters dropped", "1a2b3", "123", 0],
    ["cut to six", "12345678", "123456", 1],
    ["dashes and text", "Mã: 12-34-56", "123456", 1],
  ])("%s", (_name, typed, kept, completions) => {
    const onComplete = vi.fn();
    render(<Harness onComplete={onComplete} />);
    fireEvent.change(field(), { target: { value: typed } });
    expect(field().value).toBe(kept);
    expect(onComplete).toHaveBeenCalledTimes(completions);
    if (completions) expect(onComplete).toHaveBeenCalledWith("123456");
  });

  it("completes once while typing, and a seventh digit changes nothing", async () => {
    const onComplete = vi.fn();
    render(<Harness onComplete={onComplete} />);
    await userEvent.type(field(), "1234567");
    expect(field().value).toBe("123456");
    expect(onComplete).toHaveBeenCalledTimes(1);
    // A deleted digit typed again is a new complete code.
    await userEvent.type(field(), "{Backspace}9");
    expect(onComplete).toHaveBeenLastCalledWith("123459");
    expect(onComplete).toHaveBeenCalledTimes(2);
  });

  it("shows each digit in its own cell", () => {
    render(<Harness onComplete={() => {}} initial="42" />);
    const cells = document.querySelectorAll('[data-slot="otp-input"] [aria-hidden="true"] > div');
    expect([...cells].map((cell) => cell.textContent)).toEqual(["4", "2", "", "", "", ""]);
  });
});
