// Affiliate management for administrators: promote a registered user, every affiliate's
// commission figures, and settlement names edited in place.
import "./affiliate.css";
import { useQueryClient } from "@tanstack/react-query";
import { useState, type KeyboardEvent } from "react";
import { POST_ROUTES } from "../../../bridge/routes";
import type { JsonObject, StatusSnapshot } from "../../../bridge/status";
import { BACKEND_STATUS_KEY, useAppServices } from "../../../shared/app-services";
import { EmptyNotice } from "../../../shared/components/EmptyNotice";
import { SectionHeading } from "../../../shared/components/SectionHeading";
import { formatFen } from "../../../shared/format";
import { formatDateTime } from "../../../shared/time";
import { replyMessage, useSaveAffiliateName } from "../api/affiliate";
import { AffiliateMetrics } from "./AffiliateMetrics";
import { nameVerdict, normaliseName } from "./settlement-name";

interface Bucket {
  amount_fen?: number;
  orders?: number;
}

interface AffiliateRow {
  user_id?: string;
  display_name?: string;
  phone?: string;
  email?: string;
  settlement_name?: string;
  status?: string;
  pending?: Bucket;
  available?: Bucket;
  paid?: Bucket;
  approved_at?: string;
}

interface AdminAffiliates {
  affiliate_count?: number;
  commission_rule?: { rate_percent?: number };
  affiliates?: AffiliateRow[];
}

const fen = (bucket: Bucket | undefined) => Number(bucket?.amount_fen ?? 0);
const sum = (rows: AffiliateRow[], pick: (row: AffiliateRow) => Bucket | undefined) => rows.reduce((total, row) => total + fen(pick(row)), 0);

const SAVE_TITLES = { ok: "保存", unchanged: "名称未修改", empty: "结算主体不能为空" } as const;

function Amount({ bucket }: { bucket: Bucket | undefined }) {
  return (
    <>
      <strong>{formatFen(fen(bucket))}</strong>
      <span className="muted">{Number(bucket?.orders ?? 0)} 笔</span>
    </>
  );
}

export function AffiliatesAdmin({ snapshot }: { snapshot: StatusSnapshot }) {
  const { runAction, busy, refreshStatus } = useAppServices();
  const client = useQueryClient();
  const data = (snapshot.account?.admin_affiliates ?? {}) as AdminAffiliates;
  const rows = Array.isArray(data.affiliates) ? data.affiliates : [];
  const rate = Number(data.commission_rule?.rate_percent ?? 30);
  const [phone, setPhone] = useState("");
  const [promotedName, setPromotedName] = useState("");
  const [notice, setNotice] = useState<{ text: string; error: boolean } | null>(null);
  const [editing, setEditing] = useState<{ userId: string; former: string; value: string } | null>(null);
  const saver = useSaveAffiliateName();

  const promotable = Boolean(phone.trim()) && Boolean(promotedName.trim()) && !busy;
  const verdict = editing ? nameVerdict(editing.value, editing.former) : "empty";

  function startEditing(row: AffiliateRow) {
    if (saver.isPending) return;
    setEditing({ userId: String(row.user_id ?? ""), former: String(row.settlement_name ?? ""), value: String(row.settlement_name ?? "") });
  }

  function cancel() {
    if (!saver.isPending) setEditing(null);
  }

  async function save() {
    if (!editing || verdict !== "ok" || saver.isPending) return;
    try {
      const reply = await saver.mutateAsync({ user_id: editing.userId, settlement_name: normaliseName(editing.value) });
      setEditing(null);
      setNotice({ text: replyMessage(reply, "结算主体已保存"), error: false });
      const fresh = reply?.admin_affiliates;
      if (fresh) {
        client.setQueryData<StatusSnapshot>(BACKEND_STATUS_KEY, (old) =>
          old ? { ...old, account: { ...old.account, admin_affiliates: fresh as JsonObject } } : old,
        );
      }
      void refreshStatus();
    } catch (error) {
      setNotice({ text: (error as Error).message, error: true });
    }
  }

  function onKey(event: KeyboardEvent<HTMLInputElement>) {
    if (event.key === "Enter") {
      event.preventDefault();
      void save();
    } else if (event.key === "Escape") {
      event.preventDefault();
      cancel();
    }
  }

  return (
    <section className="page affiliates-admin-page">
      <AffiliateMetrics
        metrics={[
          { icon: "users", label: "已开通分销商", value: `${Number(data.affiliate_count ?? 0)} 位`, detail: "仅支持直接开通已注册账号" },
          { icon: "sync", tone: "amber", label: "冻结佣金", value: formatFen(sum(rows, (row) => row.pending)), detail: "佣金入账后冻结 48 小时" },
          { icon: "share", tone: "green", label: "可提现佣金", value: formatFen(sum(rows, (row) => row.available)), detail: "等待分销商发起提现" },
          { icon: "check", tone: "violet", label: "累计已结算", value: formatFen(sum(rows, (row) => row.paid)), detail: `${rate}% 单层佣金` },
        ]}
      />

      <div className="card">
        <SectionHeading overline="AFFILIATE PROMOTION" title="直接开通分销商" />
        <p className="muted">输入已注册账号的手机号和分销商名称后立即开通。 不创建内部邀请，也不会为未注册手机号保留待开通记录。</p>
        <div className="actions">
          <input aria-label="分销人员手机号" value={phone} placeholder="分销人员手机号" onChange={(event) => setPhone(event.target.value)} />
          <input
            aria-label="分销商名称"
            value={promotedName}
            maxLength={80}
            placeholder="分销商名称（必填）"
            onChange={(event) => setPromotedName(event.target.value)}
          />
          <button
            type="button"
            disabled={!promotable}
            onClick={() =>
              void runAction(POST_ROUTES.adminAffiliatesPromote, { identifier: phone.trim(), settlement_name: promotedName.trim() }, "分销商已直接开通")
            }
          >
            直接开通
          </button>
        </div>
      </div>

      <div className="card">
        <SectionHeading overline="AFFILIATE DATA" title="分销商数据" aside={<span className="pill">{rate}% 佣金</span>} />
        <p className="muted">管理员可直接编辑结算主体；保存后以云端数据为准，换电脑登录同一管理员账号仍保持一致。</p>
        {notice ? (
          <p role="status" className={`notice notice-${notice.error ? "error" : "success"}`}>
            {notice.text}
          </p>
        ) : null}
        {rows.length === 0 ? (
          <EmptyNotice icon="users" title="还没有已开通的分销商" detail="在上方输入已注册账号手机号和名称即可直接开通" />
        ) : (
          <table className="data-table">
            <thead>
              <tr>
                <th>分销商</th>
                <th>结算主体</th>
                <th>状态</th>
                <th>冻结中</th>
                <th>可提现</th>
                <th>已结算</th>
                <th>开通时间</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((row, index) => {
                const userId = String(row.user_id ?? "");
                const open = editing?.userId === userId;
                const who = row.display_name || row.phone || "分销商";
                return (
                  <tr key={userId || index}>
                    <td>
                      <strong>{row.display_name || "未命名"}</strong>
                      <span className="muted">{row.phone || row.email || "—"}</span>
                    </td>
                    <td>
                      {open && editing ? (
                        <span className="name-editor">
                          <input
                            aria-label="结算主体"
                            value={editing.value}
                            maxLength={80}
                            autoFocus
                            onKeyDown={onKey}
                            onChange={(event) => {
                              setEditing({ ...editing, value: event.target.value });
                              if (notice?.error) setNotice(null);
                            }}
                          />
                          <button type="button" title={SAVE_TITLES[verdict]} disabled={verdict !== "ok" || saver.isPending} onClick={() => void save()}>
                            保存
                          </button>
                          <button type="button" className="secondary" disabled={saver.isPending} onClick={cancel}>
                            取消
                          </button>
                          {verdict === "empty" ? <span className="notice notice-error">结算主体不能为空</span> : null}
                        </span>
                      ) : (
                        <button
                          type="button"
                          className="text-button"
                          title="管理员编辑结算主体"
                          aria-label={`编辑${who}的结算主体`}
                          disabled={saver.isPending}
                          onClick={() => startEditing(row)}
                        >
                          {row.settlement_name || "未填写"}
                        </button>
                      )}
                    </td>
                    <td>{row.status === "approved" ? "已开通" : String(row.status ?? "")}</td>
                    <td>
                      <Amount bucket={row.pending} />
                    </td>
                    <td>
                      <Amount bucket={row.available} />
                    </td>
                    <td>
                      <Amount bucket={row.paid} />
                    </td>
                    <td>{formatDateTime(row.approved_at)}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
      </div>
    </section>
  );
}
