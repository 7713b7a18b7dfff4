import { QueryClientProvider } from "@tanstack/react-query";
import { fireEvent, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../testing/fake-bridge";
import { renderWithProviders } from "../../testing/render-with-providers";
import { AppServicesContext } from "../app-services";
import { CONNECTED, ConnectionContext, type Connection } from "../connection";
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

  // The backend went away while the sample was shown: the video failed and the address could not be
  // had. Neither says anything of the file on disk, so the player asks again once it is back.
  it("asks again once the backend is back, and never calls the sample missing meanwhile", async () => {
    bridge.set("backend_media_url", { ok: "http://127.0.0.1:8765/api/media?path=a&token=old" });
    const player = (connection: Connection) => (
      <ConnectionContext.Provider value={connection}>
        <LocalPreviewPlayer sample={{ video: "/rec/head.mp4" }} />
      </ConnectionContext.Provider>
    );
    const view = renderWithProviders(player(CONNECTED));
    const show = (connection: Connection) =>
      view.rerender(
        <QueryClientProvider client={view.client}>
          <AppServicesContext.Provider value={view.services}>{player(connection)}</AppServicesContext.Provider>
        </QueryClientProvider>,
      );
    await waitFor(() => expect(view.container.querySelector("video")).not.toBeNull());
    // The loopback request of the video fails as the backend dies.
    fireEvent.error(view.container.querySelector("video")!);
    await screen.findByText("视频暂时无法播放");

    bridge.set("backend_media_url", { error: "生产后台尚未就绪" });
    show({ kind: "lost", dead: true, reason: "生产后台已停止" });
    await screen.findByText("等待生产服务恢复");
    expect(screen.queryByText("视频暂时无法播放")).toBeNull();
    const asked = bridge.calls.filter((call) => call.command === "backend_media_url").length;

    bridge.set("backend_media_url", { ok: "http://127.0.0.1:8765/api/media?path=a&token=new" });
    show(CONNECTED);
    await waitFor(() => expect(view.container.querySelector("video")?.getAttribute("src")).toBe("http://127.0.0.1:8765/api/media?path=a&token=new"));
    expect(bridge.calls.filter((call) => call.command === "backend_media_url")).toHaveLength(asked + 1);
    expect(screen.queryByText("视频暂时无法播放")).toBeNull();
  });

  it("leaves a playing sample alone when one status poll comes back late", async () => {
    bridge.set("backend_media_url", { ok: "http://127.0.0.1:8765/api/media?path=a&token=t" });
    const view = renderWithProviders(
      <ConnectionContext.Provider value={{ kind: "lost", dead: false, reason: "本机生产服务长时间没有回应" }}>
        <LocalPreviewPlayer sample={{ video: "/rec/head.mp4" }} />
      </ConnectionContext.Provider>,
    );
    await waitFor(() => expect(view.container.querySelector("video")).not.toBeNull());
  });
});
