import { defineConfig } from "vitest/config";

// Drives the built page in Debian's chromium; one browser, files run one after another.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/browser/**/*.test.ts"],
    fileParallelism: false,
    testTimeout: 30000,
    hookTimeout: 60000,
  },
});
