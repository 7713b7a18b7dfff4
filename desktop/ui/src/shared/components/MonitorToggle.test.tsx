import { act, fireEvent, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { renderWithProviders, testServices } from "../../testing/render-with-providers";
import { MonitorToggle } from "./MonitorToggle";

describe("MonitorToggle", () => {
  // A double click lands twice before the button is drawn disabled: the second press must not
  // send a request the backend refuses as busy, whose failure would stop the window saying the
  // first, still under way, is happening.
  it.each([
    [true, "暂停监控", "/api/service/stop"],
    [false, "开始监控", "/api/service/start"],
  ])("a double click on monitoring=%s sends one request and keeps it announced", async (monitoring, name, path) => {
    let answer: (ok: boolean) => void = () => {};
    const runAction = vi.fn(() => new Promise<boolean>((resolve) => (answer = resolve)));
    const services = testServices({ runAction });
    renderWithProviders(<MonitorToggle monitoring={monitoring} />, { services });
    const button = screen.getByRole("button", { name });
    fireEvent.click(button);
    fireEvent.click(button);
    await act(async () => answer(true));
    expect(runAction).toHaveBeenCalledTimes(1);
    expect(runAction).toHaveBeenCalledWith(path, {});
    expect(services.expectMonitorState).toHaveBeenCalledTimes(1);
    expect(services.expectMonitorState).toHaveBeenCalledWith(!monitoring);
  });

  it("takes a press again once the one before has been answered", async () => {
    const services = testServices({ runAction: vi.fn(async () => false) });
    renderWithProviders(<MonitorToggle monitoring />, { services });
    const button = screen.getByRole("button", { name: "暂停监控" });
    await act(async () => fireEvent.click(button));
    await act(async () => fireEvent.click(button));
    expect(services.runAction).toHaveBeenCalledTimes(2);
  });
});
