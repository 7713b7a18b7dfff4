// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { errorText, GENERIC_FAILURE, maskTokens, rawErrorText, RAW_ERROR_PREFIX, shownErrorText } from "./errors";

describe("shownErrorText", () => {
  it.each([
    ["a local backend text passes through", "本机后台拒绝更新状态检查", "本机后台拒绝更新状态检查"],
    ["a local backend text loses its English detail", "本机后台正在重启 (pid 42): please wait", "本机后台正在重启"],
    [
      "an unreachable local service shows no library wording or port",
      "无法连接本机生产服务：Couldn't connect to server（Failed to connect to 127.0.0.1 port 18765）",
      "无法连接本机生产服务",
    ],
    ["the shell's unreachable text passes through", "无法连接本机生产服务，请稍候或重启 Vosketra", "无法连接本机生产服务，请稍候或重启 Vosketra"],
    ["a local text that is all detail", "本机后台/home/a/x.log", GENERIC_FAILURE],
    ["duplicate submit passes through", "请勿重复提交", "请勿重复提交"],
    ["decoding failure", "error decoding response body: Decompressing data failed", "账号服务响应异常，请稍后重试"],
    ["timeout", "operation timed out after 30s", "请求超时，请稍后重试"],
    ["timeout wins over 401", "timeout while handling 401", "请求超时，请稍后重试"],
    ["connection refused", "tcp connect error: Connection refused (os error 111)", "无法连接云服务，请检查网络后重试"],
    ["cloud unreachable", "无法连接Ostrak云端", "无法连接云服务，请检查网络后重试"],
    ["the gateway's network text", "暂时无法连接云服务：Could not resolve host: api.ostrak.cn", "无法连接云服务，请检查网络后重试"],
    ["the gateway's plain network text", "无法连接云服务，请检查网络后重试", "无法连接云服务，请检查网络后重试"],
    ["an unresolved host", "Could not resolve host: api.ostrak.cn", "无法连接云服务，请检查网络后重试"],
    ["HTTP 401", "HTTP 401 Unauthorized", "手机号或密码不正确"],
    ["401 at the end", "status=401", "手机号或密码不正确"],
    ["401 inside a longer number is no status", "segment_0401 missing", GENERIC_FAILURE],
    ["4010 is no status either", "code 4010", GENERIC_FAILURE],
    ["429", "429 Too Many Requests", "操作过于频繁，请稍后重试"],
    ["1429 is no status", "row 14290 failed: bad value", GENERIC_FAILURE],
    ["invalid json", "Unexpected token < in JSON at position 0", "服务返回内容异常，请稍后重试"],
    ["secure storage", "Windows安全存储不可用", "登录成功，但无法安全保存登录状态，请重启客户端后重试"],
    ["plain Chinese passes", "不支持的写入操作", "不支持的写入操作"],
    ["Chinese with allowed ASCII passes", "文件 clip_01.mp4 已删除", "文件 clip_01.mp4 已删除"],
    ["English with an ASCII colon", "error: something broke", GENERIC_FAILURE],
    ["Chinese with an ASCII colon", "日期无法识别：2026/03/01 10:00", GENERIC_FAILURE],
    ["Chinese with slashes", "账单缺少“应付金额/实付金额/amount”列", GENERIC_FAILURE],
    [
      "a refused start names the lock holder's pid",
      "以下监控锁被不属于本程序监控的进程占用，系统没有结束这些进程，请确认后手动处理：monitor_700000001.lock（pid=4242）",
      "以下监控锁被不属于本程序监控的进程占用，系统没有结束这些进程，请确认后手动处理：monitor_700000001.lock（pid=4242）",
    ],
    [
      "a refused start names both holders' pids",
      "以下监控锁被不属于本程序监控的进程占用，系统没有结束这些进程，请确认后手动处理：monitor_111111.lock（pid=4242）、monitor_222222.lock（pid=4343）",
      "以下监控锁被不属于本程序监控的进程占用，系统没有结束这些进程，请确认后手动处理：monitor_111111.lock（pid=4242）、monitor_222222.lock（pid=4343）",
    ],
    [
      "a refused start names its rooms, counts and the time it is tried again",
      "没有可以监控的直播间：主播甲（111111）：启动检查未通过：FFmpeg无法运行。已连续失败2次，系统将于04:40:34自动重试，在此之前不会录制；主播乙（222222）：启动检查未通过：FFmpeg无法运行。已连续失败2次，系统将于04:41:04自动重试，在此之前不会录制",
      "没有可以监控的直播间：主播甲（111111）：启动检查未通过：FFmpeg无法运行。已连续失败2次，系统将于04:40:34自动重试，在此之前不会录制；主播乙（222222）：启动检查未通过：FFmpeg无法运行。已连续失败2次，系统将于04:41:04自动重试，在此之前不会录制",
    ],
    ["a time of day after Chinese words and a blank", "直播监控连续失败，将于 10:05 再试", "直播监控连续失败，将于 10:05 再试"],
    ["a time in English detail is still detail", "启动失败：retry at 10:05", GENERIC_FAILURE],
    ["English with a time of day", "next retry 04:40:34", GENERIC_FAILURE],
    ["a time of day run into more colons is no clock", "监控失败：12:30:45:99", GENERIC_FAILURE],
    ["a pid= without a number is no pid", "进程 pid=abc 异常", GENERIC_FAILURE],
    ["English with a pid is still English", "lock held by pid=42", GENERIC_FAILURE],
    ["empty", "", GENERIC_FAILURE],
    ["blank", "   ", GENERIC_FAILURE],
  ])("%s", (_name, raw, shown) => {
    expect(shownErrorText(raw)).toBe(shown);
  });

  it("maps every shown text to itself", () => {
    for (const shown of [
      "账号服务响应异常，请稍后重试",
      "请求超时，请稍后重试",
      "无法连接云服务，请检查网络后重试",
      "手机号或密码不正确",
      "操作过于频繁，请稍后重试",
      "服务返回内容异常，请稍后重试",
      "登录成功，但无法安全保存登录状态，请重启客户端后重试",
      GENERIC_FAILURE,
    ]) {
      expect(shownErrorText(shown)).toBe(shown);
    }
  });
});

describe("rawErrorText", () => {
  it.each([
    [new Error("boom"), "boom"],
    ["text", "text"],
    [{ message: "from object" }, "from object"],
    [404, "404"],
    [false, "false"],
    [{ code: 7 }, '{"code":7}'],
    [null, "null"],
  ])("%j", (value, raw) => {
    expect(rawErrorText(value)).toBe(raw);
  });

  it("gives empty text for a value without a JSON form", () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(rawErrorText(cyclic)).toBe("");
    expect(rawErrorText(undefined)).toBe("");
  });
});

describe("errorText", () => {
  it("logs the raw text with the prefix and masks tokens", () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(errorText("  GET http://127.0.0.1:8765/api/media?path=a&token=s3cret failed: connection refused ")).toBe(
      "无法连接云服务，请检查网络后重试",
    );
    expect(log).toHaveBeenCalledWith(RAW_ERROR_PREFIX, "GET http://127.0.0.1:8765/api/media?path=a&token=*** failed: connection refused");
  });

  it("masks every token value", () => {
    expect(maskTokens("a?token=x1&b=2 and TOKEN=y2")).toBe("a?token=***&b=2 and TOKEN=***");
  });
});
