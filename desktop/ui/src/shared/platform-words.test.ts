// @vitest-environment node
import { describe, expect, it } from "vitest";
import { platformWords } from "./platform-words";

describe("platformWords", () => {
  it("names Windows only on Windows", () => {
    const windows = platformWords("windows");
    expect(windows.name).toBe("Windows");
    expect(windows.installerButton).toBe("下载更新");
    expect(windows.downloadButton("1.2.0")).toBe("下载 v1.2.0");
    for (const os of ["linux", "freebsd", undefined]) {
      const words = platformWords(os);
      const texts = [
        words.themeSystemDetail,
        words.fontNote,
        words.installerNotice,
        words.installerBody,
        words.installerButton,
        words.downloadButton("1.2.0"),
        words.downloadLine("1.2.0"),
      ];
      expect(texts.filter((text) => /windows/i.test(text))).toEqual([]);
      expect(words.installerButton).toBe("打开下载页");
    }
    expect(platformWords("linux").name).toBe("Linux");
    expect(platformWords("freebsd").name).toBe("freebsd");
    expect(platformWords(null).name).toBeNull();
  });
});
