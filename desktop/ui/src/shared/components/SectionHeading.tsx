import type { ReactNode } from "react";

export function SectionHeading({ overline, title, aside }: { overline: string; title: string; aside?: ReactNode }) {
  return (
    <div className="section-heading">
      <div>
        <p className="overline">{overline}</p>
        <h2>{title}</h2>
      </div>
      {aside ? <div className="section-heading-aside">{aside}</div> : null}
    </div>
  );
}
