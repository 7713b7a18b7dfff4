// What the window says of each room, from the backend's one record per room: which rooms record,
// which wait for their live, which cannot record and why, and when the backend tries again.
import type { JsonObject } from "../bridge/status";
import { CAN_RECORD, CANNOT_RECORD, RETRIED, roomName, roomReports, roomUnknown, type RoomReport, type RoomState } from "./snapshot";
import { beijingClock } from "./time";

/** How a line is drawn: recording, waiting for the live, on its way, or held back. */
export type RoomTone = "recording" | "waiting" | "changing" | "blocked";

export interface RoomLine {
  key: string;
  text: string;
  tone: RoomTone;
}

const STATE_WORDS: Partial<Record<RoomState, string>> = {
  recording: "正在录制",
  offline: "未开播，开播后自动录制",
  watching: "正在检测是否开播",
  recording_starting: "正在启动录制",
  monitor_starting: "监控正在启动",
  // Written whenever a monitor stops, whether or not its room was recording.
  stopping: "正在停止监控",
  stopped: "监控已结束",
  not_monitored: "未在监控",
};

// Said when the backend gives no reason of its own.
const OBSTACLES: Partial<Record<RoomState, string>> = {
  monitor_failing: "监控进程反复异常退出",
  recording_failing: "录制反复失败",
  source_failing: "直播源暂时无法验证",
  lock_held: "直播间被其他程序占用",
  lock_unusable: "直播间的锁文件无法使用",
  low_disk: "磁盘空间不足，录制已暂缓",
  unknown: "后台暂未报告这个直播间的状态",
};

// The backend's own words on its next try: "系统将于HH:MM:SS自动重试，在此之前不会录制" in the
// machine's clock, "正在重试" once that time has come, "正在重新启动监控…" while its monitor restarts.
const BACKEND_RETRY_AT = /系统将于\s*\d{1,2}:\d{2}(?::\d{2})?\s*自动重试(，在此之前不会录制)?/;
const BACKEND_RETRY_NOW = /正在重试|正在重新启动监控/;

/**
 * The reason with the room's next try said once, in Beijing time: the backend's clause is given
 * the Beijing clock of `retry_at` (or says the try is under way once that has passed); a reason
 * that says nothing of it gets the page's own words. Nothing for a room that is not retried.
 */
function retryWords(room: RoomReport, now: Date): string {
  const reason = room.reason;
  if (!RETRIED.has(room.state)) return reason;
  const at = beijingClock(room.retry_at, now);
  const coming = at !== "" && new Date(room.retry_at).getTime() > now.getTime();
  const said = BACKEND_RETRY_AT.exec(reason);
  if (said) return reason.replace(said[0], coming ? `系统将于${at}自动重试${said[1] ?? ""}` : "正在重试");
  if (BACKEND_RETRY_NOW.test(reason)) return reason;
  const words = coming ? `将于 ${at} 自动重试` : "正在重试";
  return reason ? `${reason}，${words}` : words;
}

/** "{room}无法录制：{why}", with when it is tried again. */
export function blockedRoomLine(room: RoomReport, now: Date = new Date()): string {
  const reason = room.reason || OBSTACLES[room.state] || OBSTACLES.unknown || "";
  return `${roomName(room)}无法录制：${retryWords({ ...room, reason }, now)}`;
}

/**
 * A room not known is not called unable to record (a frozen monitor's FFmpeg may record on): its
 * line gives the backend's reason, which says what is not known and why.
 */
function lineText(room: RoomReport, now: Date): string {
  if (CANNOT_RECORD.has(room.state)) return blockedRoomLine(room, now);
  if (roomUnknown(room.state)) return `${roomName(room)}：${room.reason || OBSTACLES.unknown}`;
  return `${roomName(room)}${STATE_WORDS[room.state]}`;
}

function toneOf(state: RoomState): RoomTone {
  if (state === "recording") return "recording";
  // Its live is found and its recorder runs; it records from the first bytes on disk.
  if (state === "recording_starting") return "changing";
  if (CAN_RECORD.has(state) || state === "not_monitored") return "waiting";
  return CANNOT_RECORD.has(state) || roomUnknown(state) ? "blocked" : "changing";
}

/**
 * One line per enabled room, null from a backend that reports no rooms. While monitoring is
 * paused only the rooms still ending (or starting) are named: the headline says the rest.
 */
export function roomLines(snapshot: JsonObject, now: Date = new Date()): RoomLine[] | null {
  const rooms = roomReports(snapshot);
  if (!rooms) return null;
  const service = snapshot.service as JsonObject | undefined;
  const paused = service?.paused === true;
  return rooms
    .filter((room) => room.state !== "paused" && !(paused && (CANNOT_RECORD.has(room.state) || roomUnknown(room.state))))
    .map((room) => ({
      key: `${room.room_id}|${room.anchor_name}`,
      text: lineText(room, now),
      tone: toneOf(room.state),
    }));
}

/**
 * A start the backend took while no room can record (every one held, failing or unusable): the
 * seller reads the rooms' obstacles, not that monitoring started. Null for any other answer.
 */
export function startObstacle(reply: unknown, now: Date = new Date()): string | null {
  const rooms = typeof reply === "object" && reply !== null ? roomReports(reply as JsonObject) : null;
  if (!rooms || rooms.length === 0 || !rooms.every((room) => CANNOT_RECORD.has(room.state))) return null;
  return `没有可以录制的直播间。${rooms.map((room) => blockedRoomLine(room, now)).join("；")}`;
}
