// The vocabulary page: subtitle corrections learned from the seller's edits.
import "./settings.css";
import { useState } from "react";
import { POST_ROUTES } from "../../../bridge/routes";
import type { StatusSnapshot } from "../../../bridge/status";
import { useAppServices } from "../../../shared/app-services";
import { EmptyNotice } from "../../../shared/components/EmptyNotice";
import { MetricCard } from "../../../shared/components/MetricCard";
import { confirmationCount, vocabularyItems, type VocabularyFilter, type VocabularyItem } from "./settings-rules";

const FILTERS: { id: VocabularyFilter; label: string }[] = [
  { id: "pending", label: "待确认" },
  { id: "learned", label: "已学习" },
  { id: "all", label: "全部" },
];

const number = (value: unknown) => (typeof value === "number" ? value : 0);

export function VocabularyPage({ snapshot }: { snapshot: StatusSnapshot }) {
  const { runAction, busy } = useAppServices();
  const [filter, setFilter] = useState<VocabularyFilter>("pending");
  const learning = (snapshot.learning ?? {}) as Record<string, unknown>;
  const items = vocabularyItems(Array.isArray(learning.items) ? (learning.items as VocabularyItem[]) : [], filter);
  const act = (action: "approve" | "dismiss" | "forget", item: VocabularyItem) =>
    void runAction(POST_ROUTES.vocabularyAction, { action, wrong: item.wrong, correct: item.correct });

  return (
    <section className="page vocabulary-page">
      <div className="metrics">
        <MetricCard icon="info" label="待确认" value={number(learning.pending_count)} detail="等待人工核对" tone="amber" />
        <MetricCard icon="check" label="已学会" value={number(learning.learned_count)} detail="自动用于后续字幕" tone="green" />
        <MetricCard icon="warning" label="冲突" value={number(learning.conflict_count)} detail="需要选择正确写法" tone="violet" />
        <MetricCard icon="book" label="生效门槛" value={`${number(learning.minimum_confirmations)} 次`} detail="连续同样纠错后生效" />
      </div>
      <div className="card">
        <div className="section-heading">
          <div>
            <p className="overline">VOCABULARY LEARNING</p>
            <h2>字幕纠错学习记录</h2>
          </div>
          <div className="segmented" role="group" aria-label="纠错筛选">
            {FILTERS.map((entry) => (
              <button key={entry.id} type="button" aria-pressed={filter === entry.id} className={filter === entry.id ? "active" : ""} onClick={() => setFilter(entry.id)}>
                {entry.label}
              </button>
            ))}
          </div>
        </div>
        {items.length === 0 ? (
          <EmptyNotice icon="book" title="当前没有待处理纠错" detail="在成片验收里修改字幕后，系统会自动记录并学习" />
        ) : (
          <ul className="vocabulary-list">
            {items.map((item) => {
              const learned = item.status === "learned" || item.status === "approved";
              return (
                <li key={`${item.wrong}\u0000${item.correct}`}>
                  <s>{item.wrong}</s>
                  <span aria-hidden="true"> → </span>
                  <strong>{item.correct}</strong>
                  <span className="muted">{confirmationCount(item)} 次确认</span>
                  {learned ? (
                    <button type="button" className="secondary" disabled={busy} onClick={() => act("forget", item)}>
                      撤销
                    </button>
                  ) : (
                    <>
                      <button type="button" className="secondary" disabled={busy} onClick={() => act("dismiss", item)}>
                        忽略
                      </button>
                      <button type="button" className="primary" disabled={busy} onClick={() => act("approve", item)}>
                        确认学习
                      </button>
                    </>
                  )}
                </li>
              );
            })}
          </ul>
        )}
      </div>
    </section>
  );
}
