import { fileURLToPath, URL } from "node:url";
import { defineConfig } from "vitest/config";

// Drives the built page in Debian's chromium; one browser, files run one after another.
export default defineConfig({
  // The tests take class lists from the kit to dress elements of the built page.
  resolve: {
    alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) },
  },
  test: {
    environment: "node",
    include: ["tests/browser/**/*.test.ts"],
    fileParallelism: false,
    testTimeout: 30000,
    hookTimeout: 60000,
  },
});
