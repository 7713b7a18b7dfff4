// A test-driver script (the body of an async function run in the page through
// VOSKETRA_TEST_DRIVER_DIR): counts the page's calls through the bridge for `seconds` while
// nobody touches the window, and reports the page's paint timings. Returns
// {first_paint_ms, first_contentful_paint_ms, seconds, calls, per_minute, by_command}.
const seconds = 60;
const paint = Object.fromEntries(
  performance.getEntriesByType("paint").map((entry) => [entry.name, Math.round(entry.startTime)]),
);
const bridge = window.vosketraBridge;
// The shell freezes its bridge object, so there is nothing to count through: say so.
if (Object.isFrozen(bridge)) {
  return {
    first_paint_ms: paint["first-paint"] ?? null,
    first_contentful_paint_ms: paint["first-contentful-paint"] ?? null,
    seconds: 0,
    calls: null,
    per_minute: null,
    by_command: {},
    note: "window.vosketraBridge is frozen; count the calls at the local API instead",
  };
}
const original = bridge.invoke;
const byCommand = {};
let calls = 0;
bridge.invoke = (command, args) => {
  const key = args && typeof args.path === "string" ? `${command} ${args.path}` : command;
  byCommand[key] = (byCommand[key] ?? 0) + 1;
  calls += 1;
  return original.call(bridge, command, args);
};
await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
bridge.invoke = original;
return {
  first_paint_ms: paint["first-paint"] ?? null,
  first_contentful_paint_ms: paint["first-contentful-paint"] ?? null,
  seconds,
  calls,
  per_minute: (calls * 60) / seconds,
  by_command: byCommand,
};
