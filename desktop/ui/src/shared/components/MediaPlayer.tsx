// Plays a video that lives on this computer through the shell's loopback media address, and
// says in words why when it cannot: the address could not be had, or the element gave up.
import { useState, type ReactNode } from "react";
import { EmptyNotice } from "./EmptyNotice";

export const UNPLAYABLE_TITLE = "视频暂时无法播放";

/** Where the address stands: still asked for, known, or not to be had (and why, in words). */
export interface MediaAddress {
  url?: string;
  failure?: string;
}

/** The address as a media-URL query holds it; an empty answer counts as refused. */
export function mediaAddress(query: { data?: string; error: Error | null; isSuccess: boolean }): MediaAddress {
  if (query.error) return { failure: `无法取得本机视频地址：${query.error.message}` };
  if (query.isSuccess && !query.data) return { failure: "无法取得本机视频地址：生产后台没有给出地址" };
  return { url: query.data };
}

const H264_AAC = 'video/mp4; codecs="avc1.42E01E, mp4a.40.2"';

/** Why the element could not play, in the seller's words. */
export function mediaErrorText(code: number | undefined, canDecode: boolean): string {
  if (code === 4 && !canDecode) return "这台电脑缺少播放 H.264 视频所需的解码组件，请安装后重新打开 Vosketra";
  switch (code) {
    case 1:
      return "视频读取被中断，请关闭后重新打开";
    case 2:
      return "读取本机视频时连接中断，请确认 Vosketra 生产后台仍在运行";
    case 3:
      return "视频文件不完整或已损坏，无法解码";
    case 4:
      return "视频文件无法读取，可能已被移动或删除";
    default:
      return "视频无法播放，请稍后重试";
  }
}

export interface MediaPlayerProps {
  address: MediaAddress;
  waiting: ReactNode;
  /** What the seller can do when the video cannot play, in words... */
  remedy?: string;
  /** ...and the control that does it, shown beside those words. */
  remedyAction?: ReactNode;
}

export function MediaPlayer({ address, waiting, remedy, remedyAction }: MediaPlayerProps) {
  if (address.failure !== undefined) return <Unplayable reason={address.failure} remedy={remedy} action={remedyAction} />;
  if (!address.url) return <>{waiting}</>;
  return <AddressedVideo key={address.url} url={address.url} remedy={remedy} remedyAction={remedyAction} />;
}

function AddressedVideo({ url, remedy, remedyAction }: { url: string; remedy?: string; remedyAction?: ReactNode }) {
  const [failure, setFailure] = useState<string | null>(null);
  if (failure !== null) return <Unplayable reason={failure} remedy={remedy} action={remedyAction} />;
  return (
    <video
      className="preview-video"
      src={url}
      controls
      autoPlay
      playsInline
      onError={(event) => {
        const element = event.currentTarget;
        setFailure(mediaErrorText(element.error?.code, element.canPlayType(H264_AAC) !== ""));
      }}
    />
  );
}

function Unplayable({ reason, remedy, action }: { reason: string; remedy?: string; action?: ReactNode }) {
  return (
    <div role="alert" className="media-unplayable">
      <EmptyNotice icon="warning" title={UNPLAYABLE_TITLE} detail={remedy ? `${reason}。${remedy}` : reason} />
      {action ? <div className="media-remedy">{action}</div> : null}
    </div>
  );
}
