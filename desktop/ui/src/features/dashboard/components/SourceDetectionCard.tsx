// The live-source diagnostics both the dashboard and the monitor page embed.
import type { StatusSnapshot } from "../../../bridge/status";
import { SectionHeading } from "../../../shared/components/SectionHeading";
import { formatDateTime } from "../../../shared/time";
import { sourceCells } from "../model";

export function SourceDetectionCard({ snapshot }: { snapshot: StatusSnapshot }) {
  const cells = sourceCells(snapshot.source_detection);
  const grid: [string, string | number][] = [
    ["发现线路", cells.candidates],
    ["验证通过", cells.verified],
    ["当前分辨率", cells.resolution],
    ["帧率", cells.fps],
    ["码率", cells.bitrate],
    ["编码 / 协议", cells.codec],
  ];
  return (
    <section className="card source-card" aria-label="直播源检测">
      <SectionHeading overline="SOURCE DIAGNOSTICS" title="直播源检测" aside={<span className={`pill tone-${cells.tone}`}>{cells.pillText}</span>} />
      <dl className="cell-grid">
        {grid.map(([label, value]) => (
          <div key={label}>
            <dt>{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
      <p className="muted">{cells.detail}</p>
      {cells.reason ? <p className="muted">选择原因：{cells.reason}</p> : null}
      <p className="muted">{cells.checkedAt ? `最近检测 ${formatDateTime(cells.checkedAt)}` : "尚无检测记录"}</p>
    </section>
  );
}
