import { defineConfig } from "vitest/config";

// The set-up's own scripts: the Makefile's and the page's build, each run on copies in a
// temporary folder of its own.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/scripts/**/*.test.ts"],
    // Limits that only catch a hang: a build of the page beside a busy C++ build or the browser
    // tests takes minutes, and one test builds three times.
    testTimeout: 1200000,
    hookTimeout: 1200000,
  },
});
