// Lets the seller confirm which product a recorded session sold.
import { useState } from "react";
import type { SessionRecord } from "../../bridge/status";
import { Spinner } from "./Icon";

export interface CatalogueProduct {
  key: string;
  name: string;
}

/** The choice list's value for "自定义产品…". */
export const CUSTOM_PRODUCT = "__custom__";
const CUSTOM = CUSTOM_PRODUCT;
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

export interface ProductChoiceProps {
  catalogue: readonly CatalogueProduct[];
  /** A catalogue key, CUSTOM_PRODUCT or "" for none. */
  choice: string;
  customText: string;
  onChoice: (choice: string) => void;
  onCustomText: (text: string) => void;
  disabled: boolean;
  /** Accessible names of the list and the text field, and the list's empty entry. */
  names: { choice: string; empty: string; custom: string };
}

/** A catalogue product or, with "自定义产品…", a name of the seller's own (at most 40 characters). */
export function ProductChoice({ catalogue, choice, customText, onChoice, onCustomText, disabled, names }: ProductChoiceProps) {
  return (
    <>
      <select aria-label={names.choice} value={choice} onChange={(event) => onChoice(event.target.value)} disabled={disabled}>
        <option value="">{names.empty}</option>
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
          aria-label={names.custom}
          value={customText}
          onChange={(event) => onCustomText(event.target.value)}
          disabled={disabled}
        />
      ) : null}
    </>
  );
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
      <ProductChoice
        catalogue={catalogue}
        choice={choice}
        customText={customText}
        onChoice={setChoice}
        onCustomText={setCustomText}
        disabled={busy}
        names={{ choice: "直播产品", empty: "待确认产品", custom: "自定义产品名称" }}
      />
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
