// Tab `products`: confirm each recorded session's product and open its three samples.
import type { SessionRecord, StatusSnapshot } from "../../../bridge/status";
import { POST_ROUTES } from "../../../bridge/routes";
import { useAppServices } from "../../../shared/app-services";
import { EmptyNotice } from "../../../shared/components/EmptyNotice";
import { ProductPicker } from "../../../shared/components/ProductPicker";
import { SectionHeading } from "../../../shared/components/SectionHeading";
import { sessionStart } from "../../../shared/time";
import { productTable, samplingOf } from "../model";

export interface ProductTableProps {
  snapshot: StatusSnapshot;
  openSampling: (session: string) => void;
  /** Opens the monitor page, where failed and clip-less segments are retried. */
  openMonitor: () => void;
}

export function ProductTable({ snapshot, openSampling, openMonitor }: ProductTableProps) {
  const { runAction, busy } = useAppServices();
  const table = productTable(snapshot);
  const catalogue = Array.isArray(snapshot.products_catalog) ? snapshot.products_catalog : [];
  return (
    <section className="card product-table" aria-label="直播产品确认">
      <dl className="summary-strip">
        <div>
          <dt>待确认产品</dt>
          <dd>{table.unconfirmedProducts}</dd>
        </div>
        <div>
          <dt>待确认样片</dt>
          <dd>{table.pendingSamples}</dd>
        </div>
        <div>
          <dt>已完成场次</dt>
          <dd>{table.finished}</dd>
        </div>
      </dl>
      <SectionHeading
        overline="PRODUCT CONFIRMATION"
        title="直播产品确认"
        aside={
          table.needingAction > 0 ? (
            <span className="pill tone-warning">{table.needingAction} 场待确认</span>
          ) : (
            <span className="pill tone-live">全部已确认</span>
          )
        }
      />
      <p className="muted">
        请先观看3条代表性样片判断本场产品，再选择产品库中的产品或输入自定义名称；这一步只保存产品和抽样结论，不会生成正式成品。
      </p>
      {table.rows.length === 0 ? (
        <EmptyNotice
          title="暂无可确认直播"
          detail={
            <>
              只有已生成抽样视频的场次会显示在这里；失败或无合格片段请到
              <button type="button" className="text-button inline-link" onClick={openMonitor}>
                直播监控的最近处理任务
              </button>
              处理
            </>
          }
        />
      ) : (
        <table className="data-table">
          <thead>
            <tr>
              <th>确认状态</th>
              <th>直播会话</th>
              <th>当前识别</th>
              <th>选择正确产品</th>
              <th>3条视频确认</th>
              <th>分段</th>
            </tr>
          </thead>
          <tbody>
            {table.rows.map((session) => {
              const sampling = samplingOf(session);
              const decided = sampling.passed + sampling.needs_changes;
              return (
                <tr key={session.session}>
                  <td>
                    <SessionState session={session} pendingSamples={sampling.pending} />
                  </td>
                  <td className="session-start" title={String(session.session_id ?? "")}>
                    <SessionStart text={sessionStart(session)} />
                  </td>
                  <td className="product-name">{session.product_name || "暂未识别"}</td>
                  <td>
                    <ProductPicker
                      key={session.product_key ?? ""}
                      session={session}
                      catalogue={catalogue}
                      busy={busy}
                      onSave={(productKey, customName) =>
                        void runAction(
                          POST_ROUTES.sessionProduct,
                          customName === undefined
                            ? { session: session.session, product_key: productKey }
                            : { session: session.session, product_key: "", product_name: customName },
                          "产品已确认；未生成正式成品",
                        )
                      }
                    />
                  </td>
                  <td>
                    {sampling.sample_count > 0 ? (
                      <div className="sample-cell">
                        {sampling.pending > 0 ? (
                          <span className="pill tone-warning">
                            已确认 {decided}/{sampling.sample_count}
                          </span>
                        ) : (
                          <span className="pill tone-live">
                            已完成 {sampling.sample_count}/{sampling.sample_count}
                          </span>
                        )}
                        <button type="button" onClick={() => openSampling(session.session)}>
                          {sampling.pending > 0 ? `查看并确认${sampling.sample_count}条样片` : "查看抽样"}
                        </button>
                      </div>
                    ) : (
                      <small className="muted">等待抽样视频生成</small>
                    )}
                  </td>
                  <td>{typeof session.segment_count === "number" ? session.segment_count : 0}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </section>
  );
}

/**
 * A session's row state. A confirmed product with samples still to watch is counted in "场待确认",
 * so its row says what it waits for instead of looking finished.
 */
function SessionState({ session, pendingSamples }: { session: SessionRecord; pendingSamples: number }) {
  if (session.product_manual_confirmed !== true) return <span className="pill tone-warning">待人工确认</span>;
  if (pendingSamples > 0) return <span className="pill tone-warning">待确认样片</span>;
  return <span className="pill tone-live">已人工确认</span>;
}

/** "2026-03-02 20:00" wraps between date and time only, never inside the date. */
function SessionStart({ text }: { text: string }) {
  const parts = text.split(" ");
  return (
    <>
      {parts.map((part, index) => (
        <span key={index}>
          {part}
          {index < parts.length - 1 ? " " : null}
        </span>
      ))}
    </>
  );
}
