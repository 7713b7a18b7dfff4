import { describe, expect, it } from "vitest";
import { recordingSession, snapshot } from "../../testing/fixtures";
import { heldReason, RECORDING_FAILURE, roomsSnapshot, type RoomRow } from "../../testing/fixtures/rooms";
import { monitorsComingBack } from "../../app/cadence";
import { roomLines } from "../../shared/room-lines";
import {
  activity,
  enabledAnchorNames,
  heroHeadline,
  heroPill,
  monitorHeadline,
  monitoringOn,
  litSteps,
  pipelinePill,
  humanDuration,
  pipelineProgress,
  processingAlert,
  sourceCells,
  sourceLeaf,
  taskAction,
  taskFailureReason,
  unconfirmedProductCount,
  pendingClipCount,
  recentSessions,
} from "./model";

describe("dashboard snapshot readings", () => {
  it("names the single anchor when the list is absent", () => {
    const status = snapshot({ anchor: { name: "小店" } });
    delete (status as Record<string, unknown>).anchors;
    expect(enabledAnchorNames(status)).toEqual(["小店"]);
    expect(
      enabledAnchorNames(snapshot({ anchors: [{ name: "甲", enabled: true }, { name: "乙", enabled: false }, { name: "丙", enabled: true }] })),
    ).toEqual(["甲", "丙"]);
  });

  it.each([
    ["transcription", [true, true, false, false, false]],
    ["correction", [true, true, false, false, false]],
    ["analysis", [true, false, true, false, false]],
    ["opening_review", [true, false, false, true, false]],
    ["publishing", [true, false, false, true, false]],
    // Extracting audio and the cover prepares a segment: no clip is being rendered yet.
    ["post_process", [true, false, false, false, false]],
  ])("processing stage %s while recording lights the recording and its own step", (stage, lit) => {
    const status = snapshot({
      recording: { sessions: [recordingSession] },
      processing: { active: true, stage, stage_label: "阶段" },
    });
    expect(litSteps(status, activity(status))).toEqual(lit);
    expect(pipelinePill(status, activity(status))).toBe("直播录制中 · 阶段");
  });

  it.each([
    [{ service: { monitor_running: true } }, "监听中", "系统正在持续监控直播"],
    [{}, "待机", "自动监控已暂停"],
    [{ processing: { active: true, stage_label: "字幕识别" } }, "字幕识别", "自动监控已暂停"],
  ])("pill and headline of %j", (patch, pill, headline) => {
    const status = snapshot(patch);
    expect(pipelinePill(status, activity(status))).toBe(pill);
    expect(heroHeadline(activity(status))).toBe(headline);
  });

  // After the backend came back, monitoring that is not paused is about to run: never "已暂停".
  it.each([
    [{ service: { monitor_running: false } }, true, ["正在恢复自动监控", "自动监控正在恢复", "恢复中", "恢复中", true]],
    [{ service: { monitor_running: true } }, true, ["系统正在持续监控直播", "自动监控正在运行", "监控中", "监听中", true]],
    [{ service: { monitor_running: false } }, false, ["自动监控已暂停", "自动监控已暂停", "已暂停", "待机", false]],
  ] as const)("the words for %j while the monitors start: %s", (patch, starting, [hero, monitor, pill, pipeline, on]) => {
    const status = snapshot(patch);
    const state = activity(status, starting);
    expect([heroHeadline(state), monitorHeadline(state), heroPill(state), pipelinePill(status, state), monitoringOn(state)]).toEqual([
      hero,
      monitor,
      pill,
      pipeline,
      on,
    ]);
  });

  // The pipeline card tells the banner's story too: no old recording, no old stage.
  it.each([
    [{ kind: "lost", dead: true, reason: "无法连接本机生产服务" }, "生产服务连接中断", "未连接", "页面数据未更新，恢复连接后继续显示录制与处理进度"],
    [{ kind: "lost", dead: false, reason: "请求超时，请稍后重试" }, "生产服务状态未更新", "未连接", "页面数据未更新，恢复连接后继续显示录制与处理进度"],
    [{ kind: "restarting" }, "正在重新启动生产服务", "正在重启", "生产后台正在重新启动，恢复后继续显示录制与处理进度"],
    [{ kind: "restarting", requested: true }, "正在重新启动接口服务", "正在重启", "接口服务正在重新启动，恢复后继续显示录制与处理进度"],
    [{ kind: "lost", dead: true, reason: "无法连接本机生产服务", comesBack: true }, "生产服务暂未回应", "未回应", "生产服务暂未回应，恢复后继续显示录制与处理进度"],
    [{ kind: "catching-up" }, "正在读取生产服务状态", "恢复中", "正在读取生产服务状态，录制与处理进度稍后显示"],
  ] as const)("a snapshot that is not current claims no monitoring: %j", (connection, headline, pill, note) => {
    const status = snapshot({ service: { monitor_running: true }, recording: { sessions: [recordingSession] }, processing: { active: true, stage: "analysis", progress: { percent: 40 } } });
    expect(heroHeadline(activity(status), connection)).toBe(headline);
    expect(monitorHeadline(activity(status), connection)).toBe(headline);
    expect(heroPill(activity(status), connection)).toBe(pill);
    expect(pipelinePill(status, activity(status), connection)).toBe(pill);
    expect(pipelineProgress(status, activity(status), new Date(), connection)).toEqual({ kind: "note", text: note });
    expect(litSteps(status, activity(status), connection)).toEqual([false, false, false, false, false]);
  });

  it.each([
    ["a seller's start from a pause", snapshot({ service: { monitor_running: false, paused: false } }), "start", "正在启动", "正在启动监控…"],
    ["a seller's pause", snapshot({ service: { monitor_running: true } }), "stop", "正在暂停", "正在暂停监控…"],
  ] as const)("the pipeline card says what the hero says during %s", (_name, status, change, pill, note) => {
    const state = activity(status, true, change);
    expect(heroHeadline(state)).toBe(note);
    expect(pipelinePill(status, state)).toBe(pill);
    expect(pipelineProgress(status, state)).toEqual({ kind: "note", text: note });
  });

  it("finds the backend's processing alert for the pipeline card", () => {
    const blocked = { key: "processing_unavailable", level: "error", title: "录播处理暂时无法进行", detail: "录制照常进行，但不会生成确认样片和成片。原因：统一处理锁 processing.lock 被无法核验的进程占用" };
    expect(processingAlert(snapshot({ alerts: [{ key: "disk_space", level: "warning", title: "磁盘空间不足", detail: "" }, blocked] }))).toEqual(blocked);
    expect(processingAlert(snapshot({ alerts: [] }))).toBeNull();
  });

  it("names the first of three recordings and counts the two others", () => {
    const now = new Date("2026-03-02T10:10:00+08:00");
    const sessions = [
      { ...recordingSession, anchor_name: "甲", segment_count: 3 },
      { ...recordingSession, session: "/b", anchor_name: "乙" },
      { ...recordingSession, session: "/c", anchor_name: "丙" },
    ];
    const status = snapshot({ recording: { sessions } });
    expect(pipelineProgress(status, activity(status), now)).toEqual({
      kind: "note",
      text: "甲 正在直播录制 · 已录制 1小时4分钟 · 已生成 3 个分段 · 另有 2 场同时录制",
    });
  });

  it.each([
    [59.5, "1分00秒"],
    [3725, "1小时02分05秒"],
    [5, "5秒"],
    [-3, "0秒"],
  ])("words %s seconds as the backend does", (seconds, words) => {
    expect(humanDuration(seconds)).toBe(words);
  });

  it("shows the progress detail and a percent of 0", () => {
    const status = snapshot({ processing: { active: true, stage_label: "内容分析", progress: { percent: 0, eta: "3 分钟" } } });
    expect(pipelineProgress(status, activity(status))).toEqual({ kind: "progress", detail: "内容分析", percent: 0, elapsed: "—", eta: "3 分钟" });
  });

  it.each([
    [{ tone: "warning", verified_count: 3, selected_width: 1920, selected_height: 1080, selected_fps: 30, selected_bitrate: 2_500_000, selected_codec: "h264" }, "尚未取得可验证线路", "—", "—", "—"],
    [{ tone: "live", verified_count: 1, selected_width: 1920, selected_height: 1080, selected_fps: 29.97, selected_bitrate: 2_500_000, selected_codec: "h264", selected_protocol: "flv" }, "1920x1080", "29.970 fps", "2.50 Mbps", "H264 · FLV"],
    [{ tone: "live", verified_count: 1, selected_bitrate: 800_400 }, "尚未取得可验证线路", "—", "800 Kbps", "—"],
  ])("source cells of %j", (source, resolution, fps, bitrate, codec) => {
    expect(sourceCells(source)).toMatchObject({ resolution, fps, bitrate, codec });
  });

  it("falls back without any source detection", () => {
    expect(sourceCells(undefined)).toMatchObject({ pillText: "等待下一次直播源检测", candidates: 0, verified: 0, checkedAt: null });
  });

  it.each([
    [{ status: "no_clips", details: { rejection_reasons: ["太短", " ", "无商品", "重复", "噪声"] } }, "太短；无商品；重复"],
    [{ status: "no_clips", details: { no_clip_reason: "没有候选" } }, "没有候选"],
    [{ status: "no_clips", details: {} }, "模型未保留候选，可重新分析"],
    [{ status: "failed", error: "" }, "未记录失败原因，请导出诊断包"],
    [{ status: "failed", error: "ffmpeg 退出" }, "ffmpeg 退出"],
    [{ status: "completed", error: "x" }, "—"],
  ])("failure reason of %j", (task, reason) => {
    expect(taskFailureReason(task)).toBe(reason);
  });

  it("offers 重试 and 重新分析 only for failed and no-clip rows", () => {
    expect(taskAction({ status: "failed", error: "坏了" })).toEqual({ label: "重试", tooltip: "坏了" });
    expect(taskAction({ status: "failed" })).toEqual({ label: "重试", tooltip: "重试" });
    expect(taskAction({ status: "no_clips" })).toEqual({ label: "重新分析", tooltip: "重新分析" });
    expect(taskAction({ status: "processing" })).toBeNull();
    expect(sourceLeaf("C:\\rec\\a/part-003.mp4")).toBe("part-003.mp4");
  });

  it("counts only unconfirmed products and takes the summary's pending clips first", () => {
    const status = snapshot({
      sessions: [
        { session: "/a", acceptance: { sampling: { sample_count: 3, pending: 3 } } },
        { session: "/b", product_manual_confirmed: true, acceptance: { sampling: { sample_count: 3, pending: 2 } } },
        { session: "/c", acceptance: { product_confirmation: { eligible: false }, sampling: { sample_count: 3 } } },
      ],
      review_summary: { pending: 7 },
      review_items: [{ review_status: "pending" }],
    });
    expect(unconfirmedProductCount(status)).toBe(1);
    expect(pendingClipCount(status)).toBe(7);
    delete (status as Record<string, unknown>).review_summary;
    expect(pendingClipCount({ ...status, review_items: [{ review_status: "accepted" }, { review_status: "pending" }, {}] })).toBe(2);
  });

  it("lists the five latest sessions", () => {
    const sessions = ["03", "07", "01", "05", "02", "06"].map((day) => ({ session: day, started_at: `2026-03-${day}T10:00:00+08:00` }));
    expect(recentSessions(snapshot({ sessions })).map((session) => session.session)).toEqual(["07", "06", "05", "03", "02"]);
  });
});

// What the window says beside each mix of room states: the headline, its pill, the pipeline
// card's pill and note, the monitor page's headline, and one line per room. The backend's state
// for each room is the truth; "监控" words need a room that can record, "恢复" words a room whose
// monitor is starting.
describe("the rooms' states in words", () => {
  const now = new Date("2026-03-02T10:00:00+08:00");
  const failing = (retry_at: string, reason = RECORDING_FAILURE): RoomRow => ({ state: "recording_failing", reason, failures: 3, retry_at });
  const held = (room: string, pid: number): RoomRow => ({ state: "lock_held", reason: heldReason(room, pid) });
  const A = "主播甲（房间 111111）";
  const B = "主播乙（房间 222222）";
  const NONE = "当前没有可以录制的直播间";
  const NONE_NOTE = "当前没有可以录制的直播间，问题排除后系统将自动发现直播并录制";
  const WAITING_NOTE = "当前没有待处理分段，系统正在等待主播开播";
  const NOT_KNOWN = "暂时无法确认直播间状态";
  const NOT_KNOWN_NOTE = "暂时无法确认直播间是否在录制，后台恢复报告后继续显示";
  const FROZEN = "该直播间的监控进程仍在运行，但超过35秒没有报告状态，暂时无法确认是否在录制";
  const olderBackend = snapshot({
    service: { monitor_running: false, paused: false, unavailable_rooms: [{ room_id: "700000001", anchor_name: "晓雨直播间", reason: "锁被占用" }] },
  });
  it.each([
    ["both recordings failing, tried again at a time to come", roomsSnapshot([failing("2026-03-02T10:00:45+08:00"), failing("2026-03-02T10:01:15+08:00")]),
      [NONE, "无法录制", "无法录制", NONE_NOTE, NONE],
      [`${A}无法录制：${RECORDING_FAILURE}，将于 10:00:45 自动重试`, `${B}无法录制：${RECORDING_FAILURE}，将于 10:01:15 自动重试`]],
    ["one records again, the other's retry under way", roomsSnapshot([{ state: "recording" }, failing("")]),
      ["正在录制 1 场直播", "直播录制中", "直播录制中", "主播甲 正在直播录制 · 已录制 54分钟 · 已生成 2 个分段", "正在录制 1 场直播"],
      [`${A}正在录制`, `${B}无法录制：${RECORDING_FAILURE}，正在重试`]],
    ["both held by another program", roomsSnapshot([held("111111", 4242), held("222222", 4343)]),
      [NONE, "无法录制", "无法录制", NONE_NOTE, NONE],
      [`${A}无法录制：${heldReason("111111", 4242)}`, `${B}无法录制：${heldReason("222222", 4343)}`]],
    ["one held, the other's monitor starting", roomsSnapshot([held("111111", 4242), { state: "monitor_starting" }]),
      ["正在恢复自动监控", "恢复中", "恢复中", "自动监控正在恢复，恢复后系统将自动发现直播并录制", "自动监控正在恢复"],
      [`${A}无法录制：${heldReason("111111", 4242)}`, `${B}监控正在启动`]],
    ["one held, the other waits for its live", roomsSnapshot([held("111111", 4242), { state: "offline" }]),
      ["正在监控 1 个直播间，1 个无法录制", "监控中", "监听中", WAITING_NOTE, "正在监控 1 个直播间，1 个无法录制"],
      [`${A}无法录制：${heldReason("111111", 4242)}`, `${B}未开播，开播后自动录制`]],
    ["both wait for their live", roomsSnapshot([{ state: "offline" }, { state: "watching" }]),
      ["系统正在持续监控直播", "监控中", "监听中", WAITING_NOTE, "自动监控正在运行"],
      [`${A}未开播，开播后自动录制`, `${B}正在检测是否开播`]],
    // The monitors run, yet no live can be verified (FFmpeg and FFprobe broken): nothing records.
    ["both monitors up, no live verifiable", roomsSnapshot([{ state: "source_failing", reason: "直播流无法验证", retry_at: "2026-03-02T10:00:30+08:00" }, { state: "source_failing", reason: "直播流无法验证", retry_at: "" }]),
      [NONE, "无法录制", "无法录制", NONE_NOTE, NONE],
      [`${A}无法录制：直播流无法验证，将于 10:00:30 自动重试`, `${B}无法录制：直播流无法验证，正在重试`]],
    ["a monitor failing whose retry time has passed, one disk held back", roomsSnapshot([{ state: "monitor_failing", reason: "", retry_at: "2026-03-02T09:59:00+08:00" }, { state: "low_disk" }]),
      [NONE, "无法录制", "无法录制", NONE_NOTE, NONE],
      [`${A}无法录制：监控进程反复异常退出，正在重试`, `${B}无法录制：磁盘空间不足，录制已暂缓`]],
    ["a reason that names its own retry, one tried tomorrow", roomsSnapshot([failing("2026-03-02T10:00:45+08:00", "录制失败：系统将于10:00:45自动重试"), failing("2026-03-03T08:00:00+08:00")]),
      [NONE, "无法录制", "无法录制", NONE_NOTE, NONE],
      [`${A}无法录制：录制失败：系统将于10:00:45自动重试`, `${B}无法录制：${RECORDING_FAILURE}，将于 03-03 08:00:00 自动重试`]],
    // The backend words its next try in the machine's clock (here UTC): the line says it once, in
    // Beijing time, and a try whose time has come is not said twice either.
    ["a failing room's next try in the machine's clock, the other's under way", roomsSnapshot([
      failing("2026-03-02T02:00:45+00:00", "录制失败：FFmpeg异常退出。已连续失败2次，系统将于02:00:45自动重试，在此之前不会录制"),
      failing("", "录制失败：FFmpeg异常退出。已连续失败2次，正在重试"),
    ]),
      [NONE, "无法录制", "无法录制", NONE_NOTE, NONE],
      [`${A}无法录制：录制失败：FFmpeg异常退出。已连续失败2次，系统将于10:00:45自动重试，在此之前不会录制`, `${B}无法录制：录制失败：FFmpeg异常退出。已连续失败2次，正在重试`]],
    ["a snapshot shown after the named try's time", roomsSnapshot([
      failing("2026-03-02T09:59:30+08:00", "录制失败：FFmpeg异常退出。已连续失败2次，系统将于09:59:30自动重试，在此之前不会录制"),
      { state: "monitor_failing", reason: "监控进程异常退出。已连续失败3次，正在重新启动监控，启动完成前不会录制", failures: 3, retry_at: "" },
    ]),
      [NONE, "无法录制", "无法录制", NONE_NOTE, NONE],
      [`${A}无法录制：录制失败：FFmpeg异常退出。已连续失败2次，正在重试`, `${B}无法录制：监控进程异常退出。已连续失败3次，正在重新启动监控，启动完成前不会录制`]],
    // The live is found and its recorder runs: not "checking whether it is live", not recording yet.
    ["both lives found, their recordings starting", roomsSnapshot([{ state: "recording_starting" }, { state: "recording_starting" }]),
      ["正在开始录制 2 场直播", "录制启动中", "录制启动中", "主播甲、主播乙 已开播，正在启动录制", "正在开始录制 2 场直播"],
      [`${A}正在启动录制`, `${B}正在启动录制`]],
    ["one records, the other's recording starting", roomsSnapshot([{ state: "recording" }, { state: "recording_starting" }]),
      ["正在录制 1 场直播", "直播录制中", "直播录制中", "主播甲 正在直播录制 · 已录制 54分钟 · 已生成 2 个分段", "正在录制 1 场直播"],
      [`${A}正在录制`, `${B}正在启动录制`]],
    // Nobody can say what these rooms do: they are neither watched nor unable to record.
    ["no fresh word from either room", roomsSnapshot([{ state: "unknown" }, { state: "a state from a newer backend" }]),
      [NOT_KNOWN, "状态未知", "状态未知", NOT_KNOWN_NOTE, NOT_KNOWN],
      [`${A}：后台暂未报告这个直播间的状态`, `${B}：后台暂未报告这个直播间的状态`]],
    // A monitor that stopped answering while its FFmpeg records: its room is not called unable to
    // record, and the other room is still watched.
    ["one room's monitor silent, the other waits for its live", roomsSnapshot([{ state: "unknown", reason: FROZEN }, { state: "offline" }]),
      ["正在监控 1 个直播间，1 个状态未知", "监控中", "监听中", WAITING_NOTE, "正在监控 1 个直播间，1 个状态未知"],
      [`${A}：${FROZEN}`, `${B}未开播，开播后自动录制`]],
    ["one room's monitor silent, the other held", roomsSnapshot([{ state: "unknown", reason: FROZEN }, held("222222", 4343)]),
      [NOT_KNOWN, "状态未知", "状态未知", NOT_KNOWN_NOTE, NOT_KNOWN],
      [`${A}：${FROZEN}`, `${B}无法录制：${heldReason("222222", 4343)}`]],
    // A monitor tells it stops whether or not its room records: nothing says a recording ends.
    ["paused by the seller, one monitor still stopping", roomsSnapshot([{ state: "paused" }, { state: "stopping" }], { paused: true }),
      ["自动监控已暂停", "已暂停", "待机", "恢复监控后，系统将自动发现直播并录制", "自动监控已暂停"],
      [`${B}正在停止监控`]],
    // The recordings folder moved away or replaced by a file while both rooms record: the
    // sessions cannot be listed, the rooms' own records still say they record.
    ["both record, their sessions unreadable", roomsSnapshot([{ state: "recording" }, { state: "recording" }], {
      patch: { recording: { active: true, count: 2, sessions: [] }, sessions: [] },
    }),
      ["正在录制 2 场直播", "直播录制中", "直播录制中", "正在录制 2 场直播", "正在录制 2 场直播"],
      [`${A}正在录制`, `${B}正在录制`]],
    // An older backend reports no rooms: the words it got before, its unavailable rooms named.
    ["an older backend without room states", olderBackend,
      ["正在恢复自动监控", "恢复中", "恢复中", "自动监控正在恢复，恢复后系统将自动发现直播并录制", "自动监控正在恢复"],
      null],
  ] as const)("%s", (_name, value, words, lines) => {
    const state = activity(value, monitorsComingBack(value, null));
    const progress = pipelineProgress(value, state, now);
    expect([heroHeadline(state), heroPill(state), pipelinePill(value, state), progress.kind === "note" ? progress.text : progress.detail, monitorHeadline(state)]).toEqual(words);
    expect(roomLines(value, now)?.map((line) => line.text) ?? null).toEqual(lines);
  });

  // The backend's reason is outside text: however long, a room's line stays a line.
  it.each([1000, 4000])("cuts a reason of %i characters to the same line", (length) => {
    const [line] = roomLines(roomsSnapshot([{ state: "lock_held", reason: "锁".repeat(length) }]), now)!;
    expect(line.text).toBe(`${A}无法录制：${"锁".repeat(240)}…`);
  });
});
