import { fileURLToPath, URL } from "node:url";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

export default defineConfig({
  plugins: [react()],
  resolve: {
    alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["./src/test/setup.ts"],
    restoreMocks: true,
    // Limits that only catch a hang: beside other test programs a render can take seconds, and
    // on a machine loaded several times over, a test of well under a second took 30.
    testTimeout: 120000,
    hookTimeout: 120000,
    // CTest runs this beside the other suites; a fork per core on top of them starved the forks
    // so long that some never answered their start.
    maxWorkers: 4,
  },
});
