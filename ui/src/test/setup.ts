import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach, beforeEach } from "vitest";
import { setSystemDark } from "./media";

beforeEach(() => {
  setSystemDark(true);
});

afterEach(() => {
  cleanup();
  delete window.__QM__;
  window.localStorage.clear();
  window.history.replaceState(null, "", "/");
  document.documentElement.className = "";
});
