import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import { quantityOf, QuantityStepper } from "./QuantityStepper";

describe("quantity rule", () => {
  it.each([
    ["250", 100],
    ["", 1],
    ["0", 1],
    ["00", 1],
    ["7", 7],
    ["1a2", 12],
    ["100", 100],
    ["99999999999", 100],
  ])("%j → %i", (text, value) => {
    expect(quantityOf(text)).toBe(value);
  });
});

function Harness({ initial }: { initial: number }) {
  const [value, setValue] = useState(initial);
  return <QuantityStepper value={value} onChange={setValue} />;
}

describe("QuantityStepper", () => {
  it.each([
    [1, true, false],
    [2, false, false],
    [99, false, false],
    [100, false, true],
  ])("at %i: Giảm disabled %s, Tăng disabled %s", (initial, lower, upper) => {
    render(<Harness initial={initial} />);
    expect(screen.getByRole("button", { name: "Giảm" }).hasAttribute("disabled")).toBe(lower);
    expect(screen.getByRole("button", { name: "Tăng" }).hasAttribute("disabled")).toBe(upper);
  });

  it("a typed 250 becomes 100 and the upper end is disabled", () => {
    render(<Harness initial={2} />);
    fireEvent.change(screen.getByLabelText("Số lượng"), { target: { value: "250" } });
    expect(screen.getByLabelText("Số lượng")).toHaveValue("100");
    expect(screen.getByRole("button", { name: "Tăng" })).toBeDisabled();
    fireEvent.click(screen.getByRole("button", { name: "Giảm" }));
    expect(screen.getByLabelText("Số lượng")).toHaveValue("99");
  });
});
