import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { ProductPicker } from "./ProductPicker";

const catalogue = [
  { key: "serum", name: "精华液" },
  { key: "cream", name: "面霜" },
];

function setup(session: Parameters<typeof ProductPicker>[0]["session"], busy = false) {
  const onSave = vi.fn();
  render(<ProductPicker session={session} catalogue={catalogue} onSave={onSave} busy={busy} />);
  return { onSave, select: screen.getByRole("combobox", { name: "直播产品" }) as HTMLSelectElement };
}

describe("ProductPicker", () => {
  it("lists the empty entry, the catalogue and the custom entry", () => {
    const { select } = setup({ product_key: "" });
    expect(Array.from(select.options, (option) => option.text)).toEqual(["待确认产品", "精华液", "面霜", "自定义产品…"]);
    expect(screen.getByRole("button", { name: "确认" })).toBeDisabled();
  });

  it("reads 已确认 for the confirmed product and 确认 after another choice", () => {
    const { select, onSave } = setup({ product_key: "serum", product_name: "精华液", product_manual_confirmed: true });
    expect(screen.getByRole("button", { name: "已确认" })).toBeDisabled();
    fireEvent.change(select, { target: { value: "cream" } });
    fireEvent.click(screen.getByRole("button", { name: "确认" }));
    expect(onSave).toHaveBeenCalledWith("cream");
  });

  it("starts on the custom entry for a custom product and sends the cleaned name", () => {
    const { select, onSave } = setup({ product_key: "custom:abc", product_name: "蓝色 连衣裙", product_manual_confirmed: true });
    expect(select.value).toBe("__custom__");
    const field = screen.getByRole("textbox", { name: "自定义产品名称" });
    expect(field).toHaveProperty("placeholder", "输入本场产品名称");
    expect(screen.getByRole("button", { name: "已确认" })).toBeDisabled();
    fireEvent.change(field, { target: { value: "  红色   连衣裙 " } });
    fireEvent.click(screen.getByRole("button", { name: "确认" }));
    expect(onSave).toHaveBeenCalledWith("", "红色 连衣裙");
  });

  it("refuses a custom name of only spaces and one over 40 characters", () => {
    const { select } = setup({ product_key: "" });
    fireEvent.change(select, { target: { value: "__custom__" } });
    const field = screen.getByRole("textbox", { name: "自定义产品名称" });
    fireEvent.change(field, { target: { value: "   " } });
    expect(screen.getByRole("button", { name: "确认" })).toBeDisabled();
    fireEvent.change(field, { target: { value: "品".repeat(41) } });
    expect(screen.getByRole("button", { name: "确认" })).toBeDisabled();
    fireEvent.change(field, { target: { value: "品".repeat(40) } });
    expect(screen.getByRole("button", { name: "确认" })).toBeEnabled();
    // Characters, not UTF-16 units: one beyond the basic plane counts once.
    fireEvent.change(field, { target: { value: "🍑".repeat(40) } });
    expect(screen.getByRole("button", { name: "确认" })).toBeEnabled();
    fireEvent.change(field, { target: { value: "🍑".repeat(41) } });
    expect(screen.getByRole("button", { name: "确认" })).toBeDisabled();
  });

  it("is disabled while busy", () => {
    const { select } = setup({ product_key: "" }, true);
    expect(select).toBeDisabled();
    expect(screen.getByRole("button", { name: "确认" })).toBeDisabled();
  });
});
