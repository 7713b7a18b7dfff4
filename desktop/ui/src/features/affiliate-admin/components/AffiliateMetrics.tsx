// The four commission figures that open both affiliate pages, one grid of metric cards.
import { MetricCard, type MetricCardProps } from "../../../shared/components/MetricCard";

export type AffiliateMetric = Omit<MetricCardProps, "action">;

export function AffiliateMetrics({ metrics }: { metrics: AffiliateMetric[] }) {
  return (
    <div className="metric-grid affiliate-metrics">
      {metrics.map((metric) => (
        <MetricCard key={metric.label} {...metric} />
      ))}
    </div>
  );
}
