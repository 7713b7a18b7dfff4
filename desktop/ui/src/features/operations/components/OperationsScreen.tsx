// Operations and statistics for administrators: active customers, model cost per reviewed
// clip with the providers' official bills, the bill import and the back-office audit log.
import "./operations.css";
import { useState, type ChangeEvent } from "react";
import type { JsonObject, StatusSnapshot } from "../../../bridge/status";
import { SectionHeading } from "../../../shared/components/SectionHeading";
import { modelPurposeLabel } from "../../../shared/labels";
import { isAdministrator } from "../../../shared/snapshot";
import { beijingToday, dateRangePreset } from "../../../shared/time";
import { importBillSlice, useOperations } from "../api/operations";
import { AuditLog } from "./AuditLog";
import type { AuditEvent } from "./audit-rules";
import { importBill } from "./bill-import";

const PERIODS = [
  { id: "today", label: "今日" },
  { id: "3days", label: "近3天" },
  { id: "7days", label: "近7天" },
  { id: "month", label: "本月" },
  { id: "30days", label: "近1个月" },
  { id: "custom", label: "自定义" },
] as const;

const TABS = [
  { id: "overview", label: "运营摘要" },
  { id: "costs", label: "模型与账单" },
  { id: "audit", label: "操作审计" },
] as const;

const PROVIDERS = [
  { id: "deepseek", label: "DeepSeek" },
  { id: "doubao", label: "豆包 / 方舟" },
  { id: "volcengine", label: "火山 BigASR" },
];

type Operations = JsonObject & {
  period?: { admin_data_excluded?: boolean };
  users?: { active?: number };
  ai_cost?: JsonObject;
  recent_audit_events?: AuditEvent[];
};

const num = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : Number(value) || 0);
const yuan = (value: unknown, digits: number) => `¥${num(value).toFixed(digits)}`;
const sampled = (value: unknown) => (value === null || value === undefined || value === "" ? "待采样" : yuan(value, 2));
const list = <T,>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);

function Switch({ name, items, value, onChange }: { name: string; items: readonly { id: string; label: string }[]; value: string; onChange: (id: string) => void }) {
  return (
    <div role="group" aria-label={name} className="segmented">
      {items.map((item) => (
        <button key={item.id} type="button" aria-pressed={value === item.id} className={value === item.id ? "active" : ""} onClick={() => onChange(item.id)}>
          {item.label}
        </button>
      ))}
    </div>
  );
}

function Figure({ label, value }: { label: string; value: string }) {
  return (
    <div className="figure">
      <span className="muted">{label}</span>
      <strong>{value}</strong>
    </div>
  );
}

export function OperationsScreen({ snapshot }: { snapshot: StatusSnapshot }) {
  const admin = isAdministrator(snapshot);
  const today = beijingToday();
  const [period, setPeriod] = useState("30days");
  const [customStart, setCustomStart] = useState(today);
  const [customEnd, setCustomEnd] = useState(today);
  const [tab, setTab] = useState("overview");
  const [provider, setProvider] = useState("deepseek");
  const [billingPeriod, setBillingPeriod] = useState(today.slice(0, 7));
  const [importNotice, setImportNotice] = useState<{ text: string; error: boolean } | null>(null);
  const [importing, setImporting] = useState(false);

  const invalid = period === "custom" && customStart > customEnd;
  const range = dateRangePreset(period, customStart, customEnd);
  const operations = useOperations(range.startAt, range.endAt, admin && !invalid);
  const cached = snapshot.account?.admin_operations as Operations | undefined;
  const data: Operations | undefined =
    (operations.data as Operations | undefined) ?? (cached?.period?.admin_data_excluded === true ? cached : undefined);
  const cost = (data?.ai_cost ?? {}) as JsonObject;
  const reading = operations.isFetching;

  async function chooseBill(event: ChangeEvent<HTMLInputElement>) {
    const file = event.target.files?.[0];
    // Emptied at once so choosing the same file again imports it again.
    event.target.value = "";
    if (!file) return;
    setImporting(true);
    try {
      const outcome = await importBill(file, provider, billingPeriod, {
        post: importBillSlice,
        progress: (text) => setImportNotice({ text, error: false }),
      });
      setImportNotice({
        text: `已读取 ${outcome.received} 行，新增 ${outcome.imported} 行，按上游请求号对账 ${outcome.reconciled} 行`,
        error: false,
      });
      void operations.refetch();
    } catch (error) {
      setImportNotice({ text: (error as Error).message, error: true });
    } finally {
      setImporting(false);
    }
  }

  return (
    <section className="page operations-page">
      <div className="card">
        <SectionHeading overline="ADMIN OPERATIONS" title="运营概览与操作审计" />
        <div className="actions">
          <Switch name="运营数据时间范围" items={PERIODS} value={period} onChange={setPeriod} />
          <button type="button" className="secondary" disabled={reading || invalid} onClick={() => void operations.refetch()}>
            刷新
          </button>
        </div>
        {period === "custom" ? (
          <div className="actions">
            <input type="date" aria-label="开始日期" value={customStart} max={customEnd} onChange={(event) => setCustomStart(event.target.value)} />
            <span>至</span>
            <input type="date" aria-label="结束日期" value={customEnd} min={customStart} onChange={(event) => setCustomEnd(event.target.value)} />
          </div>
        ) : null}
        {invalid ? (
          <p className="notice notice-error">结束日期不能早于开始日期</p>
        ) : (
          <p className="muted">统计范围：{range.label}，已排除管理员账号产生的数据。</p>
        )}
        {operations.isError ? (
          <p role="alert" className="notice notice-error">
            {operations.error.message}
          </p>
        ) : null}

        <Switch name="管理员运营二级菜单" items={TABS} value={tab} onChange={setTab} />

        {tab === "overview" ? (
          <div className="figures">
            <Figure label="活跃客户" value={String(num(data?.users?.active))} />
          </div>
        ) : null}

        {tab === "costs" ? (
          <div className="costs">
            <div className="figures">
              <Figure label="所选区间每条AI成本" value={sampled(cost.estimated_cost_cny_per_reviewed_clip)} />
              <Figure label="成本告警线" value={yuan(cost.alert_threshold_cny_per_clip ?? 1.45, 2)} />
              <Figure label="成本样本成片" value={String(num(cost.reviewed_clips))} />
              <Figure label="官方账单实付" value={yuan(cost.provider_actual_cost_cny, 2)} />
              <Figure label="每条供应商成本" value={sampled(cost.provider_cost_cny_per_reviewed_clip)} />
              <Figure label="DeepSeek 余额差额（临时）" value={yuan(cost.deepseek_provisional_cost_cny, 2)} />
            </div>
            {cost.alert === true ? (
              <p className="notice notice-error">所选区间的AI变动成本已超过告警线，请检查转写时长、候选数量和模型Token消耗。</p>
            ) : null}
            <ul className="cost-lines">
              {list<JsonObject>(cost.line_items).map((item, index) => (
                <li key={`line-${index}`}>
                  <span>
                    {`${String(item.provider ?? "")} · ${String(item.model ?? "")} · ${modelPurposeLabel(String(item.purpose ?? ""))} · ${num(item.fulfilled_calls)}/${num(item.total_calls)} 次成功 · 北京时间`}
                  </span>
                  <strong>
                    {`${yuan(item.estimated_cost_cny, 4)} 估算`}
                    {num(item.provider_actual_cost_cny) > 0 ? ` · ${yuan(item.provider_actual_cost_cny, 4)} 账单` : ""}
                  </strong>
                </li>
              ))}
              {list<JsonObject>(cost.provider_bills).map((bill, index) => (
                <li key={`bill-${index}`}>
                  <span>{`官方账单 · ${String(bill.provider ?? "")} · ${String(bill.model || "未分模型")} · ${num(bill.reconciled_lines)}/${num(bill.total_lines)} 行已对账`}</span>
                  <strong>{`${yuan(bill.actual_cost_cny, 4)} 实际`}</strong>
                </li>
              ))}
            </ul>
            {list<JsonObject>(cost.daily_costs).length > 0 ? (
              <table className="data-table">
                <thead>
                  <tr>
                    <th>北京时间日期</th>
                    <th>官方实付</th>
                    <th>DeepSeek 临时差额</th>
                    <th>成片</th>
                    <th>平均每条</th>
                  </tr>
                </thead>
                <tbody>
                  {list<JsonObject>(cost.daily_costs).map((day, index) => (
                    <tr key={String(day.date ?? index)}>
                      <td>{String(day.date ?? "")}</td>
                      <td>{yuan(day.provider_actual_cost_cny, 4)}</td>
                      <td>
                        {day.deepseek_balance_delta_cny === null || day.deepseek_balance_delta_cny === undefined
                          ? "待次日快照"
                          : day.deepseek_balance_adjustment_detected === true
                            ? `余额增加 ${yuan(Math.abs(num(day.deepseek_balance_delta_cny)), 4)}，待对账`
                            : yuan(day.deepseek_provisional_cost_cny, 4)}
                      </td>
                      <td>{num(day.reviewed_clips)}</td>
                      <td>{day.cost_cny_per_reviewed_clip === null || day.cost_cny_per_reviewed_clip === undefined ? "—" : yuan(day.cost_cny_per_reviewed_clip, 4)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            ) : null}

            <div className="block bill-import">
              <h3>导入供应商官方账单</h3>
              <p className="muted">DeepSeek 请先解压 Usage 导出包并选择 amount CSV；火山支持费用中心 CSV/JSON。</p>
              <div className="actions">
                <label>
                  <span>供应商</span>
                  <select aria-label="供应商" value={provider} disabled={importing} onChange={(event) => setProvider(event.target.value)}>
                    {PROVIDERS.map((item) => (
                      <option key={item.id} value={item.id}>
                        {item.label}
                      </option>
                    ))}
                  </select>
                </label>
                <label>
                  <span>账期</span>
                  <input type="month" aria-label="账期" value={billingPeriod} disabled={importing} onChange={(event) => setBillingPeriod(event.target.value)} />
                </label>
                <label className={`file-button${importing ? " disabled" : ""}`}>
                  <span>{importing ? "正在导入…" : "选择 CSV / JSON"}</span>
                  <input
                    type="file"
                    aria-label="选择 CSV / JSON"
                    accept=".csv,.json,text/csv,application/json"
                    disabled={importing}
                    onChange={(event) => void chooseBill(event)}
                  />
                </label>
              </div>
              {importNotice ? (
                <p role="status" className={`notice notice-${importNotice.error ? "error" : "info"}`}>
                  {importNotice.text}
                </p>
              ) : null}
            </div>
            <p className="muted">
              以上数据仅管理员可见，且不含管理员账号自身的数据。每次模型调用都会记录供应商、模型、Token、价格版本和上游请求号；配置只读凭据后，系统会在每天北京时间
              03:30 自动回填火山引擎最近三天的账单；DeepSeek 的每日余额差额在导入官方账单前仅作临时参考；关键后台操作会写入客户端无法修改的审计记录。
            </p>
          </div>
        ) : null}

        {tab === "audit" ? <AuditLog events={list<AuditEvent>(data?.recent_audit_events)} /> : null}
      </div>
    </section>
  );
}
