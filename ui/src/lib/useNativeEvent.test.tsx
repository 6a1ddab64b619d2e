import { act, render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { deferred, installFakeBridge } from "@/test/fakeBridge";
import { useNativeEvent } from "./useNativeEvent";

function Listener({ onEvent }: { onEvent: (payload: unknown) => void }) {
  useNativeEvent("update-progress", onEvent);
  return null;
}

const flush = () => act(async () => new Promise((resolve) => setTimeout(resolve, 0)));

describe("useNativeEvent", () => {
  it("a view remounted before its first subscription resolved hears each event once", async () => {
    const fake = installFakeBridge();
    const gate = deferred<void>();
    fake.listenGate = gate.promise;
    const heard: unknown[] = [];
    const first = render(<Listener onEvent={(p) => heard.push(p)} />);
    first.unmount();
    render(<Listener onEvent={(p) => heard.push(p)} />);
    gate.resolve();
    await flush();
    expect(fake.listenerCount("update-progress")).toBe(1);
    act(() => fake.emit("update-progress", { downloaded: 10, total: null }));
    expect(heard).toEqual([{ downloaded: 10, total: null }]);
  });

  it("uses the latest handler without subscribing again", async () => {
    const fake = installFakeBridge();
    const heard: string[] = [];
    const view = render(<Listener onEvent={() => heard.push("old")} />);
    await flush();
    view.rerender(<Listener onEvent={() => heard.push("new")} />);
    act(() => fake.emit("update-progress", {}));
    expect(heard).toEqual(["new"]);
    expect(fake.listenerCount("update-progress")).toBe(1);
  });
});
