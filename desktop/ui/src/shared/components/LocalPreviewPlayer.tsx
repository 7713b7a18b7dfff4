// Plays a sample that lives only on this computer, through the shell's loopback media address.
import { useQuery } from "@tanstack/react-query";
import { mediaUrl } from "../../bridge/invoke";
import { EmptyNotice } from "./EmptyNotice";
import { Spinner } from "./Icon";
import { MediaPlayer, mediaAddress } from "./MediaPlayer";

/** The button that makes the samples again, where the player says they must be. */
export interface RegenerateControl {
  busy: boolean;
  disabled: boolean;
  onClick: () => void;
}

export function LocalPreviewPlayer({ sample, regenerate }: { sample: { video: string }; regenerate?: RegenerateControl }) {
  const media = useQuery({
    queryKey: ["recording-intake-media", sample.video],
    queryFn: () => mediaUrl(sample.video),
    retry: false,
  });
  return (
    <MediaPlayer
      address={mediaAddress(media)}
      waiting={<EmptyNotice icon="video" title="正在读取本机样片" detail="样片只保存在这台电脑，不会上传" />}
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
