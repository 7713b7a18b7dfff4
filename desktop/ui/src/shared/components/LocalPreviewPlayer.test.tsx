import { screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../testing/fake-bridge";
import { renderWithProviders } from "../../testing/render-with-providers";
import { LocalPreviewPlayer } from "./LocalPreviewPlayer";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("LocalPreviewPlayer", () => {
  it("waits for the media URL, then plays it inline", async () => {
    bridge.set("backend_media_url", { hold: true });
    const { container } = renderWithProviders(<LocalPreviewPlayer sample={{ video: "/rec/head.mp4" }} />);
    expect(screen.getByText("正在读取本机样片")).toBeTruthy();
    expect(screen.getByText("样片只保存在这台电脑，不会上传")).toBeTruthy();
    await waitFor(() => expect(bridge.held()).toHaveLength(1));
    bridge.release(bridge.held()[0].id, { ok: "http://127.0.0.1:8765/api/media?path=a&token=t" });
    await waitFor(() => expect(container.querySelector("video")).not.toBeNull());
    const video = container.querySelector("video")!;
    expect(video.getAttribute("src")).toBe("http://127.0.0.1:8765/api/media?path=a&token=t");
    expect(video.controls).toBe(true);
    expect(video.autoplay).toBe(true);
    expect(video.hasAttribute("playsinline")).toBe(true);
    expect(bridge.calls[0].args).toEqual({ path: "/rec/head.mp4" });
  });

  it("says why when the sample's address cannot be had", async () => {
    bridge.set("backend_media_url", { error: "路径不在工作区内" });
    renderWithProviders(<LocalPreviewPlayer sample={{ video: "/elsewhere.mp4" }} />);
    await screen.findByText("视频暂时无法播放");
    expect(screen.getByText("无法取得本机视频地址：路径不在工作区内。请重新生成样片；字幕识别仍保持暂停")).toBeTruthy();
  });
});
