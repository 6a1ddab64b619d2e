import { act, render, renderHook } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { UpdateInfo } from "@/lib/types";
import { deferred, installFakeBridge } from "@/test/fakeBridge";
import { UpdateProvider, useUpdate, type Update } from "./UpdateProvider";

const A: UpdateInfo = { version: "0.3.0", currentVersion: "0.2.0", notes: null, date: null };

function Probe({ seen }: { seen: Update[] }) {
  seen.push(useUpdate());
  return null;
}

describe("UpdateProvider", () => {
  it("useUpdate fails outside the provider", () => {
    expect(() => renderHook(() => useUpdate())).toThrow("useUpdate outside UpdateProvider");
  });

  it("drops an update_pending answer that arrives after it ended", async () => {
    const pending = deferred<UpdateInfo | null>();
    installFakeBridge({ update_pending: () => pending.promise });
    const seen: Update[] = [];
    const view = render(
      <UpdateProvider>
        <Probe seen={seen} />
      </UpdateProvider>,
    );
    view.unmount();
    await act(async () => pending.resolve(A));
    expect(seen.every((update) => update.state.phase === "idle")).toBe(true);
  });

  it("check reports the found release, clears what was put off, and passes failures on", async () => {
    const fake = installFakeBridge({ update_pending: () => A, update_check: () => ({ ...A, version: "0.4.0" }) });
    const seen: Update[] = [];
    render(
      <UpdateProvider>
        <Probe seen={seen} />
      </UpdateProvider>,
    );
    const latest = () => seen[seen.length - 1];
    await act(async () => {});
    expect(latest().state.phase).toBe("available");
    act(() => latest().later());
    expect(latest().dismissed).toBe("0.3.0");
    await act(async () => expect(await latest().check()).toMatchObject({ version: "0.4.0" }));
    expect(latest().dismissed).toBeNull();
    expect(latest().checking).toBe(false);

    fake.handlers.update_check = () => null;
    await act(async () => expect(await latest().check()).toBeNull());
    expect(latest().state.phase).toBe("idle");

    fake.handlers.update_check = () => Promise.reject({ kind: "network", message: "Không kết nối được" });
    await act(async () => {
      await expect(latest().check()).rejects.toMatchObject({ message: "Không kết nối được" });
    });
    expect(latest().checking).toBe(false);
  });
});
