// Reads a model provider's bill (CSV or JSON) into the lines the cost import sends. Each failure
// is one of a fixed set of texts, shown through the error-text mapping.

export interface ImportedBillLine {
  line_id: string;
  billed_at: string;
  model: string;
  currency: "CNY";
  actual_cost_cny: number;
  upstream_request_id?: string;
  usage: Record<string, unknown>;
}

export class BillParseError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "BillParseError";
  }
}

const ALIASES = {
  lineId: ["lineid", "账单明细id", "账单行id", "billdetailid", "billid"],
  billedAt: ["billedat", "消费时间", "账单时间", "调用时间", "日期", "date", "usagetime", "timestamp"],
  amount: [
    "actualcostcny",
    "应付金额",
    "实付金额",
    "扣费金额",
    "折后价",
    "payableamount",
    "discountbillamount",
    "amount",
    "cost",
    "费用",
    "金额",
  ],
  model: ["model", "模型", "模型名称", "模型id", "实例名称", "configname"],
  upstreamRequestId: ["upstreamrequestid", "requestid", "请求id", "上游请求号"],
  currency: ["currency", "币种", "货币"],
};

export const USAGE_KEYS = ["prompt_tokens", "completion_tokens", "input_tokens", "output_tokens", "用量", "计费量"];

const MAX_ROWS = 10_000;

/** A column name as the aliases are written: no BOM, trimmed, lower-case, no blanks or brackets. */
export function normalizeColumnName(name: string): string {
  return name
    .replace(/^\uFEFF/, "")
    .trim()
    .toLowerCase()
    .replace(/[\s_\-—:：()（）[\]【】]/g, "");
}

type Row = Record<string, unknown>;

function textOf(value: unknown): string {
  if (typeof value === "string") return value.trim();
  if (typeof value === "number" || typeof value === "boolean") return String(value).trim();
  return "";
}

function normalizedRow(row: Row): Map<string, unknown> {
  const columns = new Map<string, unknown>();
  for (const [name, value] of Object.entries(row)) columns.set(normalizeColumnName(name), value);
  return columns;
}

function findRaw(columns: Map<string, unknown>, aliases: string[]): unknown {
  for (const alias of aliases) {
    const key = normalizeColumnName(alias);
    if (columns.has(key) && textOf(columns.get(key)) !== "") return columns.get(key);
  }
  return undefined;
}

const findText = (columns: Map<string, unknown>, aliases: string[]) => textOf(findRaw(columns, aliases));

function parseAmount(text: string): number {
  let cleaned = text.trim().replace(/[¥￥,\s]/g, "");
  let negative = false;
  const wrapped = /^\((.*)\)$/.exec(cleaned);
  if (wrapped) {
    negative = true;
    cleaned = wrapped[1];
  }
  const value = cleaned === "" ? NaN : Number(cleaned);
  if (!Number.isFinite(value)) throw new BillParseError("账单中存在无法识别的金额");
  return negative ? -value : value;
}

const PLAIN_DAY = /^\d{4}-\d{2}-\d{2}$/;
const DAY_AND_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2})?$/;

function parseBilledAt(text: string, period: string): string {
  if (text === "") return `${period}-01T00:00:00+08:00`;
  if (PLAIN_DAY.test(text)) return `${text}T00:00:00+08:00`;
  const isoLike = text.replace(/\//g, "-").replace(" ", "T");
  if (DAY_AND_TIME.test(isoLike)) return `${isoLike}+08:00`;
  if (!Number.isNaN(Date.parse(text))) return text;
  throw new BillParseError(`账单中存在无法识别的日期：${text}`);
}

/** 32-bit FNV-1a over UTF-16 code units, lowercase hex without leading zeros. */
export function fnv1a(text: string): string {
  let hash = 2166136261;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash.toString(16);
}

function rowHash(row: Row): string {
  const pairs = Object.entries(row).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
  return fnv1a(JSON.stringify(pairs));
}

/** Splits CSV text into rows of fields; quoted fields may hold commas, quotes and line ends. */
export function readCsvRows(text: string): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let field = "";
  let quoted = false;
  const endRow = () => {
    row.push(field);
    field = "";
    if (row.some((cell) => cell.trim() !== "")) rows.push(row);
    row = [];
  };
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (quoted) {
      if (ch === '"') {
        if (text[i + 1] === '"') {
          field += '"';
          i++;
        } else {
          quoted = false;
        }
      } else {
        field += ch;
      }
    } else if (ch === '"') {
      quoted = true;
    } else if (ch === ",") {
      row.push(field);
      field = "";
    } else if (ch === "\n" || ch === "\r") {
      if (ch === "\r" && text[i + 1] === "\n") i++;
      endRow();
    } else {
      field += ch;
    }
  }
  if (quoted) throw new BillParseError("CSV 引号没有正确闭合");
  endRow();
  return rows;
}

function csvRecords(text: string): Row[] {
  const rows = readCsvRows(text);
  if (rows.length < 2) throw new BillParseError("账单 CSV 没有明细行");
  const header = rows[0].map((name) => name.trim().replace(/^\uFEFF/, ""));
  return rows.slice(1).map((cells) => {
    const record: Row = {};
    header.forEach((name, index) => {
      record[name] = cells[index] ?? "";
    });
    return record;
  });
}

function jsonRecords(text: string): Row[] {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch (error) {
    throw new BillParseError(error instanceof Error ? error.message : String(error));
  }
  let rows: unknown;
  if (Array.isArray(parsed)) rows = parsed;
  else if (parsed && typeof parsed === "object" && Array.isArray((parsed as Row).lines)) rows = (parsed as Row).lines;
  else throw new BillParseError("JSON 账单必须是明细数组或包含 lines 数组");
  return (rows as unknown[]).filter(
    (element): element is Row => typeof element === "object" && element !== null && !Array.isArray(element),
  );
}

export function parseBill(text: string, fileName: string, defaultModel: string, period: string): ImportedBillLine[] {
  if (!/^\d{4}-\d{2}$/.test(period)) throw new BillParseError("请选择正确账期");
  if (text.trim() === "") throw new BillParseError("账单文件为空");
  const isJson = fileName.toLowerCase().endsWith(".json") || /^[[{]/.test(text.trimStart());
  const rows = isJson ? jsonRecords(text) : csvRecords(text);
  if (rows.length < 1 || rows.length > MAX_ROWS) throw new BillParseError("账单明细必须为 1 至 10000 行");

  return rows.map((row, index) => {
    const columns = normalizedRow(row);
    const amountText = findText(columns, ALIASES.amount);
    if (amountText === "") throw new BillParseError("账单缺少“应付金额/实付金额/amount”列");
    const amount = parseAmount(amountText);
    const currency = (findText(columns, ALIASES.currency) || "CNY").toUpperCase();
    if (!["CNY", "RMB", "人民币"].includes(currency)) throw new BillParseError("当前只支持已经按人民币结算的官方账单");
    const lineIdText = findText(columns, ALIASES.lineId);
    const line: ImportedBillLine = {
      line_id: lineIdText ? Array.from(lineIdText).slice(0, 200).join("") : `import-${period}-${index + 1}-${rowHash(row)}`,
      billed_at: parseBilledAt(findText(columns, ALIASES.billedAt), period),
      model: findText(columns, ALIASES.model) || defaultModel,
      currency: "CNY",
      actual_cost_cny: amount,
      usage: {},
    };
    const upstream = findText(columns, ALIASES.upstreamRequestId);
    if (upstream) line.upstream_request_id = upstream;
    for (const key of USAGE_KEYS) {
      const value = findRaw(columns, [key]);
      if (value !== undefined) line.usage[key] = value;
    }
    return line;
  });
}
