// The full-window sign-in gate: sign in, register with picture and SMS codes, reset the password.
import "./account.css";
import { useEffect, useState, type FormEvent } from "react";
import { Icon } from "../../../shared/components/Icon";
import { LegalReader } from "../../../shared/components/LegalReader";
import { useAppServices } from "../../../shared/app-services";
import {
  replyMessage,
  useCaptcha,
  useLegalCatalogue,
  useLogin,
  useRegister,
  useResetPassword,
  useSendCode,
  type GateMode,
} from "../api/account";
import {
  acceptedDocuments,
  canSendCode,
  canSubmit,
  filterCaptchaAnswer,
  filterInviteCode,
  filterPhone,
  filterSmsCode,
} from "./gate-rules";

type Tone = "success" | "error";
interface Notice {
  text: string;
  tone: Tone;
}

const HEADINGS: Record<GateMode, { eyebrow: string; title: string; subtitle: string | null }> = {
  login: { eyebrow: "WELCOME BACK", title: "登录 Vosketra", subtitle: "继续你的直播素材生产任务" },
  register: { eyebrow: "CREATE ACCOUNT", title: "创建 Vosketra 账号", subtitle: null },
  reset: { eyebrow: "RESET PASSWORD", title: "重置账号密码", subtitle: "通过短信验证码设置一个新密码" },
};

const SUBMIT_LABELS: Record<GateMode, string> = { login: "登录并继续", register: "验证并创建账号", reset: "确认重置密码" };

export function SignInGate({ platformLabel, initialNotice }: { platformLabel: string; initialNotice: string | null }) {
  const { refreshStatus } = useAppServices();
  const [mode, setMode] = useState<GateMode>("login");
  const [phone, setPhone] = useState("");
  const [password, setPassword] = useState("");
  const [displayName, setDisplayName] = useState("");
  const [inviteCode, setInviteCode] = useState("");
  const [smsCode, setSmsCode] = useState("");
  const [captchaAnswer, setCaptchaAnswer] = useState("");
  const [consent, setConsent] = useState(false);
  const [notice, setNotice] = useState<Notice | null>(initialNotice ? { text: initialNotice, tone: "error" } : null);
  const [countdown, setCountdown] = useState(0);
  const [refreshing, setRefreshing] = useState(false);
  const [reading, setReading] = useState<string | null>(null);

  const legal = useLegalCatalogue();
  const captcha = useCaptcha(mode);
  const sendCode = useSendCode();
  const login = useLogin();
  const register = useRegister();
  const reset = useResetPassword();
  const submit = mode === "login" ? login : mode === "register" ? register : reset;

  // One interval for the whole countdown, so every elapsed second counts even when renders lag.
  const counting = countdown > 0;
  useEffect(() => {
    if (!counting) return;
    const timer = window.setInterval(() => setCountdown((value) => Math.max(0, value - 1)), 1000);
    return () => window.clearInterval(timer);
  }, [counting]);

  const documents = (legal.data?.documents ?? []).filter((document) => document.key !== "affiliate");
  const required = legal.data?.registration_required ?? [];
  const consentDocuments = required
    .map((entry) => documents.find((document) => document.key === entry.key))
    .filter((document) => document !== undefined);
  const captchaToken = captcha.data?.captcha_token ?? "";
  const captchaBusy = captcha.isFetching || refreshing;
  const fields = { mode, phone, password, displayName, inviteCode, smsCode, captchaAnswer, consent };
  const submittable = canSubmit(fields, required.length);
  const sendable = canSendCode(fields, { captchaToken, captchaBusy, countdown, sending: sendCode.isPending });

  async function refreshCaptcha(force: boolean) {
    if (captcha.isFetching && !force) return;
    setCaptchaAnswer("");
    setRefreshing(true);
    try {
      await captcha.refetch({ cancelRefetch: true });
    } finally {
      setRefreshing(false);
    }
  }

  function changeMode(next: GateMode) {
    setMode(next);
    setNotice(null);
    setSmsCode("");
    setCaptchaAnswer("");
    setPassword("");
    setCountdown(0);
    setConsent(false);
    setRefreshing(false);
    sendCode.reset();
    login.reset();
    register.reset();
    reset.reset();
  }

  async function onSendCode() {
    if (!sendable) return;
    try {
      const reply = await sendCode.mutateAsync({
        phone: phone.trim(),
        purpose: mode === "register" ? "register" : "reset_password",
        captcha_token: captchaToken,
        captcha_answer: captchaAnswer.trim().toUpperCase(),
      });
      const seconds = typeof reply?.retry_after_seconds === "number" ? reply.retry_after_seconds : 60;
      setCountdown(seconds);
      if (reply && typeof reply.development_code === "string" && reply.development_code) {
        setSmsCode(filterSmsCode(reply.development_code));
        setNotice({ text: "开发环境验证码已自动填入", tone: "success" });
      } else {
        setNotice({ text: replyMessage(reply, "验证码已发送"), tone: "success" });
      }
    } catch (error) {
      setNotice({ text: (error as Error).message, tone: "error" });
    }
    void refreshCaptcha(true);
  }

  async function onSubmit(event: FormEvent) {
    event.preventDefault();
    if (!submittable || submit.isPending) return;
    setNotice(null);
    const submittedMode = mode;
    try {
      let reply;
      if (submittedMode === "login") {
        reply = await login.mutateAsync({ phone: phone.trim(), password });
      } else if (submittedMode === "register") {
        reply = await register.mutateAsync({
          phone: phone.trim(),
          password,
          display_name: displayName.trim(),
          verification_code: smsCode.trim(),
          invite_code: inviteCode.trim().toUpperCase(),
          accepted_documents: acceptedDocuments(required),
        });
      } else {
        reply = await reset.mutateAsync({ phone: phone.trim(), verification_code: smsCode.trim(), new_password: password });
      }
      setPassword("");
      setSmsCode("");
      if (submittedMode === "reset") {
        changeMode("login");
        setNotice({ text: "密码已重置，请使用新密码登录", tone: "success" });
        return;
      }
      if (submittedMode === "register") setNotice({ text: replyMessage(reply, "账号创建成功，正在进入工作台"), tone: "success" });
      else setNotice(null);
      void refreshStatus();
    } catch (error) {
      setNotice({ text: (error as Error).message, tone: "error" });
    }
  }

  const heading = HEADINGS[mode];
  const image = captchaBusy || !captchaToken ? null : (captcha.data?.captcha_image ?? null);

  return (
    <main className="sign-in-gate" aria-label="登录">
      <section className="gate-visual">
        <div className="gate-brand">
          <img src="./icon.png" alt="" width={40} height={40} />
          <div>
            <strong>Vosketra</strong>
            <span>OSTRAK STUDIO · VIDEO AI</span>
          </div>
        </div>
        <p className="overline">AI LIVE PRODUCTION</p>
        <h1>
          让每一场直播
          <br />
          自动变成可用素材
        </h1>
        <p>登录后即可使用Ostrak云端字幕、内容分析与自动成片服务。模型密钥由服务器统一保护，客户端无需配置。</p>
        <ul className="gate-features">
          <li>
            <Icon name="video" />
            自动监控与原画录制
          </li>
          <li>
            <Icon name="check" />
            Ostrak云端字幕与AI分析
          </li>
        </ul>
        <p className="gate-foot">Vosketra Client · {platformLabel}</p>
      </section>

      <section className="gate-card">
        {mode !== "login" ? (
          <button type="button" className="text-button" onClick={() => changeMode("login")}>
            返回登录
          </button>
        ) : null}
        <svg className="gate-lock" viewBox="0 0 24 24" width="28" height="28" aria-hidden="true" focusable="false">
          <path d="M6 11h12v10H6zM8 11V7a4 4 0 0 1 8 0v4" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinejoin="round" />
        </svg>
        <p className="overline">{heading.eyebrow}</p>
        <h2>{heading.title}</h2>
        {heading.subtitle ? <p className="muted">{heading.subtitle}</p> : null}

        <form className="gate-form" onSubmit={onSubmit} noValidate>
          {mode === "register" ? (
            <>
              <label>
                称呼
                <input value={displayName} placeholder="团队或个人名称" onChange={(event) => setDisplayName(event.target.value)} />
              </label>
              <label>
                邀请码（必填）
                <input
                  value={inviteCode}
                  placeholder="请输入8位邀请码"
                  autoCapitalize="characters"
                  onChange={(event) => setInviteCode(filterInviteCode(event.target.value))}
                />
              </label>
            </>
          ) : null}
          <label>
            手机号
            <input
              value={phone}
              placeholder="中国大陆手机号"
              inputMode="numeric"
              autoComplete="tel"
              onChange={(event) => setPhone(filterPhone(event.target.value))}
            />
          </label>
          {mode !== "login" ? (
            <>
              <label>
                图形验证码
                <input
                  value={captchaAnswer}
                  placeholder="输入图中4位字符"
                  onChange={(event) => setCaptchaAnswer(filterCaptchaAnswer(event.target.value))}
                />
              </label>
              <div className="gate-captcha">
                <button type="button" className="captcha-image" aria-label="刷新图形验证码" onClick={() => void refreshCaptcha(false)}>
                  {image ? <img src={image} alt="图形验证码，点击刷新" /> : <Icon name="sync" className="icon spinning" />}
                </button>
                <button type="button" className="text-button" onClick={() => void refreshCaptcha(false)}>
                  {captcha.isFetching ? "正在刷新…" : "看不清？换一张"}
                </button>
              </div>
              <label>
                短信验证码
                <input
                  value={smsCode}
                  placeholder="6位验证码"
                  inputMode="numeric"
                  autoComplete="one-time-code"
                  onChange={(event) => setSmsCode(filterSmsCode(event.target.value))}
                />
              </label>
              <button type="button" className="secondary" disabled={!sendable} onClick={() => void onSendCode()}>
                {sendCode.isPending ? <span className="spinner" aria-label="正在发送" /> : countdown > 0 ? `${countdown}s` : "发送验证码"}
              </button>
            </>
          ) : null}
          <label>
            {mode === "reset" ? "新密码" : "密码"}
            <input
              type="password"
              value={password}
              placeholder="至少8位"
              autoComplete={mode === "login" ? "current-password" : "new-password"}
              onChange={(event) => setPassword(event.target.value)}
            />
          </label>

          {mode === "login" ? (
            <button type="button" className="text-button" onClick={() => changeMode("reset")}>
              忘记密码？
            </button>
          ) : null}
          {mode === "register" ? (
            <div className="gate-consent">
              <label>
                <input type="checkbox" checked={consent} onChange={(event) => setConsent(event.target.checked)} />
                我已阅读并同意
              </label>
              {consentDocuments.map((document, index) => (
                <span key={document.key}>
                  {index > 0 ? "、" : null}
                  <button type="button" className="text-button" onClick={() => setReading(document.key)}>
                    《{document.title}》
                  </button>
                </span>
              ))}
            </div>
          ) : null}
          {notice ? (
            <p role={notice.tone === "error" ? "alert" : "status"} className={`notice notice-${notice.tone}`}>
              <Icon name={notice.tone === "success" ? "check" : "warning"} />
              {notice.text}
            </p>
          ) : null}
          <button type="submit" className="primary" disabled={!submittable || submit.isPending}>
            {submit.isPending ? <span className="spinner" aria-hidden="true" /> : null}
            {SUBMIT_LABELS[mode]}
          </button>
        </form>

        <p className="gate-switch">
          {mode === "login" ? "还没有账号？" : "已经有账号？"}
          <button type="button" className="text-button" onClick={() => changeMode(mode === "login" ? "register" : "login")}>
            {mode === "login" ? "立即注册" : "返回登录"}
          </button>
        </p>
        <p className="gate-legal">
          注册前请阅读
          {documents.slice(0, 3).map((document) => (
            <button key={document.key} type="button" className="text-button" onClick={() => setReading(document.key)}>
              {document.title}
            </button>
          ))}
        </p>
      </section>
      {reading && legal.data ? (
        <LegalReader catalogue={{ documents }} documentKey={reading} onSelect={setReading} onClose={() => setReading(null)} />
      ) : null}
    </main>
  );
}
