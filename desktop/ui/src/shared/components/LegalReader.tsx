// Shows the legal documents the cloud publishes, one at a time, with a tab per document.
import { Modal } from "./Modal";

export interface LegalSection {
  title: string;
  paragraphs: string[];
}

export interface LegalDocument {
  key: string;
  title: string;
  version: string;
  summary: string;
  sections: LegalSection[];
}

export interface LegalCatalogue {
  documents: LegalDocument[];
}

/** The catalogue a user may read: the affiliate terms only for affiliate-feature users. */
export function visibleLegalCatalogue(catalogue: LegalCatalogue, affiliateFeatureUser: boolean): LegalCatalogue {
  const documents = Array.isArray(catalogue?.documents) ? catalogue.documents : [];
  return { documents: affiliateFeatureUser ? documents : documents.filter((document) => document.key !== "affiliate") };
}

export interface LegalReaderProps {
  catalogue: LegalCatalogue;
  documentKey: string;
  onSelect: (key: string) => void;
  onClose: () => void;
}

export function LegalReader({ catalogue, documentKey, onSelect, onClose }: LegalReaderProps) {
  const documents = Array.isArray(catalogue?.documents) ? catalogue.documents : [];
  const shown = documents.find((document) => document.key === documentKey) ?? documents[0];
  if (!shown) return null;
  return (
    <Modal title={shown.title} onBackdrop={onClose} className="legal-reader">
      <div className="modal-header">
        <div>
          <p className="overline">LEGAL DOCUMENTS</p>
          <h2>{shown.title}</h2>
        </div>
        <button type="button" className="text-button" onClick={onClose}>
          关闭
        </button>
      </div>
      <div className="tabs" role="tablist">
        {documents.map((document) => (
          <button
            key={document.key}
            type="button"
            role="tab"
            aria-selected={document.key === shown.key}
            className={document.key === shown.key ? "tab active" : "tab"}
            onClick={() => onSelect(document.key)}
          >
            {document.title}
          </button>
        ))}
      </div>
      <article className="legal-body">
        <h3>{shown.title}</h3>
        <p className="muted">版本 {shown.version}</p>
        <p>{shown.summary}</p>
        {(shown.sections ?? []).map((section, index) => (
          <section key={index}>
            <h4>{section.title}</h4>
            {(section.paragraphs ?? []).map((paragraph, n) => (
              <p key={n}>{paragraph}</p>
            ))}
          </section>
        ))}
      </article>
      <div className="modal-actions">
        <button type="button" className="primary" onClick={onClose}>
          阅读完成
        </button>
      </div>
    </Modal>
  );
}
