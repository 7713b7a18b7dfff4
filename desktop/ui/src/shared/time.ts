// Every date the user sees or picks is Beijing time (UTC+8, no daylight saving).

const BEIJING_OFFSET_MS = 8 * 3600 * 1000;
const DAY_MS = 24 * 3600 * 1000;

const pad = (value: number) => String(value).padStart(2, "0");

interface BeijingParts {
  year: number;
  month: number;
  day: number;
  hour: number;
  minute: number;
}

function beijingParts(instant: Date): BeijingParts {
  const shifted = new Date(instant.getTime() + BEIJING_OFFSET_MS);
  return {
    year: shifted.getUTCFullYear(),
    month: shifted.getUTCMonth() + 1,
    day: shifted.getUTCDate(),
    hour: shifted.getUTCHours(),
    minute: shifted.getUTCMinutes(),
  };
}

const dayText = (parts: { year: number; month: number; day: number }) =>
  `${String(parts.year).padStart(4, "0")}-${pad(parts.month)}-${pad(parts.day)}`;

/** "—" for nothing, the text unchanged when it is no date, else Beijing "YYYY-MM-DD HH:mm". */
export function formatDateTime(value: string | null | undefined): string {
  if (value === null || value === undefined || value === "") return "—";
  const instant = new Date(value);
  if (Number.isNaN(instant.getTime())) return value;
  const parts = beijingParts(instant);
  return `${dayText(parts)} ${pad(parts.hour)}:${pad(parts.minute)}`;
}

/** An instant as Beijing "MM-DD HH:mm:ss", for log lines. */
export function beijingLogTime(instant: Date): string {
  const shifted = new Date(instant.getTime() + BEIJING_OFFSET_MS);
  return `${pad(shifted.getUTCMonth() + 1)}-${pad(shifted.getUTCDate())} ${pad(shifted.getUTCHours())}:${pad(
    shifted.getUTCMinutes(),
  )}:${pad(shifted.getUTCSeconds())}`;
}

/**
 * A coming moment as a time of day in Beijing, "HH:mm:ss", with "MM-DD " before it when it falls
 * on another day than `now`; "" for a text that is no date.
 */
export function beijingClock(value: string, now: Date = new Date()): string {
  const instant = new Date(value);
  if (value === "" || Number.isNaN(instant.getTime())) return "";
  const shown = beijingLogTime(instant);
  return beijingToday(instant) === beijingToday(now) ? shown.slice(6) : shown;
}

/** The Beijing calendar day of an instant, "YYYY-MM-DD". */
export function beijingToday(now: Date = new Date()): string {
  return dayText(beijingParts(now));
}

/** The instant of 00:00 Beijing time on a day written "YYYY-MM-DD". */
export function beijingDayStart(day: string): string {
  return `${day}T00:00:00+08:00`;
}

function shiftDay(day: string, days: number): string {
  const start = new Date(beijingDayStart(day)).getTime() + days * DAY_MS;
  return beijingToday(new Date(start));
}

const utcInstant = (day: string) => new Date(beijingDayStart(day)).toISOString();

export interface DateRange {
  startAt: string;
  endAt: string;
  label: string;
}

/** A preset range of Beijing days: start included, end excluded, both as UTC instants. */
export function dateRangePreset(
  preset: string,
  firstDay?: string,
  lastDay?: string,
  now: Date = new Date(),
): DateRange {
  const today = beijingToday(now);
  const tomorrow = shiftDay(today, 1);
  const span = (first: string) => ({ startAt: utcInstant(first), endAt: utcInstant(tomorrow), label: `${first} 至 ${today}` });
  switch (preset) {
    case "today":
      return { startAt: utcInstant(today), endAt: utcInstant(tomorrow), label: `${today}（北京时间）` };
    case "month": {
      const { year, month } = beijingParts(now);
      const next = month === 12 ? { year: year + 1, month: 1 } : { year, month: month + 1 };
      return {
        startAt: utcInstant(dayText({ year, month, day: 1 })),
        endAt: utcInstant(dayText({ ...next, day: 1 })),
        label: `${year}-${pad(month)}（北京时间）`,
      };
    }
    case "3days":
      return span(shiftDay(today, -2));
    case "7days":
      return span(shiftDay(today, -6));
    case "30days":
      return span(shiftDay(today, -29));
    default: {
      const first = firstDay || today;
      const last = lastDay || first;
      return {
        startAt: utcInstant(first),
        endAt: utcInstant(shiftDay(last, 1)),
        label: first === last ? `${first}（北京时间）` : `${first} 至 ${last}`,
      };
    }
  }
}

const SESSION_ID_START = /^(\d{4})-(\d{2})-(\d{2})_(\d{2})-(\d{2})(?:-\d{2})?/;

/** When a session started: its started_at, else the start its id names, else the id itself. */
export function sessionStart(session: { started_at?: string | null; session_id?: string | null }): string {
  if (session.started_at) return formatDateTime(session.started_at);
  const id = session.session_id ?? "";
  const match = SESSION_ID_START.exec(id);
  if (!match) return id;
  const [, year, month, day, hour, minute] = match;
  // The recorder names a session by this computer's local time; the page runs on the same computer.
  const local = new Date(Number(year), Number(month) - 1, Number(day), Number(hour), Number(minute));
  return formatDateTime(local.toISOString());
}

/** Whole seconds a recording has run at `now`; null when its start is unknown. */
export function recordingSeconds(startedAt: string | null | undefined, now: Date = new Date()): number | null {
  const start = startedAt ? new Date(startedAt).getTime() : Number.NaN;
  return Number.isNaN(start) ? null : Math.max(0, Math.floor((now.getTime() - start) / 1000));
}

/** How long a recording has run: "正在录制" without a start, else hours and minutes, or seconds under a minute. */
export function recordingLength(startedAt: string | null | undefined, now: Date = new Date()): string {
  const seconds = recordingSeconds(startedAt, now);
  if (seconds === null) return "正在录制";
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  if (hours >= 1) return `${hours}小时${minutes}分钟`;
  // A recording a few seconds old is not yet a minute long: say what it is.
  if (minutes === 0) return `${seconds}秒`;
  return `${minutes}分钟`;
}
