import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Toast, useConfirmPrompt, useToast } from "./feedback";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function ToastProbe() {
  const { toast, showToast } = useToast();
  return (
    <>
      <button onClick={() => showToast("已保存", "success")}>a</button>
      <button onClick={() => showToast("保存失败", "error")}>b</button>
      <Toast toast={toast} />
    </>
  );
}

describe("toast", () => {
  it("shows one message, replaced by the next, gone 4 s after it was set", () => {
    render(<ToastProbe />);
    fireEvent.click(screen.getByText("a"));
    expect(screen.getByRole("status").textContent).toBe("已保存");
    act(() => vi.advanceTimersByTime(3000));
    fireEvent.click(screen.getByText("b"));
    expect(screen.queryByRole("status")).toBeNull();
    expect(screen.getByRole("alert").textContent).toBe("保存失败");
    act(() => vi.advanceTimersByTime(3999));
    expect(screen.getByRole("alert")).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

function ConfirmProbe({ onAnswer }: { onAnswer: (yes: boolean) => void }) {
  const { askToConfirm, prompt } = useConfirmPrompt();
  return (
    <>
      <button onClick={() => void askToConfirm("确定删除选中的 2 条最终成片吗？\n\n原始直播录屏仍会保留。").then(onAnswer)}>ask</button>
      {prompt}
    </>
  );
}

describe("confirmation prompt", () => {
  it.each([
    ["确定", true],
    ["取消", false],
  ])("answers %s", async (label, yes) => {
    const onAnswer = vi.fn();
    render(<ConfirmProbe onAnswer={onAnswer} />);
    fireEvent.click(screen.getByText("ask"));
    const dialog = screen.getByRole("dialog", { name: "请确认" });
    expect(dialog.textContent).toContain("原始直播录屏仍会保留。");
    fireEvent.click(screen.getByRole("button", { name: label }));
    await act(async () => {});
    expect(onAnswer).toHaveBeenCalledWith(yes);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
