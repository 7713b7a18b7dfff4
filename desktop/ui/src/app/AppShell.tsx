// The main window: sidebar navigation, top bar with the bell and "同步", the page or the
// start-up card, and the modals the shell opens over the page, in their stacking order.
import { useEffect, useMemo, useRef, useState } from "react";
import type { RuntimeRecord } from "../bridge/commands";
import { installClientUpdate, openClientUpdate } from "../bridge/invoke";
import type { StatusSnapshot } from "../bridge/status";
import { useAppServices } from "../shared/app-services";
import { Icon } from "../shared/components/Icon";
import { Modal } from "../shared/components/Modal";
import { MonitorToggle } from "../shared/components/MonitorToggle";
import { intakeTurn, nextWaitingSession, withResolvedSession } from "../shared/snapshot";
import { beijingLogTime } from "../shared/time";
import { reviewCounts } from "./badge";
import { backendAway, ConnectionContext, MonitorChangeContext, MonitorsStartingContext, sidebarStatus, staleBanner, type Connection } from "../shared/connection";
import { NotificationCentre } from "./NotificationCentre";
import { addReadIds, bellLabel, loadReadIds, notificationList, readIdsStorageKey, unreadCount } from "./notifications";
import { pageTitle, shownPage, visibleEntries, type PageId } from "./pages";
import { RestartBackendButton } from "./RestartBackendButton";
import { useClientUpdateNotice } from "./queries";
import { DeleteModal, IntakeModal, PageContent, RerenderNotices, SamplingModal, SetupSettings } from "./slots";
import { StartupCard } from "./startup/StartupCard";
import { useAppState, type AppStore } from "./store";
import type { ThemePreference } from "./theme";
import { UpdateModal, updateRoute } from "./update/UpdateModal";

export interface AppShellProps {
  store: AppStore;
  snapshot: StatusSnapshot | undefined;
  /** A fetch the seller started with 同步 is under way. */
  syncing: boolean;
  statusError: string | null;
  /** Whether the snapshot shown is still current, and when it was fetched (ms, 0: never). */
  connection: Connection;
  /** The backend came back and says monitoring is on; its monitors have not started yet. */
  monitorsStarting: boolean;
  /** The start or stop the seller asked for, while the snapshot does not show it yet. */
  monitorChange: "start" | "stop" | null;
  fetchedAt: number;
  syncNow: () => void;
  runtime: RuntimeRecord | undefined;
  refetchRuntime: () => void;
  startupFailed: boolean;
  reconnect: () => void;
  platformLabel: string;
  theme: ThemePreference;
  setTheme: (preference: ThemePreference) => void;
}

/** Signed in, sign-in required, and the account's first setup not yet done. */
export function inFirstSetup(snapshot: StatusSnapshot | undefined): boolean {
  const account = snapshot?.account;
  return Boolean(account && account.authenticated && account.required && !account.setup_completed);
}

export function AppShell(props: AppShellProps) {
  const { store, snapshot, runtime } = props;
  const state = useAppState(store, (current) => current);
  const { showToast } = useAppServices();
  const page = shownPage(state.page, snapshot);
  const { title, subtitle } = pageTitle(page);
  const counts = snapshot ? reviewCounts(snapshot) : { products: 0, clips: 0, total: 0 };

  const content = useRef<HTMLElement>(null);
  useEffect(() => {
    content.current?.scrollTo?.(0, 0);
  }, [page]);

  // Update notice and notifications.
  const update = useClientUpdateNotice();
  const os = runtime?.os;
  const list = useMemo(() => notificationList(update.data, snapshot, os), [update.data, snapshot, os]);
  const readKey = readIdsStorageKey(snapshot);
  const [read, setRead] = useState<{ key: string; ids: string[] }>(() => ({ key: readKey, ids: loadReadIds(readKey) }));
  const readIds = read.key === readKey ? read.ids : loadReadIds(readKey);
  useEffect(() => {
    if (read.key !== readKey) setRead({ key: readKey, ids: loadReadIds(readKey) });
  }, [read.key, readKey]);
  const readSet = useMemo(() => new Set(readIds), [readIds]);
  const unread = unreadCount(list, readSet);
  const [centreOpen, setCentreOpen] = useState(false);
  const markRead = (ids: string[]) => setRead({ key: readKey, ids: addReadIds(readIds, ids, readKey) });

  const [updating, setUpdating] = useState(false);
  const check = update.data?.update_available === true ? update.data : undefined;
  const runUpdate = async () => {
    if (!check) return;
    setUpdating(true);
    try {
      await (updateRoute(check) === "ota" ? installClientUpdate() : openClientUpdate());
      store.set({ dismissedUpdateVersion: String(check.latest_version ?? "") });
    } catch (error) {
      showToast((error as Error).message, "error");
    } finally {
      setUpdating(false);
    }
  };

  const firstSetup = inFirstSetup(snapshot);
  const showUpdate = check && !firstSetup && state.dismissedUpdateVersion !== String(check.latest_version ?? "");
  const showFirstSetup = snapshot && firstSetup && !state.firstSetupDismissed;
  const samplingSession = state.samplingSession
    ? snapshot?.sessions.find((session) => session?.session === state.samplingSession)
    : undefined;
  const intakeReviews = snapshot && !firstSetup && Array.isArray(snapshot.recording_reviews) ? snapshot.recording_reviews : [];
  const intake = intakeTurn(intakeReviews, state.resolvedIntakeSessions, state.intakeSession, state.deletePrompt !== null);
  const intakeReview = intake.shown;
  useEffect(() => {
    if (intakeReview && intakeReview.session !== state.intakeSession) store.set({ intakeSession: intakeReview.session });
  }, [intakeReview, state.intakeSession, store]);

  const version = runtime?.desktop_version || snapshot?.app?.version;
  const navigate = (next: PageId) => store.set({ page: next });
  const link = sidebarStatus(snapshot, props.connection, `v${version ?? ""} · ${props.platformLabel}`, props.monitorsStarting, props.monitorChange);
  const recordingRooms = typeof runtime?.recording_rooms === "number" ? runtime.recording_rooms : 0;
  const banner = snapshot ? staleBanner(props.connection, props.fetchedAt > 0 ? beijingLogTime(new Date(props.fetchedAt)) : "", recordingRooms) : null;

  // The intake modal gives way while the backend is away: no decision can be taken then, and the
  // banner under it holds the way back (重新启动后台). Only a decision resolves the recording, so
  // the modal returns with the backend.
  const intakeShown = intakeReview && snapshot && !backendAway(props.connection) ? intakeReview : undefined;
  const monitorControl = snapshot ? (
    <MonitorToggle monitoring={snapshot.service?.monitor_running === true || props.monitorsStarting} />
  ) : null;

  return (
    <ConnectionContext.Provider value={props.connection}>
    <MonitorsStartingContext.Provider value={props.monitorsStarting}>
    <MonitorChangeContext.Provider value={props.monitorChange}>
    <div className="app-shell">
      <aside className="sidebar">
        <div className="brand">
          <img src="./icon.png" alt="" width={36} height={36} />
          <div>
            <strong>Vosketra</strong>
            <span>OSTRAK STUDIO · VIDEO AI</span>
          </div>
        </div>
        <nav aria-label="主导航">
          {visibleEntries(snapshot).map((entry) => (
            <button
              key={entry.id}
              type="button"
              className={entry.id === page ? "nav-entry active" : "nav-entry"}
              aria-current={entry.id === page ? "page" : undefined}
              onClick={() => navigate(entry.id)}
            >
              <Icon name={entry.icon} />
              <span>{entry.label}</span>
              {entry.id === "review" && counts.total > 0 ? <span className="badge">{counts.total}</span> : null}
            </button>
          ))}
        </nav>
        <div className="sidebar-foot" role="status">
          <span className={link.dot ? `status-dot ${link.dot}` : "status-dot"} />
          <div>
            <strong>{link.title}</strong>
            <span>{link.detail}</span>
          </div>
        </div>
      </aside>
      <div className="main-column">
        <header className="top-bar">
          <div>
            <p className="overline">OSTRAK VIDEO INTELLIGENCE</p>
            <h1>{title}</h1>
            <p className="subtitle">{subtitle}</p>
          </div>
          <div className="top-actions">
            <button
              type="button"
              className={unread > 0 ? "icon-button bell unread" : "icon-button bell"}
              aria-label={bellLabel(unread)}
              title={list.length > 0 ? "打开通知中心" : "暂无通知"}
              disabled={!snapshot || list.length === 0}
              onClick={() => setCentreOpen(true)}
            >
              <Icon name="bell" />
              {unread > 0 ? (
                <span className="badge" aria-hidden="true">
                  {Math.min(unread, 99)}
                </span>
              ) : null}
            </button>
            <button type="button" className="sync" disabled={props.syncing} onClick={props.syncNow}>
              <Icon name="sync" className={props.syncing ? "icon spinning" : "icon"} />
              同步
            </button>
          </div>
        </header>
        <main className={banner ? "content stale" : "content"} ref={content}>
          {banner ? (
            <div className="connection-banner" role="alert">
              <Icon name="warning" />
              <div>
                <strong>{banner.title}</strong>
                <p>{banner.detail}</p>
              </div>
              {banner.offerRestart ? (
                <RestartBackendButton
                  onRestarted={props.reconnect}
                  onFailed={props.refetchRuntime}
                  showToast={showToast}
                  onRunning={(running) => store.set({ restartRequested: running })}
                />
              ) : null}
            </div>
          ) : null}
          {snapshot ? (
            <>
                {page === "review" ? (
                  <div className="tabs review-tabs" role="tablist">
                    <ReviewTab label="产品与抽样" count={counts.products} active={state.reviewTab === "products"} onClick={() => store.set({ reviewTab: "products" })} />
                    <ReviewTab label="成片验收" count={counts.clips} active={state.reviewTab === "clips"} onClick={() => store.set({ reviewTab: "clips" })} />
                  </div>
                ) : null}
                <PageContent
                  page={page}
                  title={title}
                  snapshot={snapshot}
                  runtime={runtime}
                  navigate={navigate}
                  reviewTab={state.reviewTab}
                  setReviewTab={(tab) => store.set({ reviewTab: tab })}
                  openClip={state.openClip}
                  setOpenClip={(metadata) => store.set({ openClip: metadata })}
                  openSampling={(session) => store.set({ samplingSession: session })}
                  theme={props.theme}
                  setTheme={props.setTheme}
                />
            </>
          ) : (
            <StartupCard
              failed={props.startupFailed}
              runtime={runtime}
              statusError={props.statusError}
              onReconnect={props.reconnect}
              onRuntimeStale={props.refetchRuntime}
              showToast={showToast}
            />
          )}
        </main>
      </div>

      {showUpdate && check ? (
        <UpdateModal
          check={check}
          os={os}
          running={updating}
          onDismiss={() => store.set({ dismissedUpdateVersion: String(check.latest_version ?? "") })}
          onUpdate={runUpdate}
        />
      ) : null}
      {showFirstSetup && snapshot ? (
        <Modal title="完成首次设置" className="first-setup">
          <img src="./icon.png" alt="" width={56} height={56} />
          <p className="overline">WELCOME TO VOSKETRA</p>
          <h2>完成首次设置</h2>
          <p>设置一次，之后打开客户端即可自动监控、录制和生成成片。</p>
          <SetupSettings snapshot={snapshot} runtime={runtime} onComplete={() => store.set({ firstSetupDismissed: true })} />
          <button type="button" className="text-button" onClick={() => store.set({ firstSetupDismissed: true })}>
            暂时跳过，先查看客户端
          </button>
        </Modal>
      ) : null}
      {samplingSession && snapshot ? (
        <SamplingModal session={samplingSession} snapshot={snapshot} onClose={() => store.set({ samplingSession: null })} />
      ) : null}
      {intakeShown && snapshot ? (
        <IntakeModal
          key={intakeShown.session}
          review={intakeShown}
          monitorControl={monitorControl}
          snapshot={snapshot}
          waiting={intake.waiting}
          movedOn={state.intakeSession !== null && state.intakeSession !== intakeShown.session}
          onSwitch={() =>
            store.set((current) => ({
              intakeSession: nextWaitingSession(intakeReviews, current.resolvedIntakeSessions, intakeShown.session) ?? current.intakeSession,
            }))
          }
          onResolved={(session) =>
            store.set((current) => ({ resolvedIntakeSessions: withResolvedSession(current.resolvedIntakeSessions, session) }))
          }
          onRejected={(prompt) => store.set({ deletePrompt: prompt })}
        />
      ) : null}
      {snapshot ? <RerenderNotices /> : null}
      {state.deletePrompt ? <DeleteModal prompt={state.deletePrompt} onClosed={() => store.set({ deletePrompt: null })} /> : null}
      {centreOpen ? (
        <NotificationCentre
          list={list}
          read={readSet}
          onMarkRead={markRead}
          onClose={() => setCentreOpen(false)}
          onOpen={(target) => {
            setCentreOpen(false);
            store.set({
              page: target.page,
              ...(target.reviewTab ? { reviewTab: target.reviewTab } : {}),
              ...(target.clip ? { openClip: target.clip } : {}),
            });
          }}
        />
      ) : null}
    </div>
    </MonitorChangeContext.Provider>
    </MonitorsStartingContext.Provider>
    </ConnectionContext.Provider>
  );
}

function ReviewTab({ label, count, active, onClick }: { label: string; count: number; active: boolean; onClick: () => void }) {
  return (
    <button type="button" role="tab" aria-selected={active} className={active ? "tab active" : "tab"} onClick={onClick}>
      {label}
      {count > 0 ? <span className="badge">{count}</span> : null}
    </button>
  );
}

