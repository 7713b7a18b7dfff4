// The affiliate centre: the affiliate's own commissions, settlement name, Alipay payout account
// and payout applications; an administrator without an affiliate record sees it as a preview.
import "./affiliate.css";
import { useRef, useState } from "react";
import type { StatusSnapshot } from "../../../bridge/status";
import { useAppServices } from "../../../shared/app-services";
import { EmptyNotice } from "../../../shared/components/EmptyNotice";
import { SectionHeading } from "../../../shared/components/SectionHeading";
import { formatFen, messageTone } from "../../../shared/format";
import { payoutStatusLabel } from "../../../shared/labels";
import { payoutRequestId } from "../../../shared/payout";
import { isAdministrator } from "../../../shared/snapshot";
import { formatDateTime } from "../../../shared/time";
import { replyMessage, useBindAccount, usePayoutCaptcha, useRequestPayout, useSaveOwnName, useSendBindCode } from "../api/affiliate";
import { AffiliateMetrics, type AffiliateMetric } from "./AffiliateMetrics";
import { captchaAnswerInput, nameVerdict, normaliseName, smsCodeInput } from "./settlement-name";

interface Bucket {
  amount_fen?: number;
  orders?: number;
}

interface Payout {
  payout_id?: string;
  requested_at?: string;
  amount_fen?: number;
  status?: string;
}

interface AffiliateRecord {
  status?: string;
  settlement_name?: string;
  pending?: Bucket;
  available?: Bucket;
  paid?: Bucket;
  clawback_pending?: Bucket;
  minimum_payout_fen?: number;
  payouts?: Payout[];
  automatic_payout?: { enabled?: boolean; ready?: boolean };
  payout_account?: {
    configured?: boolean;
    masked_identity?: string;
    masked_name?: string;
    frozen?: boolean;
    freeze_until?: string;
    verified_at?: string;
  };
}

const EMPTY_BUCKET = { amount_fen: 0, orders: 0 };

const PREVIEW_RECORD: AffiliateRecord = {
  status: "admin_preview",
  settlement_name: "",
  pending: EMPTY_BUCKET,
  available: EMPTY_BUCKET,
  paid: EMPTY_BUCKET,
  clawback_pending: EMPTY_BUCKET,
  minimum_payout_fen: 0,
  payouts: [],
  automatic_payout: { enabled: false, ready: false },
  payout_account: { configured: false },
};

const SECTIONS = [
  { id: "operations", label: "运营情况" },
  { id: "withdrawal", label: "提现管理" },
] as const;

const fen = (bucket: Bucket | undefined) => Number(bucket?.amount_fen ?? 0);
const count = (bucket: Bucket | undefined) => Number(bucket?.orders ?? 0);

export function AffiliateCentre({ snapshot }: { snapshot: StatusSnapshot }) {
  const { refreshStatus } = useAppServices();
  const own = (snapshot.account?.affiliate ?? null) as AffiliateRecord | null;
  const approved = own?.status === "approved";
  const preview = !approved && isAdministrator(snapshot);
  const record: AffiliateRecord = approved && own ? own : PREVIEW_RECORD;
  const phoneMasked = snapshot.account?.account?.user?.phone_masked;

  const [current, setCurrent] = useState<string>("operations");
  const [notice, setNotice] = useState<string | null>(null);
  // An edit belongs to the name it started from; a new name from the cloud drops it.
  const [nameEdit, setNameEdit] = useState<{ base: string; value: string } | null>(null);
  const [changing, setChanging] = useState(false);
  const [identity, setIdentity] = useState("");
  const [realName, setRealName] = useState("");
  const [captchaAnswer, setCaptchaAnswer] = useState("");
  const [smsCode, setSmsCode] = useState("");
  const payoutKey = useRef<string | null>(null);

  const saveName = useSaveOwnName();
  const sendCode = useSendBindCode();
  const bind = useBindAccount();
  const payout = useRequestPayout();

  const account = record.payout_account ?? {};
  const bound = account.configured === true;
  const showBinding = approved && (!bound || changing);
  const captcha = usePayoutCaptcha(showBinding);

  if (!approved && !preview) {
    return (
      <section className="page">
        <EmptyNotice icon="share" title="分销中心暂不可用" detail="该入口仅对已审核通过的分销商账号开放" />
      </section>
    );
  }

  const snapshotName = String(record.settlement_name ?? "");
  const nameValue = nameEdit && nameEdit.base === snapshotName ? nameEdit.value : snapshotName;
  const nameSavable = !preview && !saveName.isPending && nameVerdict(nameValue, snapshotName) === "ok";
  const minimum = Number(record.minimum_payout_fen ?? 0);
  const ready = record.automatic_payout?.ready === true;
  const captchaToken = captcha.data?.captcha_token ?? "";
  const codeSendable = captchaAnswer.length === 4 && Boolean(captchaToken) && !sendCode.isPending;
  const bindable = Boolean(identity.trim()) && Boolean(realName.trim()) && /^\d{6}$/.test(smsCode) && !bind.isPending;
  const payoutEnabled =
    !preview && approved && ready && bound && account.frozen !== true && fen(record.available) >= minimum && !payout.isPending;
  const payoutLabel = !ready ? "支付宝自动提现服务配置中" : bound ? "申请支付宝自动提现" : "请先绑定支付宝";

  function jump(id: string) {
    setCurrent(id);
    document.getElementById(`affiliate-${id}`)?.scrollIntoView?.({ behavior: "smooth", block: "start" });
  }

  async function saveOwnName() {
    try {
      const reply = await saveName.mutateAsync({ settlement_name: normaliseName(nameValue) });
      setNameEdit(null);
      setNotice(replyMessage(reply, "分销商名称已保存"));
      void refreshStatus();
    } catch (error) {
      setNotice((error as Error).message);
    }
  }

  async function requestBindCode() {
    try {
      const reply = await sendCode.mutateAsync({ captcha_token: captchaToken, captcha_answer: captchaAnswer.trim().toUpperCase() });
      const masked = String(reply?.phone_masked ?? "");
      setNotice(
        reply?.development_code
          ? `验证码已发送到 ${masked}；开发验证码 ${reply.development_code}`
          : `验证码已发送到当前账号手机号 ${masked}`,
      );
    } catch (error) {
      setNotice((error as Error).message);
    }
    setCaptchaAnswer("");
    void captcha.refetch({ cancelRefetch: true });
  }

  async function bindAccount() {
    try {
      const reply = await bind.mutateAsync({
        identity: identity.trim(),
        identity_type: "ALIPAY_LOGON_ID",
        real_name: realName.trim(),
        verification_code: smsCode.trim(),
      });
      setNotice(replyMessage(reply, "支付宝收款账号已绑定"));
      setIdentity("");
      setRealName("");
      setCaptchaAnswer("");
      setSmsCode("");
      setChanging(false);
      void refreshStatus();
    } catch (error) {
      setNotice((error as Error).message);
    }
  }

  async function requestPayout() {
    // One key per payout until it goes through, so a retry after a time-out is paid once.
    const key = payoutKey.current ?? payoutRequestId();
    payoutKey.current = key;
    try {
      const reply = await payout.mutateAsync({ idempotency_key: key });
      payoutKey.current = null;
      setNotice(replyMessage(reply, "提现已进入支付宝自动打款队列"));
      void refreshStatus();
    } catch (error) {
      setNotice((error as Error).message);
    }
  }

  // Each card counts a bucket's items and says its amount.
  const metric = (label: string, bucket: Bucket | undefined, detail: string): Pick<AffiliateMetric, "label" | "value" | "detail"> => ({
    label,
    value: `${count(bucket)} 笔`,
    detail: `${formatFen(fen(bucket))}${detail}`,
  });
  const metrics: AffiliateMetric[] = [
    { ...metric("待结算佣金", record.pending, " 正在结算周期内"), icon: "sync", tone: "amber" },
    { ...metric("可提现佣金", record.available, " 已满足提现条件"), icon: "share", tone: "green" },
    { ...metric("累计已提现", record.paid, " 已完成结算"), icon: "check", tone: "blue" },
    { ...metric("退款追缴中", record.clawback_pending, " 待核对"), icon: "warning", tone: "violet" },
  ];

  return (
    <section className="page affiliate-page">
      <nav className="sub-nav" aria-label="分销中心分类">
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

      <div className="card" id="affiliate-operations">
        <SectionHeading overline="AFFILIATE OPERATIONS" title="我的分销运营情况" />
        <AffiliateMetrics metrics={metrics} />
        <p className="muted">
          这里只显示当前分销账号自己的佣金数据，不包含平台整体数据。
          {preview ? " 当前为管理员测试预览；真实提现仍需使用已开通的分销身份。" : ""}
        </p>
      </div>

      <div className="card" id="affiliate-withdrawal">
        <SectionHeading overline="AFFILIATE WALLET" title={preview ? "提现与收款管理（管理员测试预览）" : "提现与收款管理"} />
        <dl className="wallet-amounts">
          <div>
            <dt>可提现</dt>
            <dd>{formatFen(fen(record.available))}</dd>
          </div>
          <div>
            <dt>冻结中</dt>
            <dd>{formatFen(fen(record.pending))}</dd>
          </div>
          <div>
            <dt>累计已提现</dt>
            <dd>{formatFen(fen(record.paid))}</dd>
          </div>
        </dl>

        <div className="block affiliate-name">
          <label>
            <span>分销商名称</span>
            <input
              aria-label="分销商名称"
              value={nameValue}
              maxLength={80}
              placeholder="填写对外显示的分销商名称"
              disabled={preview}
              onChange={(event) => setNameEdit({ base: snapshotName, value: event.target.value })}
            />
          </label>
          <button type="button" className="secondary" disabled={!nameSavable} onClick={() => void saveOwnName()}>
            保存名称
          </button>
        </div>

        <p className="muted">最低提现金额 ¥{(minimum / 100).toFixed(2)}，提现申请由系统核验后通过支付宝自动打款。</p>

        {bound ? (
          <div className="block payout-account">
            <h3>已验证的支付宝收款资料</h3>
            <p>{[account.masked_identity, account.masked_name].filter(Boolean).join(" · ")}</p>
            <p className="muted">
              {account.frozen
                ? `更换保护期至 ${formatDateTime(account.freeze_until)}`
                : `已于 ${formatDateTime(account.verified_at)} 通过当前账号手机号验证`}
            </p>
            {approved ? (
              <button type="button" className="secondary" onClick={() => setChanging((open) => !open)}>
                {changing ? "取消更换" : "更换支付宝"}
              </button>
            ) : null}
          </div>
        ) : null}

        {showBinding ? (
          <div className="block payout-binding">
            <h3>{bound ? "更换支付宝收款资料" : "绑定支付宝收款资料"}</h3>
            <p className="muted">
              验证码只发送到当前账号手机号 {typeof phoneMasked === "string" && phoneMasked ? phoneMasked : "（尚未绑定）"}
            </p>
            <label>
              <span>支付宝账号</span>
              <input
                aria-label="支付宝账号"
                value={identity}
                maxLength={100}
                placeholder="支付宝登录手机号或邮箱"
                onChange={(event) => setIdentity(event.target.value)}
              />
            </label>
            <label>
              <span>支付宝实名姓名</span>
              <input
                aria-label="支付宝实名姓名"
                value={realName}
                maxLength={64}
                placeholder="必须与支付宝实名认证一致"
                onChange={(event) => setRealName(event.target.value)}
              />
            </label>
            <label>
              <span>图形验证码</span>
              <input
                aria-label="图形验证码"
                value={captchaAnswer}
                maxLength={4}
                placeholder="输入图中4位字符"
                onChange={(event) => setCaptchaAnswer(captchaAnswerInput(event.target.value))}
              />
            </label>
            <button
              type="button"
              className="captcha-image"
              aria-label="刷新提现绑定图形验证码"
              onClick={() => void captcha.refetch({ cancelRefetch: true })}
            >
              {captcha.data?.captcha_image && !captcha.isFetching ? <img src={captcha.data.captcha_image} alt="图形验证码，点击刷新" /> : null}
            </button>
            <label>
              <span>手机短信验证码</span>
              <input
                aria-label="手机短信验证码"
                value={smsCode}
                inputMode="numeric"
                maxLength={6}
                placeholder="6位短信验证码"
                onChange={(event) => setSmsCode(smsCodeInput(event.target.value))}
              />
            </label>
            <button type="button" className="secondary" disabled={!codeSendable} onClick={() => void requestBindCode()}>
              发送验证码
            </button>
            <button type="button" disabled={!bindable} onClick={() => void bindAccount()}>
              短信验证并保存
            </button>
            {bound ? <p className="muted">为防止账号被盗后改绑提现，更换成功后 48 小时内暂停发起新提现。</p> : null}
          </div>
        ) : null}

        <button type="button" disabled={!payoutEnabled} onClick={() => void requestPayout()}>
          {payoutLabel}
        </button>

        {notice ? (
          <p role="status" className={`notice notice-${messageTone(notice)}`}>
            {notice}
          </p>
        ) : null}
        <ul className="payout-list">
          {(record.payouts ?? []).slice(0, 6).map((item, index) => (
            <li key={item.payout_id ?? index}>
              <span>
                {formatDateTime(item.requested_at)} · {formatFen(Number(item.amount_fen ?? 0))}
              </span>
              <span className="pill">{payoutStatusLabel(String(item.status ?? ""))}</span>
            </li>
          ))}
        </ul>
      </div>
    </section>
  );
}
