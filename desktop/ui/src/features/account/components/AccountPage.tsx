// The account page: identity, sync and sign-out, the invite code, data export, the legal
// documents and account deletion.
import "./account.css";
import { useEffect, useRef, useState } from "react";
import { POST_ROUTES } from "../../../bridge/routes";
import type { StatusSnapshot } from "../../../bridge/status";
import { useAppServices } from "../../../shared/app-services";
import { EmptyNotice } from "../../../shared/components/EmptyNotice";
import { Spinner } from "../../../shared/components/Icon";
import { LegalReader, visibleLegalCatalogue } from "../../../shared/components/LegalReader";
import { fileNameOf, messageTone } from "../../../shared/format";
import { isAdministrator, isAffiliateFeatureUser } from "../../../shared/snapshot";
import { replyMessage, useDeleteAccount, useDeletionCode, useExportAccount, useLegalCatalogue, useAccountRefresh } from "../api/account";
import { filterSmsCode } from "./gate-rules";

const SECTIONS = [
  { id: "summary", label: "账户概览" },
  { id: "rewards", label: "邀请奖励" },
  { id: "security", label: "协议与安全" },
] as const;

const DELETION_PHRASE = "确认注销";
const DELETION_REASON = "用户通过客户端主动申请";

interface InviteRecord {
  invite_code?: { code?: string };
  registered_count?: number;
}

export function AccountPage({ snapshot }: { snapshot: StatusSnapshot }) {
  const { runAction, busy, refreshStatus, showToast } = useAppServices();
  const account = snapshot.account;
  const user = account?.account?.user;
  const invite = (account?.invite ?? null) as InviteRecord | null;
  const [current, setCurrent] = useState<string>("summary");
  const [notice, setNotice] = useState<string | null>(null);
  const [code, setCode] = useState("");
  const [phrase, setPhrase] = useState("");
  const [copied, setCopied] = useState<string | null>(null);
  const [reading, setReading] = useState<string | null>(null);
  const legal = useLegalCatalogue();
  const exporter = useExportAccount();
  const deletionCode = useDeletionCode();
  const deleter = useDeleteAccount();
  const repair = useAccountRefresh();
  const accountSync = useAccountRefresh();
  const [syncNote, setSyncNote] = useState<string | null>(null);
  const [exportNote, setExportNote] = useState<string | null>(null);
  const repaired = useRef(false);
  const signedIn = Boolean(account?.account);

  useEffect(() => {
    if (!signedIn || invite || repaired.current) return;
    repaired.current = true;
    repair
      .mutateAsync({})
      .then(() => refreshStatus())
      .catch((error: Error) => setNotice(`邀请信息自动恢复失败：${error.message}`));
    // Once per opening of the page: the ref, not the dependencies, decides.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [signedIn, invite]);

  useEffect(() => {
    if (!copied) return;
    const timer = window.setTimeout(() => setCopied(null), 1600);
    return () => window.clearTimeout(timer);
  }, [copied]);

  if (!signedIn || !user) return <EmptyNotice icon="user" title="尚未登录" detail="" />;

  const name = String(user.display_name ?? "");
  const phone = typeof user.phone_masked === "string" && user.phone_masked ? user.phone_masked : "未绑定手机号";
  const admin = isAdministrator(snapshot);
  const catalogue = visibleLegalCatalogue({ documents: legal.data?.documents ?? [] }, isAffiliateFeatureUser(snapshot));
  const dataCallRunning = exporter.isPending || deletionCode.isPending;

  function jump(id: string) {
    setCurrent(id);
    document.getElementById(`account-${id}`)?.scrollIntoView?.({ behavior: "smooth", block: "start" });
  }

  async function copyCode(value: string) {
    try {
      await navigator.clipboard.writeText(value);
      setCopied("已复制");
    } catch {
      setCopied("复制失败");
    }
  }

  async function exportData() {
    setExportNote(null);
    try {
      const reply = await exporter.mutateAsync({});
      const message = replyMessage(reply, "操作完成");
      // The file by its name and the folder as the seller finds it, not the workspace's inner path.
      const file = fileNameOf(reply?.path);
      const folder = reply?.folder ? `，保存在 ${reply.folder}` : "";
      setExportNote(file ? `${message}：${file}${folder}` : message);
    } catch (error) {
      setExportNote((error as Error).message);
    }
  }

  // A sync with the cloud out of reach runs until its attempts time out; the line beside the
  // button says it is running and then keeps the outcome, where a toast alone is easily missed.
  async function syncAccount() {
    setSyncNote("正在同步账号…");
    try {
      const message = replyMessage(await accountSync.mutateAsync({}), "账号数据已更新");
      setSyncNote(message);
      showToast(message, "success");
      void refreshStatus();
    } catch (error) {
      const message = (error as Error).message;
      setSyncNote(`账号同步失败：${message}`);
      showToast(message, "error");
    }
  }

  async function sendDeletionCode() {
    try {
      setNotice(replyMessage(await deletionCode.mutateAsync({}), "操作完成"));
    } catch (error) {
      setNotice((error as Error).message);
    }
  }

  async function deleteAccount() {
    try {
      const reply = await deleter.mutateAsync({ verification_code: code.trim(), reason: DELETION_REASON });
      setNotice(replyMessage(reply, "注销申请已提交"));
      void refreshStatus();
    } catch (error) {
      setNotice((error as Error).message);
    }
  }

  return (
    <section className="page account-page">
      <nav className="sub-nav" aria-label="账户分类">
        {SECTIONS.map((section) => (
          <button
            key={section.id}
            type="button"
            aria-current={current === section.id ? "true" : undefined}
            className={current === section.id ? "active" : ""}
            onClick={() => jump(section.id)}
          >
            {section.label}
          </button>
        ))}
      </nav>

      <div className="card" id="account-summary">
        <span className="avatar" aria-hidden="true">
          {name.charAt(0).toUpperCase()}
        </span>
        <p className="overline">VOSKETRA ACCOUNT</p>
        <h2>{name}</h2>
        <p className="muted">{phone}</p>
        <div className="actions">
          <button type="button" className="secondary" disabled={busy || accountSync.isPending} onClick={() => void syncAccount()}>
            {accountSync.isPending ? <Spinner /> : null}
            同步账号
          </button>
          <button
            type="button"
            className="danger"
            disabled={busy || accountSync.isPending}
            onClick={() => void runAction(POST_ROUTES.accountLogout, {}, "已退出登录")}
          >
            退出登录
          </button>
          {syncNote ? (
            <span role="status" className={`notice notice-${accountSync.isPending ? "info" : messageTone(syncNote)}`}>
              {syncNote}
            </span>
          ) : null}
        </div>
      </div>

      <div className="card" id="account-rewards">
        <p className="overline">INVITE REWARDS</p>
        {invite ? (
          <>
            <h3>我的邀请码</h3>
            <strong className="invite-code">{invite.invite_code?.code ?? ""}</strong>
            <button type="button" className="secondary" onClick={() => void copyCode(String(invite.invite_code?.code ?? ""))}>
              {copied ?? "复制"}
            </button>
            <p>
              <strong>{Number(invite.registered_count ?? 0)}</strong> 已注册
            </p>
          </>
        ) : (
          <>
            <h3>邀请信息暂未加载</h3>
            <p className="muted">系统正在自动恢复邀请信息，请稍候。</p>
          </>
        )}
      </div>

      <div className="card" id="account-security">
        <p className="overline">ACCOUNT &amp; DATA</p>
        <h2>账号、协议与数据</h2>
        <div className="block">
          <h3>导出账号数据</h3>
          <p className="muted">导出内容包括账号资料、用量记录和协议同意记录，不包含密码或登录令牌。</p>
          <div className="actions">
            <button type="button" className="secondary" disabled={dataCallRunning} onClick={() => void exportData()}>
              {exporter.isPending ? <Spinner /> : null}
              导出到下载目录
            </button>
            {exportNote ? (
              <span role="status" className={`notice notice-${messageTone(exportNote)} export-result`}>
                {exportNote}
              </span>
            ) : null}
          </div>
        </div>
        <div className="block">
          <h3>协议文件</h3>
          <p className="muted">
            {isAffiliateFeatureUser(snapshot) ? "可随时查看用户服务协议、隐私政策和分销规则。" : "可随时查看用户服务协议和隐私政策。"}
          </p>
          <div className="actions">
            {catalogue.documents.map((document) => (
              <button key={document.key} type="button" className="secondary" onClick={() => setReading(document.key)}>
                {document.title}
              </button>
            ))}
          </div>
        </div>
        <div className="block">
          <h3>注销账号</h3>
          <p className="muted">注销后将立即停止自动监控，并在所有设备上退出登录；个人数据将在七天后匿名化处理，法律要求保留的记录除外。</p>
          {admin ? (
            <p className="muted">管理员账号不能注销自己的账号。</p>
          ) : (
            <div className="deletion">
              <button type="button" className="secondary" disabled={dataCallRunning} onClick={() => void sendDeletionCode()}>
                发送注销验证码
              </button>
              <input
                aria-label="注销验证码"
                value={code}
                placeholder="6位短信验证码"
                inputMode="numeric"
                onChange={(event) => setCode(filterSmsCode(event.target.value))}
              />
              <input aria-label="注销确认" value={phrase} placeholder="输入“确认注销”" onChange={(event) => setPhrase(event.target.value)} />
              <button
                type="button"
                className="danger"
                disabled={!/^\d{6}$/.test(code) || phrase !== DELETION_PHRASE || deleter.isPending}
                onClick={() => void deleteAccount()}
              >
                永久注销账号
              </button>
            </div>
          )}
        </div>
        {notice ? (
          <p role="status" className={`notice notice-${messageTone(notice)}`}>
            {notice}
          </p>
        ) : null}
      </div>
      {reading ? <LegalReader catalogue={catalogue} documentKey={reading} onSelect={setReading} onClose={() => setReading(null)} /> : null}
    </section>
  );
}
