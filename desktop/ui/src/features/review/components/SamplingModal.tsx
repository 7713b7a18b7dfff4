// "整场预览样片检查": the three sample clips of one session, each passed or sent back.
import "../review.css";
import { useState } from "react";
import type { SessionRecord } from "../../../bridge/status";
import { Spinner } from "../../../shared/components/Icon";
import { EmptyNotice } from "../../../shared/components/EmptyNotice";
import { MediaPlayer, mediaAddress } from "../../../shared/components/MediaPlayer";
import { Modal } from "../../../shared/components/Modal";
import { SellerName } from "../../../shared/components/SellerName";
import { reviewKeys, useMediaUrl, useReviewRefresh, useSamplingActions } from "../api/review";
import { sampleState, samplingOf, type SampleRecord } from "../model";
import { useEscape } from "./use-escape";

export function SamplingModal({ session, onClose }: { session: SessionRecord; onClose: () => void }) {
  const sampling = samplingOf(session);
  const [index, setIndex] = useState(0);
  const [failure, setFailure] = useState<string | null>(null);
  const { decide, complete } = useSamplingActions(session.session);
  const refresh = useReviewRefresh();
  useEscape(onClose);
  const shown = Math.min(index, Math.max(0, sampling.samples.length - 1));
  const sample = sampling.samples[shown] as SampleRecord | undefined;
  const running = decide.isPending || complete.isPending;

  const decideSample = async (decision: "passed" | "needs_changes") => {
    if (!sample) return;
    setFailure(null);
    try {
      await decide.mutateAsync({ metadata: String(sample.final_metadata ?? ""), decision });
    } catch (error) {
      setFailure((error as Error).message);
      return;
    }
    refresh();
    if (shown + 1 < sampling.samples.length) setIndex(shown + 1);
  };

  const finish = async () => {
    setFailure(null);
    try {
      await complete.mutateAsync();
    } catch (error) {
      setFailure((error as Error).message);
      return;
    }
    refresh();
    onClose();
  };

  return (
    <Modal title="整场预览样片检查" className="sampling-modal" onBackdrop={onClose}>
      <div className="modal-header">
        <div>
          <p className="overline">SESSION QUALITY CHECK</p>
          <h2>整场预览样片检查</h2>
        </div>
        <button type="button" className="text-button" onClick={onClose}>
          关闭
        </button>
      </div>
      <div className="tabs" role="tablist" aria-label="抽样视频">
        {sampling.samples.map((entry, position) => (
          <button
            key={String(entry.id ?? position)}
            type="button"
            role="tab"
            aria-selected={position === shown}
            className={position === shown ? "tab active" : "tab"}
            title={[entry.segment, entry.name].filter(Boolean).join(" · ") || undefined}
            onClick={() => setIndex(position)}
          >
            {position + 1} {entry.short_label || entry.segment || `样本 ${position + 1}`} {sampleState(entry.decision)}
          </button>
        ))}
      </div>
      {sample ? <SamplePlayer sample={sample} /> : null}
      {sample ? (
        <p className="muted">
          <SellerName label={sample.clip_label} name={sample.name} /> · {typeof sample.duration === "number" ? sample.duration.toFixed(1) : "—"} 秒 ·{" "}
          {sample.product_name || "待确认产品"}
        </p>
      ) : null}
      {failure ? <p role="alert" className="notice notice-error">{failure}</p> : null}
      <div className="modal-actions">
        <span className="muted">
          预览确认不生成正式成品 · 已通过 {sampling.passed} · 需调整 {sampling.needs_changes} · 待确认 {sampling.pending}
        </span>
        <button type="button" disabled={running || !sample} onClick={() => void decideSample("needs_changes")}>
          需要调整
        </button>
        <button type="button" disabled={running || !sample} onClick={() => void decideSample("passed")}>
          这条通过
        </button>
        <button type="button" className="primary" disabled={running || !sampling.ready_to_complete} onClick={() => void finish()}>
          {complete.isPending ? <Spinner /> : null}
          完成抽样检查
        </button>
      </div>
    </Modal>
  );
}

function SamplePlayer({ sample }: { sample: SampleRecord }) {
  const path = sample.video_available === true && sample.video ? sample.video : undefined;
  const media = useMediaUrl(reviewKeys.samplingMedia(path ?? ""), path);
  if (!path) return <EmptyNotice icon="video" title="预览样片正在生成" detail="稍后刷新即可预览这个抽样视频" />;
  return <MediaPlayer address={mediaAddress(media)} waiting={<Spinner label="正在读取样片" />} />;
}
