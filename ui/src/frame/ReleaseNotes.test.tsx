import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { ReleaseNotes } from "./ReleaseNotes";

describe("ReleaseNotes", () => {
  it("shows a heading and bullets without their marks", () => {
    render(<ReleaseNotes notes={"## Có gì mới\n- Đổi IP nhanh hơn\n\n• Sửa lỗi"} />);
    const items = screen.getAllByRole("listitem");
    expect(items.map((item) => item.textContent)).toEqual(["Có gì mới", "Đổi IP nhanh hơn", "Sửa lỗi"]);
    expect(items[0]).toHaveClass("font-medium");
  });

  it("renders markup in the notes as text, never as elements", () => {
    const { container } = render(<ReleaseNotes notes={'- <img src=x onerror="alert(1)"> <b>đậm</b>'} />);
    expect(container.querySelector("img, b")).toBeNull();
    expect(screen.getByRole("listitem")).toHaveTextContent('<img src=x onerror="alert(1)"> <b>đậm</b>');
  });
});
