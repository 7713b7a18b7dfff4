// Turns any failure into the one Chinese text a user sees. The raw text goes only to the
// developer console, with any token in it masked.

export const RAW_ERROR_PREFIX = "[Vosketra 原始错误]";
export const GENERIC_FAILURE = "操作失败，请稍后重试";

/** The raw text of a thrown value, an error string from the shell, or a reply object. */
export function rawErrorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  if (typeof error === "number" || typeof error === "boolean") return String(error);
  try {
    return JSON.stringify(error) ?? "";
  } catch {
    return "";
  }
}

/** Masks the value of every `token=` so media addresses and echoed URLs never reach a log whole. */
export function maskTokens(text: string): string {
  return text.replace(/(token=)[^&\s"'#]*/gi, "$1***");
}

// A status number counts only where no digit stands next to it: "segment_0401" names no HTTP 401.
const standaloneNumber = (digits: string) => new RegExp(`(?<![0-9])${digits}(?![0-9])`);

export const CLOUD_UNREACHABLE = "无法连接云服务，请检查网络后重试";

type Rule = { patterns: (string | RegExp)[]; shown: string | null };

const RULES: Rule[] = [
  // The local service's own texts, shown as they stand (without any library detail, below).
  { patterns: ["本机生产服务", "本机后台", "无法连接生产后台", "无法读取生产后台", "勿重复提交"], shown: null },
  {
    patterns: ["decompressing data", "incorrect header check", "contentdecoding", "content decoding"],
    shown: "账号服务响应异常，请稍后重试",
  },
  { patterns: ["timed out", "timeout", "请求超时"], shown: "请求超时，请稍后重试" },
  {
    patterns: [
      "failed to fetch",
      "load failed",
      "networkerror",
      "network request",
      "error sending request",
      "connection refused",
      "tcp connect",
      "could not resolve host",
      "couldn't resolve host",
      "无法连接ostrak云端",
      "无法连接云服务",
    ],
    shown: CLOUD_UNREACHABLE,
  },
  {
    patterns: [standaloneNumber("401"), "invalid credential", "incorrect password", "手机号或密码", "邮箱或密码"],
    shown: "手机号或密码不正确",
  },
  { patterns: [standaloneNumber("429"), "too many requests", "操作过于频繁"], shown: "操作过于频繁，请稍后重试" },
  { patterns: ["生产后台返回内容无效", "invalid json", "unexpected token"], shown: "服务返回内容异常，请稍后重试" },
  {
    patterns: ["windows安全存储", "windows登录状态", "数据目录权限", "安全凭据组件"],
    shown: "登录成功，但无法安全保存登录状态，请重启客户端后重试",
  },
];

const PLAIN_CHINESE = /^[\u3400-\u9fff，。！？、；：“”‘’（）《》\s0-9A-Za-z@._-]*$/;
const IDEOGRAPH = /[\u3400-\u9fff]/;
// Where a message of ours ends and a detail appended to it (library wording, a port, a path)
// begins.
const DETAIL_START = /[：:（(]/;

// The backend names the process that holds a lock as "pid=1234" inside its Chinese reason: a
// figure the seller can look up, not library wording.
const PID = /(?<![A-Za-z0-9_])pid=[0-9]+(?![0-9])/gi;

// A time of day in a Chinese sentence ("系统将于04:40:34自动重试"): its ASCII colons are the clock's,
// not a library's "error: detail". Only after Chinese words: a time inside a value quoted from
// outside (a date a file could not be read by) still marks that text as detail.
const CLOCK_TIME = /(?<=[\u3400-\u9fff，。！？、；：（）]\s?)[0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?(?![0-9:])/g;

const isPlainChinese = (text: string) => {
  const words = text.replace(PID, "pid").replace(CLOCK_TIME, "0");
  return PLAIN_CHINESE.test(words) && IDEOGRAPH.test(words);
};

/** A local service text as the seller may read it: whole when plain, else its message part. */
function withoutDetail(text: string): string {
  if (isPlainChinese(text)) return text;
  const head = text.split(DETAIL_START, 1)[0].trim();
  return isPlainChinese(head) ? head : GENERIC_FAILURE;
}

/** The shown text for a raw failure text; pure, so mapping a shown text again changes nothing. */
export function shownErrorText(raw: string): string {
  const text = raw.trim();
  const lower = text.toLowerCase();
  for (const rule of RULES) {
    const hit = rule.patterns.some((pattern) =>
      typeof pattern === "string" ? lower.includes(pattern) : pattern.test(lower),
    );
    if (hit) return rule.shown ?? withoutDetail(text);
  }
  if (isPlainChinese(text)) return text;
  return GENERIC_FAILURE;
}

/** Logs the raw failure (tokens masked) and gives the text to show. */
export function errorText(error: unknown): string {
  const raw = rawErrorText(error).trim();
  console.error(RAW_ERROR_PREFIX, maskTokens(raw));
  return shownErrorText(raw);
}

/** A failure carrying the shown text as its message and the raw failure as its cause. */
export class BridgeError extends Error {
  constructor(shown: string, cause: unknown) {
    super(shown, { cause });
    this.name = "BridgeError";
  }
}

export function toBridgeError(error: unknown): BridgeError {
  if (error instanceof BridgeError) return error;
  return new BridgeError(errorText(error), error);
}
