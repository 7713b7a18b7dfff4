// The texts that name the seller's operating system or its installer. "Windows" appears only
// on Windows; elsewhere the texts speak of "the system" and of the download page.

export interface PlatformWords {
  /** The system's name for the sidebar and the sign-in screen, or null when not known. */
  name: string | null;
  themeSystemDetail: string;
  fontNote: string;
  /** Update notice detail for an update installed from the full package. */
  installerNotice: string;
  /** Update modal text and button for the same route. */
  installerBody: string;
  installerButton: string;
  /** Settings card: the button and the result line of an update found there. */
  downloadButton: (version: string) => string;
  downloadLine: (version: string) => string;
}

const WINDOWS: PlatformWords = {
  name: "Windows",
  themeSystemDetail: "自动适配 Windows 当前的明暗模式",
  fontNote: "这里只显示这台 Windows 电脑已经安装且渲染器可安全使用的字体。",
  installerNotice: "新版本已通过公众发布清单检查，可下载完整 Windows 安装包。",
  installerBody: "客户端会打开完整 Windows 安装包；安装器将在覆盖前检查录制和成片任务。",
  installerButton: "下载更新",
  downloadButton: (version) => `下载 v${version}`,
  downloadLine: (version) => `发现新版本 v${version}，请下载完整安装包更新。`,
};

const OTHER_NAMES: Record<string, string> = { linux: "Linux" };

function elsewhere(name: string | null): PlatformWords {
  return {
    name,
    themeSystemDetail: "自动适配系统当前的明暗模式",
    fontNote: "这里只显示这台电脑已经安装且渲染器可安全使用的字体。",
    installerNotice: "新版本已通过公众发布清单检查，可在下载页获取安装包。",
    installerBody: "客户端会打开新版本的下载页；请在录制和成片任务结束后再安装。",
    installerButton: "打开下载页",
    downloadButton: () => "打开下载页",
    downloadLine: (version) => `发现新版本 v${version}，请在下载页获取安装包。`,
  };
}

/** The words for the `os` of the runtime record ("windows", "linux", …). */
export function platformWords(os: string | null | undefined): PlatformWords {
  if (os === "windows") return WINDOWS;
  if (!os) return elsewhere(null);
  return elsewhere(OTHER_NAMES[os] ?? os);
}
