// One Chromium and one static server for the whole browser run; every spec connects to them.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import type { TestProject } from "vitest/node";
import { serveDirectory } from "./static-server";

declare module "vitest" {
  export interface ProvidedContext {
    wsEndpoint: string;
    baseUrl: string;
    mediaUrl: string;
    /** The same clip filmed upright, as a phone films a live: 9:16. */
    portraitMediaUrl: string;
  }
}

export const CHROMIUM = process.env.VOSKETRA_CHROMIUM ?? "/usr/bin/chromium";

// Short H.264/AAC clips made the way the product makes its samples, for the players to load.
function makeTestClips(): string {
  const folder = mkdtempSync(join(tmpdir(), "vosketra-e2e-media-"));
  for (const [name, size] of [["clip.mp4", "320x180"], ["portrait.mp4", "180x320"]]) {
    execFileSync("ffmpeg", [
      "-hide_banner", "-loglevel", "error",
      "-f", "lavfi", "-i", `testsrc2=size=${size}:rate=25`,
      "-f", "lavfi", "-i", "sine=frequency=440",
      "-t", "4", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
      "-c:a", "aac", "-movflags", "+faststart", "-y", join(folder, name),
    ]);
  }
  return folder;
}

export default async function setup(project: TestProject) {
  const dist = resolve(join(dirname(fileURLToPath(import.meta.url)), "..", "..", "dist"));
  if (!existsSync(join(dist, "index.html"))) throw new Error("dist/ is missing: run `npm run build` first");
  if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: run scripts/setup.sh (Debian's chromium)`);
  const server = await serveDirectory(dist);
  const mediaFolder = makeTestClips();
  const media = await serveDirectory(mediaFolder);
  const browser = await chromium.launchServer({
    executablePath: CHROMIUM,
    headless: true,
    // Videos start by themselves, sound included, as the desktop window lets them.
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--autoplay-policy=no-user-gesture-required"],
  });
  project.provide("wsEndpoint", browser.wsEndpoint());
  project.provide("baseUrl", server.url);
  project.provide("mediaUrl", `${media.url}clip.mp4`);
  project.provide("portraitMediaUrl", `${media.url}portrait.mp4`);
  return async () => {
    await browser.close();
    await server.close();
    await media.close();
    rmSync(mediaFolder, { recursive: true, force: true });
  };
}
