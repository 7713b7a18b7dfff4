import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { MediaPlayer, mediaAddress, mediaErrorText } from "./MediaPlayer";

// The element as the browser leaves it after a failure: its error code and what it can decode.
function failVideo(video: HTMLVideoElement, code: number, canDecode: boolean) {
  Object.defineProperty(video, "error", { value: { code }, configurable: true });
  video.canPlayType = vi.fn(() => (canDecode ? "probably" : "")) as never;
  fireEvent.error(video);
}

describe("MediaPlayer", () => {
  it("waits, then plays the address inline and by itself", () => {
    const { container, rerender } = render(<MediaPlayer address={{}} waiting={<span>等待地址</span>} />);
    expect(screen.getByText("等待地址")).toBeTruthy();
    rerender(<MediaPlayer address={{ url: "http://127.0.0.1:1/api/media?path=a" }} waiting={null} />);
    const video = container.querySelector("video")!;
    expect(video.getAttribute("src")).toBe("http://127.0.0.1:1/api/media?path=a");
    expect(video.autoplay && video.controls && video.hasAttribute("playsinline")).toBe(true);
  });

  it.each([
    [4, false, "这台电脑缺少播放 H.264 视频所需的解码组件，请安装后重新打开 Vosketra"],
    [4, true, "视频文件无法读取，可能已被移动或删除"],
    [3, true, "视频文件不完整或已损坏，无法解码"],
    [2, true, "读取本机视频时连接中断，请确认 Vosketra 生产后台仍在运行"],
  ])("replaces a video that fails with code %i (decodes: %s) by the reason", (code, canDecode, reason) => {
    const { container } = render(<MediaPlayer address={{ url: "http://127.0.0.1:1/v" }} waiting={null} />);
    failVideo(container.querySelector("video")!, code, canDecode);
    expect(container.querySelector("video")).toBeNull();
    expect(screen.getByRole("alert").textContent).toContain("视频暂时无法播放");
    expect(screen.getByText(reason)).toBeTruthy();
  });

  it("plays again when a failed video gets a new address", () => {
    const { container, rerender } = render(<MediaPlayer address={{ url: "http://127.0.0.1:1/old" }} waiting={null} />);
    failVideo(container.querySelector("video")!, 4, true);
    rerender(<MediaPlayer address={{ url: "http://127.0.0.1:1/new" }} waiting={null} />);
    expect(container.querySelector("video")?.getAttribute("src")).toBe("http://127.0.0.1:1/new");
  });

  it("names a refused or empty address", () => {
    expect(mediaAddress({ error: new Error("路径不在工作区内"), isSuccess: false })).toEqual({ failure: "无法取得本机视频地址：路径不在工作区内" });
    expect(mediaAddress({ data: "", error: null, isSuccess: true })).toEqual({ failure: "无法取得本机视频地址：生产后台没有给出地址" });
    expect(mediaAddress({ error: null, isSuccess: false })).toEqual({ url: undefined });
    render(<MediaPlayer address={mediaAddress({ error: new Error("操作失败，请稍后重试"), isSuccess: false })} waiting={null} remedy="请重新生成样片" />);
    expect(screen.getByText("无法取得本机视频地址：操作失败，请稍后重试。请重新生成样片")).toBeTruthy();
  });

  it("blames the decoder only for an unsupported source on a machine without it", () => {
    const cases: [number, boolean, string][] = [
      [1, false, "视频读取被中断，请关闭后重新打开"],
      [2, false, "读取本机视频时连接中断，请确认 Vosketra 生产后台仍在运行"],
      [2, true, "读取本机视频时连接中断，请确认 Vosketra 生产后台仍在运行"],
      [3, false, "视频文件不完整或已损坏，无法解码"],
      [4, true, "视频文件无法读取，可能已被移动或删除"],
      [4, false, "这台电脑缺少播放 H.264 视频所需的解码组件，请安装后重新打开 Vosketra"],
    ];
    for (const [code, canDecode, text] of cases) expect(mediaErrorText(code, canDecode)).toBe(text);
  });

  it("falls back to a general reason for an unknown code", () => {
    expect(mediaErrorText(undefined, true)).toBe("视频无法播放，请稍后重试");
  });
});
