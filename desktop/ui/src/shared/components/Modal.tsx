// A modal dialog named by its title; a press on the backdrop may close it.
import { useId, type ReactNode } from "react";

export interface ModalProps {
  title: string;
  /** Visible heading; the dialog is named by `title` either way. */
  heading?: ReactNode;
  overline?: string;
  onBackdrop?: () => void;
  className?: string;
  children: ReactNode;
}

export function Modal({ title, heading, overline, onBackdrop, className, children }: ModalProps) {
  const headingId = useId();
  return (
    <div
      className="modal-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onBackdrop?.();
      }}
    >
      <div role="dialog" aria-modal="true" aria-label={title} aria-describedby={headingId} className={`modal ${className ?? ""}`}>
        {overline ? <p className="overline">{overline}</p> : null}
        {heading !== undefined ? <h2 id={headingId}>{heading}</h2> : null}
        {children}
      </div>
    </div>
  );
}
