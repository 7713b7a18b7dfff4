// One Chromium and one static server for the whole browser run; every spec connects to them.
import { existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import type { TestProject } from "vitest/node";
import { serveDirectory } from "./static-server";

declare module "vitest" {
  export interface ProvidedContext {
    wsEndpoint: string;
    baseUrl: string;
  }
}

export const CHROMIUM = process.env.VOSKETRA_CHROMIUM ?? "/usr/bin/chromium";

export default async function setup(project: TestProject) {
  const dist = resolve(join(dirname(fileURLToPath(import.meta.url)), "..", "..", "dist"));
  if (!existsSync(join(dist, "index.html"))) throw new Error("dist/ is missing: run `npm run build` first");
  if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: run scripts/setup.sh (Debian's chromium)`);
  const server = await serveDirectory(dist);
  const browser = await chromium.launchServer({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
  project.provide("wsEndpoint", browser.wsEndpoint());
  project.provide("baseUrl", server.url);
  return async () => {
    await browser.close();
    await server.close();
  };
}
