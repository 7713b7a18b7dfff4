import { fireEvent, screen } from "@testing-library/react";
import { expect, it } from "vitest";
import { snapshot } from "../../../testing/fixtures";
import { renderWithProviders } from "../../../testing/render-with-providers";
import { VocabularyPage } from "./VocabularyPage";

const learning = snapshot({
  learning: {
    minimum_confirmations: 2,
    pending_count: 1,
    learned_count: 1,
    conflict_count: 0,
    items: [
      { wrong: "精化液", correct: "精华液", confirmations: 1, status: "pending" },
      { wrong: "面爽", correct: "面霜", count: 3, status: "learned" },
      { wrong: "口红", correct: "唇膏", status: "dismissed" },
    ],
  },
});

it("filters by status and sends the action with the pair", () => {
  const { services } = renderWithProviders(<VocabularyPage snapshot={learning} />);
  expect(screen.getByText("2 次")).toBeInTheDocument();
  expect(screen.getByText("精化液")).toBeInTheDocument();
  expect(screen.queryByText("口红")).toBeNull();
  fireEvent.click(screen.getByRole("button", { name: "确认学习" }));
  expect(services.runAction).toHaveBeenCalledWith("/api/vocabulary/action", { action: "approve", wrong: "精化液", correct: "精华液" });
  fireEvent.click(screen.getByRole("button", { name: "已学习" }));
  expect(screen.getByText("3 次确认")).toBeInTheDocument();
  fireEvent.click(screen.getByRole("button", { name: "撤销" }));
  expect(services.runAction).toHaveBeenCalledWith("/api/vocabulary/action", { action: "forget", wrong: "面爽", correct: "面霜" });
  fireEvent.click(screen.getByRole("button", { name: "全部" }));
  expect(screen.getByText("口红")).toBeInTheDocument();
});

it("shows the empty state", () => {
  renderWithProviders(<VocabularyPage snapshot={snapshot()} />);
  expect(screen.getByText("当前没有待处理纠错")).toBeInTheDocument();
});
