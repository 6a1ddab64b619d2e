import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setSystemDark } from "@/test/media";
import {
  readFavoriteKeys,
  readIpProvinces,
  readKeysView,
  readStored,
  writeFavoriteKeys,
  writeIpProvince,
  writeKeysView,
  writeStored,
} from "./storage";
import { applyTheme, readTheme, useThemeMode } from "./theme";
import { useFavoriteKeys, useIpProvinces } from "./useStored";

/** Makes every storage access throw, as a profile without storage does. */
function breakStorage() {
  const denied = () => {
    throw new DOMException("denied", "SecurityError");
  };
  vi.spyOn(Storage.prototype, "getItem").mockImplementation(denied);
  vi.spyOn(Storage.prototype, "setItem").mockImplementation(denied);
}

const isDark = () => document.documentElement.classList.contains("dark");

describe("stored preferences", () => {
  it.each([
    ["[3, 1, 2]", [3, 1, 2]],
    ['[1, "2", null, 3.5, {"id": 4}, true]', [1, 3.5]],
    ["{}", []],
    ['"1,2"', []],
    ["[1, 2", []],
    ["", []],
  ])("favourites %j read as %j", (stored, ids) => {
    localStorage.setItem("qm-favorite-keys", stored);
    expect(readFavoriteKeys()).toEqual(ids);
  });

  it.each([
    ['{"5": 79, "6": 1}', { 5: 79, 6: 1 }],
    ['{"5": "79", "6": null, "x": 3, "7": 2}', { 7: 2 }],
    ["[79]", {}],
    ["null", {}],
    ["not json", {}],
  ])("provinces %j read as %j", (stored, provinces) => {
    localStorage.setItem("qm-ip-province", stored);
    expect(readIpProvinces()).toEqual(provinces);
  });

  it.each([
    ["all", "all"],
    ["active", "active"],
    ["ALL", "active"],
    ["", "active"],
  ])("keys view %j reads as %s", (stored, view) => {
    localStorage.setItem("qm-keys-view", stored);
    expect(readKeysView()).toBe(view);
  });

  it("writes round-trip and fire their window events", () => {
    const fired: string[] = [];
    const record = (event: Event) => fired.push(event.type);
    window.addEventListener("qm-favorites", record);
    window.addEventListener("qm-ip-province", record);
    writeFavoriteKeys([4, 2]);
    writeIpProvince(4, 79);
    writeIpProvince(2, 1);
    writeIpProvince(4, null);
    writeKeysView("all");
    window.removeEventListener("qm-favorites", record);
    window.removeEventListener("qm-ip-province", record);
    expect(readFavoriteKeys()).toEqual([4, 2]);
    expect(readIpProvinces()).toEqual({ 2: 1 });
    expect(readKeysView()).toBe("all");
    expect(fired).toEqual(["qm-favorites", "qm-ip-province", "qm-ip-province", "qm-ip-province"]);
  });

  it("a throwing storage reads defaults and skips writes", () => {
    breakStorage();
    expect(() => writeStored("qm-theme", "light")).not.toThrow();
    expect(() => writeFavoriteKeys([1])).not.toThrow();
    expect(() => writeIpProvince(1, 2)).not.toThrow();
    expect(readStored("qm-theme")).toBeNull();
    expect(readTheme()).toBe("dark");
    expect(readFavoriteKeys()).toEqual([]);
    expect(readIpProvinces()).toEqual({});
    expect(readKeysView()).toBe("active");
  });

  it("hooks follow writes made elsewhere", () => {
    function Probe() {
      const favourites = useFavoriteKeys();
      const provinces = useIpProvinces();
      return (
        <p>
          {favourites.join(",")}|{JSON.stringify(provinces)}
        </p>
      );
    }
    render(<Probe />);
    expect(screen.getByText("|{}")).toBeInTheDocument();
    act(() => {
      writeFavoriteKeys([9, 8]);
      writeIpProvince(9, 79);
    });
    expect(screen.getByText('9,8|{"9":79}')).toBeInTheDocument();
  });
});

describe("theme", () => {
  afterEach(() => setSystemDark(true));

  it.each([
    ["dark", "dark"],
    ["light", "light"],
    ["system", "system"],
    ["blue", "dark"],
    [null, "dark"],
  ])("readTheme of %j is %s", (stored, theme) => {
    if (stored !== null) localStorage.setItem("qm-theme", stored);
    expect(readTheme()).toBe(theme);
  });

  it.each([
    // theme, system prefers dark, address, page dark
    ["dark", false, "", true],
    ["light", true, "", false],
    ["system", true, "", true],
    ["system", false, "", false],
    ["dark", true, "?theme=light", false],
    ["light", false, "?theme=dark", true],
    ["light", false, "?theme=blue", false],
    ["system", false, "?screen=keys&theme=dark", true],
  ] as const)("applyTheme(%s), system dark %s, address %j: dark %s", (theme, systemDark, search, dark) => {
    setSystemDark(systemDark);
    window.history.replaceState(null, "", `/${search}`);
    applyTheme(theme);
    expect(isDark()).toBe(dark);
    // The given choice is stored, never the forced mode.
    expect(localStorage.getItem("qm-theme")).toBe(theme);
  });

  it("applyTheme defaults to dark and still paints with storage unavailable", () => {
    document.documentElement.classList.add("dark");
    applyTheme("light");
    breakStorage();
    applyTheme();
    expect(isDark()).toBe(true);
  });

  it("without storage the last applied choice still stands for a colour-scheme change", () => {
    breakStorage();
    setSystemDark(false);
    applyTheme("system");
    expect(readTheme()).toBe("system");
    expect(isDark()).toBe(false);
    vi.restoreAllMocks();
    applyTheme("light");
    expect(readTheme()).toBe("light");
  });

  it("a choice storage refused to write wins over the older stored one", () => {
    applyTheme("light");
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    applyTheme("dark");
    expect(localStorage.getItem("qm-theme")).toBe("light");
    expect(readTheme()).toBe("dark");
    vi.restoreAllMocks();
    applyTheme("system");
    expect(readTheme()).toBe("system");
  });

  it("useThemeMode follows the root class on every theme event", () => {
    function Probe() {
      return <p>mode:{useThemeMode()}</p>;
    }
    render(<Probe />);
    expect(screen.getByText("mode:light")).toBeInTheDocument();
    act(() => applyTheme("dark"));
    expect(screen.getByText("mode:dark")).toBeInTheDocument();
    act(() => applyTheme("light"));
    expect(screen.getByText("mode:light")).toBeInTheDocument();
  });
});
