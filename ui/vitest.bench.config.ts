import { fileURLToPath, URL } from "node:url";
import { defineConfig } from "vitest/config";

// Benchmarks of the built page in Debian's chromium; not part of `make test`.
export default defineConfig({
  resolve: {
    alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) },
  },
  test: {
    environment: "node",
    include: ["bench/**/*.bench.ts"],
    fileParallelism: false,
    testTimeout: 600000,
    hookTimeout: 60000,
  },
});
