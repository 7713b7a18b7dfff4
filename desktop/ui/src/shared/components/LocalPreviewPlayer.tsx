// Plays a sample that lives only on this computer, through the shell's loopback media address.
import { useQuery } from "@tanstack/react-query";
import { mediaUrl } from "../../bridge/invoke";
import { EmptyNotice } from "./EmptyNotice";

export function LocalPreviewPlayer({ sample }: { sample: { video: string } }) {
  const media = useQuery({
    queryKey: ["recording-intake-media", sample.video],
    queryFn: () => mediaUrl(sample.video),
    retry: false,
  });
  if (media.isPending) {
    return <EmptyNotice icon="video" title="正在读取本机样片" detail="样片只保存在这台电脑，不会上传" />;
  }
  if (media.isError || !media.data) {
    return <EmptyNotice icon="warning" title="样片暂时无法播放" detail="请重新生成样片；字幕识别仍保持暂停" />;
  }
  return <video key={media.data} className="preview-video" src={media.data} controls autoPlay playsInline />;
}
