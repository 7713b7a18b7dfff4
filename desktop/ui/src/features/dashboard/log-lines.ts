// The backend's log lines as the monitor page shows them: the time in Beijing time and the
// message, without the developer's level column or signal names.
import { beijingLogTime } from "../../shared/time";

// "2026-03-01 20:15:07 | INFO | message": local time of this computer, to the second.
const LOG_LINE = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})(?:[.,]\d+)?\s*\|\s*[A-Z]+\s*\|\s?(.*)$/;
const NAMED_SIGNAL = /\s*[：:（(]?\s*\bSIG[A-Z]{2,}\b\s*[）)]?/g;

/** One log line for the seller; a line in another form is shown as it stands. */
export function sellerLogLine(line: string): string {
  const match = LOG_LINE.exec(line);
  if (!match) return line;
  const [, year, month, day, hour, minute, second, message] = match;
  // The backend writes this computer's local time; the page runs on the same computer.
  const instant = new Date(Number(year), Number(month) - 1, Number(day), Number(hour), Number(minute), Number(second));
  const shown = message.replace(NAMED_SIGNAL, "").trim();
  return `${beijingLogTime(instant)} ${shown}`;
}
