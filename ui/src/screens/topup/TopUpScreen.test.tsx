import { act, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { renderSignedIn } from "@/test/signedIn";
import { useStore } from "@/store/store";
import { TopUpScreen } from "./TopUpScreen";

// The screen as the frame shows it: created afresh for every visit, with its parameters.
function Shown() {
  const { screen: current, params } = useStore();
  return current === "topup" ? <TopUpScreen key={JSON.stringify(params)} /> : null;
}

const bank = { bankName: "MB", bankShortName: "MB", accountNumber: "0123", accountHolder: "A", isMaintenance: false };

describe("topupAmount from another screen", () => {
  it.each([
    [5000, "", true],
    [13000, "13.000", false],
    [1234, "1.234", false],
  ])("%i arrives as a pressed preset %s", async (amount, fieldText, asPreset) => {
    const view = await renderSignedIn(<Shown />, {
      handlers: { get_bank_info: () => bank, get_deposits: () => ({ data: [], meta: null }) },
    });
    act(() => view.store().navigate("topup", { topupAmount: amount }));
    const field = await screen.findByLabelText("Số tiền khác");
    expect(field).toHaveValue(fieldText);
    expect(screen.getByRole("button", { name: "5.000đ" })).toHaveAttribute("aria-pressed", String(asPreset));
    // Below the minimum nothing is chosen: the QR box asks for an amount.
    await waitFor(() =>
      expect(screen.queryByText("Chọn số tiền", { exact: true }) === null).toBe(amount >= 5000),
    );
  });
});
