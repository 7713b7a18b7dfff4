// Lets the seller confirm which product a recorded session sold.
import { useState } from "react";
import type { SessionRecord } from "../../bridge/status";
import { Spinner } from "./Icon";

export interface CatalogueProduct {
  key: string;
  name: string;
}

const CUSTOM = "__custom__";
const CUSTOM_PREFIX = "custom:";
const MAX_CUSTOM_LENGTH = 40;

export interface ProductPickerProps {
  session: Pick<SessionRecord, "product_key" | "product_name" | "product_manual_confirmed">;
  catalogue: readonly CatalogueProduct[];
  onSave: (productKey: string, customName?: string) => void;
  busy: boolean;
}

/** The custom name as sent: trimmed, each run of white space one blank. */
export function cleanCustomName(text: string): string {
  return text.trim().replace(/\s+/g, " ");
}

export function ProductPicker({ session, catalogue, onSave, busy }: ProductPickerProps) {
  const sessionKey = session.product_key ?? "";
  const sessionIsCustom = sessionKey.startsWith(CUSTOM_PREFIX);
  const [choice, setChoice] = useState(sessionIsCustom ? CUSTOM : sessionKey);
  const [customText, setCustomText] = useState(sessionIsCustom ? (session.product_name ?? "") : "");

  const customName = cleanCustomName(customText);
  const customLength = Array.from(customName).length;
  const confirmed =
    session.product_manual_confirmed === true &&
    (choice === CUSTOM
      ? sessionIsCustom && cleanCustomName(session.product_name ?? "") === customName
      : choice !== "" && choice === sessionKey);
  const invalid = choice === "" || (choice === CUSTOM && (customLength < 1 || customLength > MAX_CUSTOM_LENGTH));

  return (
    <div className="product-picker">
      <select aria-label="直播产品" value={choice} onChange={(event) => setChoice(event.target.value)} disabled={busy}>
        <option value="">待确认产品</option>
        {catalogue.map((product) => (
          <option key={product.key} value={product.key}>
            {product.name}
          </option>
        ))}
        <option value={CUSTOM}>自定义产品…</option>
      </select>
      {choice === CUSTOM ? (
        <input
          type="text"
          maxLength={MAX_CUSTOM_LENGTH}
          placeholder="输入本场产品名称"
          aria-label="自定义产品名称"
          value={customText}
          onChange={(event) => setCustomText(event.target.value)}
        />
      ) : null}
      <button
        type="button"
        disabled={busy || confirmed || invalid}
        onClick={() => (choice === CUSTOM ? onSave("", customName) : onSave(choice))}
      >
        {busy ? <Spinner /> : null}
        {confirmed ? "已确认" : "确认"}
      </button>
    </div>
  );
}
