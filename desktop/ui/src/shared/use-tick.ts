// A redraw every `intervalMs` while one is given, for figures that follow the clock between two
// polls; no timer runs without one.
import { useEffect, useState } from "react";

export function useTick(intervalMs: number | null): void {
  const [, setTicks] = useState(0);
  useEffect(() => {
    if (intervalMs === null) return undefined;
    const timer = window.setInterval(() => setTicks((ticks) => ticks + 1), intervalMs);
    return () => window.clearInterval(timer);
  }, [intervalMs]);
}
