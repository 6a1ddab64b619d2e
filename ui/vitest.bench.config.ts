import { fileURLToPath, URL } from "node:url";
import { defineConfig } from "vitest/config";

// Figures of the built page in Debian's chromium; run by `npm run bench`, never by CI.
export default defineConfig({
  resolve: {
    alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) },
  },
  test: {
    environment: "node",
    include: ["bench/**/*.bench.ts"],
    fileParallelism: false,
    testTimeout: 900_000,
    hookTimeout: 60_000,
  },
});
