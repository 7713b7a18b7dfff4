// The navigation: page ids, labels, who sees them, and which page is shown.
import type { StatusSnapshot } from "../bridge/status";
import { isAdministrator, isAffiliateFeatureUser } from "../shared/snapshot";

export type PageId =
  | "overview"
  | "live"
  | "review"
  | "learning"
  | "affiliate"
  | "affiliates"
  | "operations"
  | "account"
  | "settings";

type Audience = "everyone" | "affiliate" | "admin";

export interface NavEntry {
  id: PageId;
  label: string;
  icon: string;
  audience: Audience;
  subtitle: string;
}

export const NAV_ENTRIES: NavEntry[] = [
  { id: "overview", label: "工作台", icon: "home", audience: "everyone", subtitle: "查看运行状态和需要处理的事项" },
  { id: "live", label: "直播监控", icon: "live", audience: "everyone", subtitle: "管理开播监控并查看处理进度" },
  { id: "review", label: "审核中心", icon: "review", audience: "everyone", subtitle: "确认直播产品并验收最终成片" },
  { id: "learning", label: "字幕词库", icon: "book", audience: "everyone", subtitle: "管理字幕纠错和专属词汇" },
  { id: "affiliate", label: "分销中心", icon: "share", audience: "affiliate", subtitle: "查看分销运营情况并管理佣金提现" },
  { id: "affiliates", label: "分销管理", icon: "users", audience: "admin", subtitle: "查看分销商、邀请状态、佣金和结算数据" },
  { id: "operations", label: "运营与统计", icon: "chart", audience: "admin", subtitle: "查看运营概览、模型成本和管理员操作审计" },
  { id: "account", label: "账户", icon: "user", audience: "everyone", subtitle: "管理账号、同步与数据" },
  { id: "settings", label: "设置", icon: "settings", audience: "everyone", subtitle: "配置直播来源与本机生产偏好" },
];

function canSee(entry: NavEntry, snapshot: StatusSnapshot | null | undefined): boolean {
  if (entry.audience === "admin") return isAdministrator(snapshot);
  if (entry.audience === "affiliate") return isAffiliateFeatureUser(snapshot);
  return true;
}

export function visibleEntries(snapshot: StatusSnapshot | null | undefined): NavEntry[] {
  return NAV_ENTRIES.filter((entry) => canSee(entry, snapshot));
}

/** The page actually shown: a page the user may not see falls back to the dashboard. */
export function shownPage(page: PageId, snapshot: StatusSnapshot | null | undefined): PageId {
  const entry = NAV_ENTRIES.find((candidate) => candidate.id === page);
  return entry && canSee(entry, snapshot) ? page : "overview";
}

export function pageTitle(page: PageId): { title: string; subtitle: string } {
  const entry = NAV_ENTRIES.find((candidate) => candidate.id === page);
  return entry ? { title: entry.label, subtitle: entry.subtitle } : { title: "工作台", subtitle: "" };
}
