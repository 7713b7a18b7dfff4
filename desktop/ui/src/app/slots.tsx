// The screens the app shell hosts but other parts of the front end own. Each slot keeps the
// props the shell hands over; the feature that owns the screen replaces the stand-in body here.
import type { RuntimeRecord } from "../bridge/commands";
import { AccountPage, SignInGate as AccountSignInGate } from "../features/account";
import { SettingsScreen, VocabularyPage } from "../features/settings";
import type { JsonObject, SessionRecord, StatusSnapshot } from "../bridge/status";
import { EmptyNotice } from "../shared/components/EmptyNotice";
import { Modal } from "../shared/components/Modal";
import { SectionHeading } from "../shared/components/SectionHeading";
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

export function PageContent({ page, title, ...props }: PageProps) {
  if (page === "account") return <AccountPage snapshot={props.snapshot} />;
  if (page === "learning") return <VocabularyPage snapshot={props.snapshot} />;
  if (page === "settings") {
    return <SettingsScreen snapshot={props.snapshot} runtime={props.runtime} theme={props.theme} setTheme={props.setTheme} />;
  }
  return (
    <section className="page">
      <SectionHeading overline={page.toUpperCase()} title={title} />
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

export function SamplingModal({ onClose }: { session: SessionRecord; snapshot: StatusSnapshot; onClose: () => void }) {
  return (
    <Modal title="样片抽检" heading="样片抽检" onBackdrop={onClose}>
      {null}
    </Modal>
  );
}

export interface IntakeModalProps {
  review: JsonObject & { session: string };
  snapshot: StatusSnapshot;
  onResolved: (session: string) => void;
  onRejected: (prompt: DeletePrompt) => void;
}

export function IntakeModal({ review }: IntakeModalProps) {
  return (
    <Modal title="录播内容确认" overline="BEFORE SPEECH RECOGNITION" heading="确认直播内容和本场产品">
      <p>{String(review.session_name ?? review.session)}</p>
    </Modal>
  );
}

export function DeleteModal({ prompt }: { prompt: DeletePrompt; onClosed: () => void }) {
  return (
    <Modal title="删除录播确认" overline="RECORDING RETENTION" heading="是否删除这场录播？">
      <p>{String(prompt.session_name ?? prompt.session)}</p>
    </Modal>
  );
}
