import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { BACKEND_STATUS_KEY } from "../../../shared/app-services";
import type { StatusSnapshot } from "../../../bridge/status";
import { installFakeBridge, type FakeBridge } from "../../../testing/fake-bridge";
import { adminSnapshot, snapshot } from "../../../testing/fixtures";
import { renderWithProviders, testServices } from "../../../testing/render-with-providers";
import { AffiliatesAdmin } from "./AffiliatesAdmin";

let bridge: FakeBridge;
const bucket = (amount_fen: number, orders: number) => ({ amount_fen, orders });

const rows = [
  {
    user_id: "u1",
    display_name: "晓雨",
    phone: "138****0001",
    settlement_name: "晓雨工作室",
    status: "approved",
    pending: bucket(1000, 1),
    available: bucket(2050, 2),
    paid: bucket(30000, 5),
    approved_at: "2026-12-01T02:00:00Z",
  },
  { user_id: "u2", display_name: "", email: "b@example.com", settlement_name: "", status: "suspended", pending: bucket(5, 1), available: bucket(0, 0), paid: bucket(1, 1) },
];

const admin = (patch: Record<string, unknown> = {}) =>
  snapshot({ account: { account: { user: { is_admin: true } }, admin_affiliates: { affiliate_count: 2, commission_rule: { rate_percent: 25 }, affiliates: rows, ...patch } } });

const posted = (path: string) =>
  bridge.calls.filter((call) => call.command === "backend_post" && call.args?.path === path).map((call) => call.args?.payload);

beforeEach(() => {
  bridge = installFakeBridge();
});

describe("affiliate management", () => {
  it("sums the listed affiliates into the cards and fills the table", () => {
    renderWithProviders(<AffiliatesAdmin snapshot={admin()} />);
    expect(screen.getByText("2 位")).toBeInTheDocument();
    expect(screen.getByText("¥10.05")).toBeInTheDocument();
    expect(screen.getAllByText("¥20.50")).toHaveLength(2);
    expect(screen.getByText("¥300.01")).toBeInTheDocument();
    expect(screen.getByText("25% 单层佣金")).toBeInTheDocument();
    expect(screen.getByText("25% 佣金")).toBeInTheDocument();
    const [, first, second] = screen.getAllByRole("row");
    expect(within(first).getByText("138****0001")).toBeInTheDocument();
    expect(within(first).getByText("已开通")).toBeInTheDocument();
    expect(within(first).getByText("5 笔")).toBeInTheDocument();
    expect(within(first).getByText("2026-12-01 10:00")).toBeInTheDocument();
    expect(within(second).getByText("未命名")).toBeInTheDocument();
    expect(within(second).getByText("b@example.com")).toBeInTheDocument();
    expect(within(second).getByText("suspended")).toBeInTheDocument();
    expect(within(second).getByRole("button", { name: "编辑分销商的结算主体" })).toHaveTextContent("未填写");
  });

  it("shows the empty table and a 30% rule when none is given", () => {
    renderWithProviders(<AffiliatesAdmin snapshot={adminSnapshot} />);
    expect(screen.getByText("还没有已开通的分销商")).toBeInTheDocument();
    expect(screen.getByText("在上方输入已注册账号手机号和名称即可直接开通")).toBeInTheDocument();
    expect(screen.getByText("30% 单层佣金")).toBeInTheDocument();
  });

  it("promotes through the runner with trimmed values and keeps the fields", () => {
    const { services } = renderWithProviders(<AffiliatesAdmin snapshot={admin()} />);
    const promote = screen.getByRole("button", { name: "直接开通" });
    fireEvent.change(screen.getByPlaceholderText("分销人员手机号"), { target: { value: " 13800000002 " } });
    fireEvent.change(screen.getByPlaceholderText("分销商名称（必填）"), { target: { value: "  " } });
    expect(promote).toBeDisabled();
    fireEvent.change(screen.getByPlaceholderText("分销商名称（必填）"), { target: { value: " 新分销商 " } });
    fireEvent.click(promote);
    expect(services.runAction).toHaveBeenCalledWith(
      "/api/account/admin/affiliates/promote",
      { identifier: "13800000002", settlement_name: "新分销商" },
      "分销商已直接开通",
    );
    expect(screen.getByPlaceholderText("分销人员手机号")).toHaveValue(" 13800000002 ");
  });

  it("the promote button waits for a running runner action", () => {
    renderWithProviders(<AffiliatesAdmin snapshot={admin()} />, { services: testServices({ busy: true }) });
    fireEvent.change(screen.getByPlaceholderText("分销人员手机号"), { target: { value: "13800000002" } });
    fireEvent.change(screen.getByPlaceholderText("分销商名称（必填）"), { target: { value: "新" } });
    expect(screen.getByRole("button", { name: "直接开通" })).toBeDisabled();
  });

  it.each([
    ["  ", "结算主体不能为空"],
    [" 晓雨工作室  ", "名称未修改"],
    ["晓雨  新主体", "保存"],
  ])("the save button for %j reads %s", (value, title) => {
    renderWithProviders(<AffiliatesAdmin snapshot={admin()} />);
    fireEvent.click(screen.getByRole("button", { name: "编辑晓雨的结算主体" }));
    fireEvent.change(screen.getByRole("textbox", { name: "结算主体" }), { target: { value } });
    const save = screen.getByRole("button", { name: "保存" });
    expect(save).toHaveAttribute("title", title);
    if (title === "保存") expect(save).toBeEnabled();
    else expect(save).toBeDisabled();
    expect(screen.queryByText("结算主体不能为空", { selector: "span" }) !== null).toBe(title === "结算主体不能为空");
  });

  it("moves the editor to another row, and Escape leaves without saving", () => {
    renderWithProviders(<AffiliatesAdmin snapshot={admin()} />);
    fireEvent.click(screen.getByRole("button", { name: "编辑晓雨的结算主体" }));
    fireEvent.change(screen.getByRole("textbox", { name: "结算主体" }), { target: { value: "丢弃" } });
    fireEvent.click(screen.getByRole("button", { name: "编辑分销商的结算主体" }));
    expect(screen.getByRole("textbox", { name: "结算主体" })).toHaveValue("");
    expect(screen.getByRole("button", { name: "编辑晓雨的结算主体" })).toHaveTextContent("晓雨工作室");
    fireEvent.keyDown(screen.getByRole("textbox", { name: "结算主体" }), { key: "Escape" });
    expect(screen.queryByRole("textbox", { name: "结算主体" })).toBeNull();
    expect(bridge.count("backend_post /api/account/admin/affiliates/profile")).toBe(0);
  });

  it("saves once on Enter, writes the reply into the cached snapshot and refetches", async () => {
    bridge.set("backend_post /api/account/admin/affiliates/profile", { hold: true });
    const { client, services } = renderWithProviders(<AffiliatesAdmin snapshot={admin()} />);
    client.setQueryData(BACKEND_STATUS_KEY, admin());
    fireEvent.click(screen.getByRole("button", { name: "编辑晓雨的结算主体" }));
    const field = screen.getByRole("textbox", { name: "结算主体" });
    fireEvent.change(field, { target: { value: " 晓雨   新主体 " } });
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(bridge.held()).toHaveLength(1));
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.keyDown(field, { key: "Escape" });
    expect(screen.getByRole("button", { name: "编辑分销商的结算主体" })).toBeDisabled();
    expect(screen.getByRole("textbox", { name: "结算主体" })).toBeInTheDocument();
    const fresh = { affiliate_count: 2, affiliates: [{ ...rows[0], settlement_name: "晓雨 新主体" }] };
    bridge.release(bridge.held()[0].id, { ok: { admin_affiliates: fresh } });
    expect(await screen.findByText("结算主体已保存")).toBeInTheDocument();
    expect(posted("/api/account/admin/affiliates/profile")).toEqual([{ user_id: "u1", settlement_name: "晓雨 新主体" }]);
    expect(screen.queryByRole("textbox", { name: "结算主体" })).toBeNull();
    expect(client.getQueryData<StatusSnapshot>(BACKEND_STATUS_KEY)?.account.admin_affiliates).toEqual(fresh);
    expect(services.refreshStatus).toHaveBeenCalled();
  });

  it("a failed save keeps the editor with the error, and typing clears it", async () => {
    bridge.set("backend_post /api/account/admin/affiliates/profile", { error: "云端服务暂时不可用" });
    renderWithProviders(<AffiliatesAdmin snapshot={admin()} />);
    fireEvent.click(screen.getByRole("button", { name: "编辑晓雨的结算主体" }));
    const field = screen.getByRole("textbox", { name: "结算主体" });
    fireEvent.change(field, { target: { value: "新主体" } });
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    expect(await screen.findByRole("status")).toHaveTextContent("云端服务暂时不可用");
    expect(field).toHaveValue("新主体");
    fireEvent.change(field, { target: { value: "新主体2" } });
    expect(screen.queryByRole("status")).toBeNull();
  });
});

