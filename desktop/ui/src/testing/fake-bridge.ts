// Typed access to the stand-in bridge for Vitest; the browser specs drive the same script.
import script from "./fake-bridge-script.js?raw";

export type FakeReply = { ok: unknown } | { error: unknown } | { hold: true };

export interface FakeCall {
  id: number;
  command: string;
  args: Record<string, unknown> | null;
  at: number;
  held: boolean;
  settled: boolean;
}

export interface FakeBridge {
  calls: FakeCall[];
  /** The reply for every later call of "command" or "command path". */
  set(key: string, reply: FakeReply): void;
  /** A reply for the next call only; used before the default. */
  once(key: string, reply: FakeReply): void;
  release(id: number, reply: FakeReply): void;
  held(): FakeCall[];
  count(key: string): number;
  reset(): void;
}

export const FAKE_BRIDGE_SCRIPT: string = script;

declare global {
  interface Window {
    __fakeBridge?: FakeBridge;
  }
}

/** Installs a fresh stand-in bridge on window and returns its control. */
export function installFakeBridge(): FakeBridge {
  new Function(FAKE_BRIDGE_SCRIPT)();
  return window.__fakeBridge!;
}
