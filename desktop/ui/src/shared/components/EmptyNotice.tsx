import type { ReactNode } from "react";
import { Icon } from "./Icon";

export function EmptyNotice({ icon = "inbox", title, detail }: { icon?: string; title: string; detail: ReactNode }) {
  return (
    <div className="empty-notice">
      <Icon name={icon} />
      <strong>{title}</strong>
      <span>{detail}</span>
    </div>
  );
}
