// Plays a sample that lives only on this computer, through the shell's loopback media address.
import { useQuery } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { mediaUrl } from "../../bridge/invoke";
import { backendAway, useConnection } from "../connection";
import { EmptyNotice } from "./EmptyNotice";
import { Spinner } from "./Icon";
import { MediaPlayer, mediaAddress } from "./MediaPlayer";

/** The button that makes the samples again, where the player says they must be. */
export interface RegenerateControl {
  busy: boolean;
  disabled: boolean;
  onClick: () => void;
}

/**
 * How many times the backend has come back while this player was shown: an address asked for,
 * or a video that failed, while it was away says nothing about the sample on disk.
 */
function useComebacks(away: boolean): number {
  const [comebacks, setComebacks] = useState(0);
  const wasAway = useRef(away);
  useEffect(() => {
    if (wasAway.current && !away) setComebacks((count) => count + 1);
    wasAway.current = away;
  }, [away]);
  return comebacks;
}

export function LocalPreviewPlayer({ sample, regenerate }: { sample: { video: string }; regenerate?: RegenerateControl }) {
  // A late status poll leaves a playing sample alone; a backend that is gone does not serve it.
  const away = backendAway(useConnection());
  const comebacks = useComebacks(away);
  const media = useQuery({
    queryKey: ["recording-intake-media", sample.video, comebacks],
    queryFn: () => mediaUrl(sample.video),
    enabled: !away,
    retry: false,
  });
  return (
    <MediaPlayer
      key={comebacks}
      address={away ? {} : mediaAddress(media)}
      waiting={
        away ? (
          <EmptyNotice icon="video" title="等待生产服务恢复" detail="生产服务恢复后会重新读取本机样片" />
        ) : (
          <EmptyNotice icon="video" title="正在读取本机样片" detail="样片只保存在这台电脑，不会上传" />
        )
      }
      remedy="请重新生成样片；字幕识别仍保持暂停"
      remedyAction={
        regenerate ? (
          <button type="button" className="primary" disabled={regenerate.disabled} onClick={regenerate.onClick}>
            {regenerate.busy ? <Spinner /> : null}
            重新生成样片
          </button>
        ) : undefined
      }
    />
  );
}
