import { availableParallelism } from "node:os";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// On a machine busy with other work, every test file's fork starting at once waits its turn for
// the processor: Vitest gives a fork 60 s to answer its start and then drops the file with an
// error of its own, and a test 5 s before it fails. Half the cores (at most four) keep the
// forks few enough to start in time; the time limits catch a test that hangs, not a slow one.
// Forks, not threads: tests set the time zone, which is the process's own.
const workers = Math.max(1, Math.min(4, Math.floor(availableParallelism() / 2)));

export default defineConfig({
  plugins: [react()],
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/testing/setup.ts"],
    restoreMocks: true,
    unstubEnvs: true,
    pool: "forks",
    maxWorkers: workers,
    testTimeout: 60_000,
    hookTimeout: 60_000,
    teardownTimeout: 60_000,
  },
});
