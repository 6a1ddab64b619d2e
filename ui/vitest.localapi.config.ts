import { defineConfig } from "vitest/config";

// The local API's document and docs page against the real server (qm-localapi-harness, whose
// path comes in QM_LOCALAPI_HARNESS); files run one after another.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/localapi/**/*.test.ts"],
    fileParallelism: false,
    testTimeout: 60000,
    hookTimeout: 60000,
  },
});
