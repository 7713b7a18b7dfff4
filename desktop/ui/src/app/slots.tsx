// The screens the app shell hosts but other parts of the front end own. Each slot keeps the
// props the shell hands over; the feature that owns the screen replaces the stand-in body here.
import type { ReactNode } from "react";
import type { RuntimeRecord } from "../bridge/commands";
import { AccountPage, SignInGate as AccountSignInGate } from "../features/account";
import { AffiliateCentre, AffiliatesAdmin } from "../features/affiliate-admin";
import { OperationsScreen } from "../features/operations";
import { SettingsScreen, VocabularyPage } from "../features/settings";
import type { JsonObject, SessionRecord, StatusSnapshot } from "../bridge/status";
import { EmptyNotice } from "../shared/components/EmptyNotice";
import { SectionHeading } from "../shared/components/SectionHeading";
import { DashboardPage } from "../features/dashboard/components/DashboardPage";
import { MonitorPage } from "../features/dashboard/components/MonitorPage";
import { DeleteModal as IntakeDeleteModal } from "../features/intake/components/DeleteModal";
import { IntakeModal as RecordingIntakeModal } from "../features/intake/components/IntakeModal";
import { RerenderNotices as ReviewRerenderNotices } from "../features/review/components/RerenderNotices";
import { ReviewPage } from "../features/review/components/ReviewPage";
import { SamplingModal as SessionSamplingModal } from "../features/review/components/SamplingModal";
import type { DeletePrompt } from "./store";
import type { PageId } from "./pages";
import type { ThemePreference } from "./theme";

export interface PageProps {
  page: PageId;
  title: string;
  snapshot: StatusSnapshot;
  runtime: RuntimeRecord | undefined;
  navigate: (page: PageId) => void;
  reviewTab: "products" | "clips";
  setReviewTab: (tab: "products" | "clips") => void;
  openClip: string | null;
  setOpenClip: (metadata: string | null) => void;
  openSampling: (session: string) => void;
  theme: ThemePreference;
  setTheme: (preference: ThemePreference) => void;
}

export function PageContent(props: PageProps) {
  const { page, title } = props;
  if (page === "overview") return <DashboardPage snapshot={props.snapshot} navigate={props.navigate} setReviewTab={props.setReviewTab} />;
  if (page === "live") return <MonitorPage snapshot={props.snapshot} />;
  if (page === "review") return <ReviewPage {...props} />;
  if (page === "account") return <AccountPage snapshot={props.snapshot} />;
  if (page === "affiliate") return <AffiliateCentre snapshot={props.snapshot} />;
  if (page === "affiliates") return <AffiliatesAdmin snapshot={props.snapshot} />;
  if (page === "operations") return <OperationsScreen snapshot={props.snapshot} />;
  if (page === "learning") return <VocabularyPage snapshot={props.snapshot} />;
  if (page === "settings") {
    return <SettingsScreen snapshot={props.snapshot} runtime={props.runtime} theme={props.theme} setTheme={props.setTheme} />;
  }
  return (
    <section className="page">
      <SectionHeading overline={String(page).toUpperCase()} title={title} />
      <EmptyNotice title={title} detail="" />
    </section>
  );
}

export function SignInGate(props: { platformLabel: string; initialNotice: string | null }) {
  return <AccountSignInGate {...props} />;
}

export function SetupSettings(props: { snapshot: StatusSnapshot; runtime: RuntimeRecord | undefined; onComplete: () => void }) {
  return <SettingsScreen {...props} setupMode />;
}

export function SamplingModal({ session, onClose }: { session: SessionRecord; snapshot: StatusSnapshot; onClose: () => void }) {
  return <SessionSamplingModal key={session.session} session={session} onClose={onClose} />;
}

export interface IntakeModalProps {
  review: JsonObject & { session: string };
  snapshot: StatusSnapshot;
  waiting: number;
  onSwitch: () => void;
  /** Shown in place of another recording: it says so and its decisions wait a moment. */
  movedOn: boolean;
  onResolved: (session: string) => void;
  onRejected: (prompt: DeletePrompt) => void;
  /** 开始监控 / 暂停监控, kept within reach while a decision waits. */
  monitorControl: ReactNode;
}

export function IntakeModal(props: IntakeModalProps) {
  return <RecordingIntakeModal {...props} />;
}

export function DeleteModal(props: { prompt: DeletePrompt; onClosed: () => void }) {
  return <IntakeDeleteModal {...props} />;
}

/** Tells how each background re-render ended, whatever page is shown by then. */
export function RerenderNotices() {
  return <ReviewRerenderNotices />;
}
