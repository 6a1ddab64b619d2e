import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import type { LocalApiInfo } from "@/lib/types";
import { renderSignedIn } from "@/test/signedIn";
import { LocalApiSettings } from "./LocalApiSettings";

const info = (over: Partial<LocalApiInfo> = {}): LocalApiInfo => ({
  enabled: true,
  running: true,
  port: 21000,
  defaultPort: 21000,
  baseUrl: "http://127.0.0.1:21000",
  maskedToken: "qml_…abcd",
  allowPurchase: false,
  error: null,
  suggestedPort: null,
  ...over,
});

const refusal = "Cổng 20500 đang bị ứng dụng khác dùng. Hãy chọn cổng khác, ví dụ 19000.";
const running = "Đang chạy, chỉ máy này gọi được.";
const off = "Đang tắt.";

// The whole row: its label and description, and the address beside them.
const addressRow = () => screen.getByText("Địa chỉ").parentElement!.parentElement!;

describe("the address row after a refused port", () => {
  // The native side keeps the API as it was and names the refused port and a free one: the row
  // says what the API is doing, with the refusal beside it; the suggested port clears it.
  it.each([
    {
      name: "a port change while running",
      before: info(),
      refused: info({ error: refusal, suggestedPort: 19000 }),
      ask: async () => {
        const field = screen.getByRole("textbox", { name: "Cổng API" });
        await userEvent.clear(field);
        await userEvent.type(field, "20500");
        await userEvent.click(screen.getByRole("button", { name: "Lưu" }));
      },
      status: running,
      baseUrl: "http://127.0.0.1:21000",
      suggestionPatch: { port: 19000 },
    },
    {
      name: "a switch-on while off",
      before: info({ enabled: false, running: false }),
      refused: info({ enabled: false, running: false, error: refusal, suggestedPort: 19000 }),
      ask: async () => {
        await userEvent.click(screen.getByRole("switch", { name: "Bật API nội bộ" }));
      },
      status: off,
      baseUrl: "http://127.0.0.1:21000",
      suggestionPatch: { enabled: true, port: 19000 },
    },
  ])("$name", async ({ before, refused, ask, status, baseUrl, suggestionPatch }) => {
    const moved = info({ port: 19000, baseUrl: "http://127.0.0.1:19000" });
    const replies = [refused, moved];
    const view = await renderSignedIn(<LocalApiSettings portStart={21001} />, {
      handlers: {
        local_api_info: () => before,
        local_api_configure: () => replies.shift(),
      },
    });
    await screen.findByText("Địa chỉ");
    await ask();

    await waitFor(() => expect(within(addressRow()).getByText(refusal)).toBeInTheDocument());
    expect(within(addressRow()).getByText(status)).toBeInTheDocument();
    expect(within(addressRow()).getByText(baseUrl)).toBeInTheDocument();

    await userEvent.click(screen.getByRole("button", { name: "Dùng cổng 19000" }));
    await waitFor(() => expect(within(addressRow()).getByText(running)).toBeInTheDocument());
    expect(within(addressRow()).queryByText(refusal)).toBeNull();
    expect(screen.queryByRole("button", { name: /^Dùng cổng/ })).toBeNull();
    expect(view.fake.calls.filter((c) => c.command === "local_api_configure").at(-1)?.args).toEqual({
      patch: suggestionPatch,
    });
  });
});
