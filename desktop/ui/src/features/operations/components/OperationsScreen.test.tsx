import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../../testing/fake-bridge";
import { adminSnapshot } from "../../../testing/fixtures";
import { renderWithProviders } from "../../../testing/render-with-providers";
import { OperationsScreen } from "./OperationsScreen";

let bridge: FakeBridge;
const OPERATIONS = "backend_get /api/account/admin/operations";
const IMPORT = "backend_post /api/account/admin/ai-bills/import";

const reply = {
  users: { active: 17 },
  ai_cost: {
    estimated_cost_cny_per_reviewed_clip: 0.8,
    reviewed_clips: 12,
    provider_actual_cost_cny: 9.5,
    alert: true,
    line_items: [{ provider: "deepseek", model: "deepseek-chat", purpose: "analysis", fulfilled_calls: 9, total_calls: 10, estimated_cost_cny: 1.23456, provider_actual_cost_cny: 1.2 }],
    provider_bills: [{ provider: "volcengine", model: "", reconciled_lines: 3, total_lines: 4, actual_cost_cny: 2 }],
    daily_costs: [
      { date: "2026-12-14", provider_actual_cost_cny: 1, deepseek_balance_delta_cny: null, reviewed_clips: 2, cost_cny_per_reviewed_clip: 0.5 },
      { date: "2026-12-13", provider_actual_cost_cny: 0, deepseek_balance_delta_cny: -3.5, deepseek_balance_adjustment_detected: true, reviewed_clips: 0, cost_cny_per_reviewed_clip: null },
    ],
  },
  recent_audit_events: [
    { id: 1, action: "affiliate.rejected", actor_name: "王", created_at: "2026-12-14T01:00:00Z", metadata: { status: "pending_review" } },
    { id: 2, action: "auth.login", actor_phone: "138****0001", request_ip: "10.0.0.1", target_type: "user", target_id: "u1", metadata: { result: "ok" } },
  ],
};

const reads = () => bridge.calls.filter((call) => call.command === "backend_get" && call.args?.path === "/api/account/admin/operations");

beforeEach(() => {
  bridge = installFakeBridge();
  bridge.set(OPERATIONS, { ok: reply });
});

describe("operations screen", () => {
  it("reads the last month with limit 100 and shows active customers", async () => {
    renderWithProviders(<OperationsScreen snapshot={adminSnapshot} />);
    expect(await screen.findByText("17")).toBeInTheDocument();
    expect(reads()[0].args?.params).toMatchObject({ limit: "100" });
    expect(screen.getByText(/^统计范围：/)).toBeInTheDocument();
  });

  it("an invalid custom range reads nothing and says so; equal dates are valid", async () => {
    renderWithProviders(<OperationsScreen snapshot={adminSnapshot} />);
    await waitFor(() => expect(reads()).toHaveLength(1));
    fireEvent.click(within(screen.getByRole("group", { name: "运营数据时间范围" })).getByRole("button", { name: "自定义" }));
    await waitFor(() => expect(reads()).toHaveLength(2));
    const day = (reads()[1].args?.params as Record<string, string>).start_at;
    expect(new Date((reads()[1].args?.params as Record<string, string>).end_at).getTime() - new Date(day).getTime()).toBe(86_400_000);
    fireEvent.change(screen.getByLabelText("开始日期"), { target: { value: "2099-01-02" } });
    expect(screen.getByText("结束日期不能早于开始日期")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "刷新" })).toBeDisabled();
    expect(reads()).toHaveLength(2);
  });

  it("shows the cost figures, the alert, cost lines, bills and the daily table", async () => {
    renderWithProviders(<OperationsScreen snapshot={adminSnapshot} />);
    fireEvent.click(screen.getByRole("button", { name: "模型与账单" }));
    expect(await screen.findByText("¥0.80")).toBeInTheDocument();
    expect(screen.getByText("¥1.45")).toBeInTheDocument();
    expect(screen.getByText("待采样")).toBeInTheDocument();
    expect(screen.getByText("所选区间的AI变动成本已超过告警线，请检查转写时长、候选数量和模型Token消耗。")).toBeInTheDocument();
    expect(screen.getByText("deepseek · deepseek-chat · 卖点分析 · 9/10 次成功 · 北京时间")).toBeInTheDocument();
    expect(screen.getByText("¥1.2346 估算 · ¥1.2000 账单")).toBeInTheDocument();
    expect(screen.getByText("官方账单 · volcengine · 未分模型 · 3/4 行已对账")).toBeInTheDocument();
    expect(screen.getByText("待次日快照")).toBeInTheDocument();
    expect(screen.getByText("余额增加 ¥3.5000，待对账")).toBeInTheDocument();
    expect(screen.getByText("—")).toBeInTheDocument();
  });

  it("imports a chosen bill in slices, shows the sums and reads again; the same file twice imports twice", async () => {
    bridge.set(IMPORT, { ok: { imported: 40, reconciled: 5 } });
    renderWithProviders(<OperationsScreen snapshot={adminSnapshot} />);
    fireEvent.click(screen.getByRole("button", { name: "模型与账单" }));
    fireEvent.change(screen.getByLabelText("供应商"), { target: { value: "volcengine" } });
    fireEvent.change(screen.getByLabelText("账期"), { target: { value: "2026-11" } });
    const text = ["line_id,amount", ...Array.from({ length: 60 }, (_, i) => `L${i},0.1`)].join("\n");
    const bill = new File([text], "bill.csv", { type: "text/csv" });
    const input = screen.getByLabelText("选择 CSV / JSON") as HTMLInputElement;
    await waitFor(() => expect(reads()).toHaveLength(1));
    fireEvent.change(input, { target: { files: [bill] } });
    expect(await screen.findByText("已读取 60 行，新增 80 行，按上游请求号对账 10 行")).toBeInTheDocument();
    const sent = bridge.calls.filter((call) => call.command === "backend_post").map((call) => call.args?.payload as Record<string, unknown>);
    expect(sent.map((payload) => [payload.provider, payload.billing_period, (payload.lines as unknown[]).length])).toEqual([
      ["volcengine", "2026-11", 50],
      ["volcengine", "2026-11", 10],
    ]);
    await waitFor(() => expect(reads()).toHaveLength(2));
    fireEvent.change(input, { target: { files: [bill] } });
    await waitFor(() => expect(bridge.count(IMPORT)).toBe(4));
  });

  it("disables the three import controls while importing and shows a refused file", async () => {
    bridge.set(IMPORT, { hold: true });
    renderWithProviders(<OperationsScreen snapshot={adminSnapshot} />);
    fireEvent.click(screen.getByRole("button", { name: "模型与账单" }));
    const input = screen.getByLabelText("选择 CSV / JSON");
    fireEvent.change(input, { target: { files: [new File(["line_id,amount\nL1,1"], "bill.csv")] } });
    expect(await screen.findByText("正在导入…")).toBeInTheDocument();
    expect(await screen.findByText("已解析 1 行，正在导入官方账单…")).toBeInTheDocument();
    await waitFor(() => expect(bridge.held()).toHaveLength(1));
    expect(screen.getByLabelText("供应商")).toBeDisabled();
    expect(screen.getByLabelText("账期")).toBeDisabled();
    expect(input).toBeDisabled();
    bridge.release(bridge.held()[0].id, { error: "云端服务暂时不可用" });
    expect(await screen.findByText("云端服务暂时不可用")).toBeInTheDocument();
    expect(screen.getByLabelText("供应商")).toBeEnabled();
    fireEvent.change(input, { target: { files: [new File([""], "empty.json")] } });
    expect(await screen.findByText("账单文件为空")).toBeInTheDocument();
  });

  it("filters the audit log and expands an entry", async () => {
    renderWithProviders(<OperationsScreen snapshot={adminSnapshot} />);
    fireEvent.click(screen.getByRole("button", { name: "操作审计" }));
    expect(await screen.findByText("按时间倒序显示 2 / 2 条； 展开记录可查看目标、来源和已脱敏元数据。")).toBeInTheDocument();
    expect(screen.getByText("user · u1")).toBeInTheDocument();
    expect(screen.getByText("10.0.0.1")).toBeInTheDocument();
    expect(screen.getByText("无目标ID")).toBeInTheDocument();
    expect(screen.getByText("138****0001")).toBeInTheDocument();
    fireEvent.change(screen.getByLabelText("结果"), { target: { value: "failure" } });
    expect(screen.getByText("按时间倒序显示 1 / 2 条； 展开记录可查看目标、来源和已脱敏元数据。")).toBeInTheDocument();
    expect(screen.getByText("affiliate.rejected")).toBeInTheDocument();
    fireEvent.change(screen.getByPlaceholderText("筛选操作者"), { target: { value: "nobody" } });
    expect(screen.getByText("没有符合条件的审计记录")).toBeInTheDocument();
  });

  it("a failed read shows the mapped error", async () => {
    bridge.set(OPERATIONS, { error: "云端服务暂时不可用" });
    renderWithProviders(<OperationsScreen snapshot={adminSnapshot} />);
    expect(await screen.findByRole("alert")).toHaveTextContent("云端服务暂时不可用");
  });
});
