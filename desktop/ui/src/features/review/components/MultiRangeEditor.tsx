// "非连续来源片段": the ranges of a clip assembled from several parts of the recording.
import type { ClipRange } from "../../../shared/timeline";
import { CLIP_ROLES } from "../../../shared/labels";
import { moveRange, removeRange, setRole, setSourceEnd, setSourceStart, setTransitionDuration, setTransitionType } from "../model";

const one = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value.toFixed(1) : "—");

export const TRANSITIONS: [string, string][] = [
  ["cut", "直接切换"],
  ["crossfade", "交叉淡化"],
  ["dip_to_black", "淡黑过渡"],
];

export function MultiRangeEditor({ ranges, onChange }: { ranges: ClipRange[]; onChange: (ranges: ClipRange[]) => void }) {
  // A typed number is taken when the field is left; the field then shows what was kept.
  const commit = (field: HTMLInputElement, next: ClipRange[], kept: (next: ClipRange[]) => unknown) => {
    field.value = String(kept(next));
    onChange(next);
  };
  const length = ranges.reduce((max, range) => Math.max(max, typeof range.output_end === "number" ? range.output_end : 0), 0);
  return (
    <section className="multi-range" aria-label="非连续来源片段">
      <div className="section-heading">
        <div>
          <h3>非连续来源片段</h3>
          <p className="muted">可逐段调整时间、叙事角色、顺序和转场；原始来源始终保留。</p>
        </div>
        <span>
          {ranges.length} 段 · {length.toFixed(1)} 秒
        </span>
      </div>
      <ol>
        {ranges.map((range, index) => {
          const first = index === 0;
          const type = String(range.transition?.type ?? "cut");
          const label = `第 ${index + 1} 段`;
          return (
            <li key={index} className="range-row" aria-label={label}>
              <div className="range-head">
                <strong>{index + 1}</strong> {String(range.segment_id ?? "")} 成片 {one(range.output_start)}–{one(range.output_end)} 秒 · 评分{" "}
                {typeof range.score === "number" ? range.score : "—"}
                <button type="button" disabled={first} onClick={() => onChange(moveRange(ranges, index, -1))}>
                  向前移动
                </button>
                <button type="button" disabled={index === ranges.length - 1} onClick={() => onChange(moveRange(ranges, index, 1))}>
                  向后移动
                </button>
                <button type="button" disabled={ranges.length <= 2} onClick={() => onChange(removeRange(ranges, index))}>
                  删除这个来源片段
                </button>
              </div>
              <div className="range-fields">
                <label className="field">
                  <span>叙事角色</span>
                  <select
                    aria-label={`${label} 叙事角色`}
                    value={first ? "hook" : String(range.role ?? "")}
                    disabled={first}
                    onChange={(event) => onChange(setRole(ranges, index, event.target.value))}
                  >
                    {CLIP_ROLES.map((role) => (
                      <option key={role.key} value={role.key}>
                        {role.label}
                      </option>
                    ))}
                  </select>
                </label>
                <label className="field">
                  <span>原片开始</span>
                  <input
                    type="number"
                    step={0.1}
                    min={0}
                    aria-label={`${label} 原片开始`}
                    defaultValue={range.source_start}
                    key={`start-${range.source_start}`}
                    onBlur={(event) => commit(event.target, setSourceStart(ranges, index, event.target.value), (next) => next[index].source_start)}
                  />
                </label>
                <label className="field">
                  <span>原片结束</span>
                  <input
                    type="number"
                    step={0.1}
                    aria-label={`${label} 原片结束`}
                    defaultValue={range.source_end}
                    key={`end-${range.source_end}`}
                    onBlur={(event) => commit(event.target, setSourceEnd(ranges, index, event.target.value), (next) => next[index].source_end)}
                  />
                </label>
                {first ? null : (
                  <>
                    <label className="field">
                      <span>转场</span>
                      <select aria-label={`${label} 转场`} value={type} onChange={(event) => onChange(setTransitionType(ranges, index, event.target.value))}>
                        {TRANSITIONS.map(([value, text]) => (
                          <option key={value} value={value}>
                            {text}
                          </option>
                        ))}
                      </select>
                    </label>
                    <label className="field">
                      <span>转场秒数</span>
                      <input
                        type="number"
                        step={0.1}
                        min={0}
                        max={0.8}
                        aria-label={`${label} 转场秒数`}
                        disabled={type === "cut"}
                        defaultValue={range.transition?.duration ?? 0}
                        key={`transition-${range.transition?.duration ?? 0}`}
                        onBlur={(event) => commit(event.target, setTransitionDuration(ranges, index, event.target.value), (next) => next[index].transition?.duration ?? 0)}
                      />
                    </label>
                  </>
                )}
              </div>
              <p className="muted">{String(range.transcript || range.reason || "该片段暂无字幕摘要")}</p>
            </li>
          );
        })}
      </ol>
    </section>
  );
}
