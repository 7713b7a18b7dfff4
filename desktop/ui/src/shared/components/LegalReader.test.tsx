import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { legalCatalogue } from "../../testing/fixtures";
import { LegalReader, visibleLegalCatalogue } from "./LegalReader";

describe("LegalReader", () => {
  it("shows the chosen document with its version and sections", () => {
    const onSelect = vi.fn();
    const onClose = vi.fn();
    render(<LegalReader catalogue={legalCatalogue} documentKey="terms" onSelect={onSelect} onClose={onClose} />);
    const dialog = screen.getByRole("dialog", { name: "用户协议" });
    expect(dialog.textContent).toContain("LEGAL DOCUMENTS");
    expect(dialog.textContent).toContain("版本 2026.1");
    expect(dialog.textContent).toContain("本服务帮助商家整理直播内容。");
    expect(screen.getByRole("tab", { name: "用户协议" })).toHaveProperty("ariaSelected", "true");
    fireEvent.click(screen.getByRole("tab", { name: "隐私政策" }));
    expect(onSelect).toHaveBeenCalledWith("privacy");
    fireEvent.click(screen.getByRole("button", { name: "阅读完成" }));
    fireEvent.click(screen.getByRole("button", { name: "关闭" }));
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it("falls back to the first document and shows nothing without documents", () => {
    const { container, rerender } = render(
      <LegalReader catalogue={legalCatalogue} documentKey="missing" onSelect={() => {}} onClose={() => {}} />,
    );
    expect(screen.getByRole("dialog", { name: "用户协议" })).toBeTruthy();
    rerender(<LegalReader catalogue={{ documents: [] }} documentKey="terms" onSelect={() => {}} onClose={() => {}} />);
    expect(container.innerHTML).toBe("");
  });

  it("closes on a press on the backdrop", () => {
    const onClose = vi.fn();
    render(<LegalReader catalogue={legalCatalogue} documentKey="terms" onSelect={() => {}} onClose={onClose} />);
    fireEvent.mouseDown(screen.getByRole("dialog").parentElement!);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("keeps the affiliate terms for affiliate-feature users only", () => {
    expect(visibleLegalCatalogue(legalCatalogue, false).documents.map((d) => d.key)).toEqual(["terms", "privacy"]);
    expect(visibleLegalCatalogue(legalCatalogue, true).documents).toHaveLength(3);
  });
});
