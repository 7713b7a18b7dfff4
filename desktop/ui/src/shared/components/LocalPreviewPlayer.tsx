// Plays a sample that lives only on this computer, through the shell's loopback media address.
import { useQuery } from "@tanstack/react-query";
import { mediaUrl } from "../../bridge/invoke";
import { EmptyNotice } from "./EmptyNotice";
import { MediaPlayer, mediaAddress } from "./MediaPlayer";

export function LocalPreviewPlayer({ sample }: { sample: { video: string } }) {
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
    />
  );
}
