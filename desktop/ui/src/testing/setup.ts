import { afterEach } from "vitest";

// Pure-logic tests run in plain Node (`// @vitest-environment node`) and skip the DOM helpers.
if (typeof window !== "undefined") {
  await import("@testing-library/jest-dom/vitest");
  const { cleanup } = await import("@testing-library/react");
  afterEach(() => {
    cleanup();
    window.localStorage.clear();
    delete window.vosketraBridge;
    delete window.__fakeBridge;
  });
}
