// What the window says of each room, from the backend's one record per room: which rooms record,
// which wait for their live, which cannot record and why, and when the backend tries again.
import type { JsonObject } from "../bridge/status";
import { CAN_RECORD, CANNOT_RECORD, RETRIED, roomName, roomReports, type RoomReport, type RoomState } from "./snapshot";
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
  monitor_starting: "监控正在启动",
  stopping: "正在结束录制",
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

/**
 * When a failing room is tried again: at its time of day while that is still to come (unless
 * the backend's reason already names it), else now; nothing for a room that is not retried.
 */
function retryWords(room: RoomReport, now: Date): string {
  if (!RETRIED.has(room.state)) return "";
  const at = beijingClock(room.retry_at, now);
  if (!at || new Date(room.retry_at).getTime() <= now.getTime()) return "，正在重试";
  return room.reason.includes(at) ? "" : `，将于 ${at} 自动重试`;
}

/** "{room}无法录制：{why}", with when it is tried again. */
export function blockedRoomLine(room: RoomReport, now: Date = new Date()): string {
  return `${roomName(room)}无法录制：${room.reason || OBSTACLES[room.state] || OBSTACLES.unknown}${retryWords(room, now)}`;
}

function toneOf(state: RoomState): RoomTone {
  if (state === "recording") return "recording";
  if (CAN_RECORD.has(state) || state === "not_monitored") return "waiting";
  return CANNOT_RECORD.has(state) ? "blocked" : "changing";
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
    .filter((room) => room.state !== "paused" && !(paused && CANNOT_RECORD.has(room.state)))
    .map((room) => ({
      key: `${room.room_id}|${room.anchor_name}`,
      text: CANNOT_RECORD.has(room.state) ? blockedRoomLine(room, now) : `${roomName(room)}${STATE_WORDS[room.state]}`,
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
