import { fileURLToPath, URL } from "node:url";
import { defineConfig } from "vitest/config";

// Drives the built page in Debian's chromium; one browser, files run one after another (CTest
// runs the files side by side, one entry each). The limits end hangs: a test takes a few seconds
// on a quiet machine, and many times that beside a busy build.
export default defineConfig({
  // The tests take class lists from the kit to dress elements of the built page.
  resolve: {
    alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) },
  },
  test: {
    environment: "node",
    include: ["tests/browser/**/*.test.ts"],
    fileParallelism: false,
    testTimeout: 150000,
    hookTimeout: 180000,
    expect: { poll: { timeout: 40000 } },
  },
});
