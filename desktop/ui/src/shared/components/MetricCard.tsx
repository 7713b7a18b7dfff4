import type { ReactNode } from "react";
import { Icon } from "./Icon";

export type MetricTone = "blue" | "green" | "violet" | "amber";

export interface MetricCardProps {
  icon: string;
  label: string;
  value: ReactNode;
  detail: ReactNode;
  tone?: MetricTone;
  /** Makes the whole card a button with a chevron. */
  action?: () => void;
}

export function MetricCard({ icon, label, value, detail, tone = "blue", action }: MetricCardProps) {
  const body = (
    <>
      <span className={`metric-icon tone-${tone}`}>
        <Icon name={icon} />
      </span>
      <span className="metric-text">
        <span className="metric-label">{label}</span>
        <strong className="metric-value">{value}</strong>
        <span className="metric-detail">{detail}</span>
      </span>
    </>
  );
  if (action) {
    return (
      <button type="button" className="metric-card metric-card-action" onClick={action}>
        {body}
        <Icon name="chevron" className="icon metric-chevron" />
      </button>
    );
  }
  return <div className="metric-card">{body}</div>;
}
