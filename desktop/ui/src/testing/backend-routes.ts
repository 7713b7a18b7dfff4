// Reads the local API's route families from the backend sources, so tests can check that the
// page calls routes the backend registers, with the method it expects and body keys it reads.
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const ROLES = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "..", "backend", "roles");

export interface BackendRoute {
  method: "GET" | "POST";
  handler: string;
  /** Body keys (POST) or query names (GET) the handler reads. */
  reads: Set<string>;
}

function handlerBody(source: string, handler: string): string {
  const start = source.indexOf(`Json ${handler}(`);
  if (start < 0) return "";
  const end = source.indexOf("\n}\n", start);
  return source.slice(start, end < 0 ? undefined : end);
}

const READ_PATTERNS = [
  /(?:body_value|body_text|delta_value)\(body, "([A-Za-z_]+)"\)/g,
  /query_value\("([A-Za-z_]+)"\)/g,
  /query_or\(handler, "([A-Za-z_]+)"/g,
];

export function backendRoutes(): Map<string, BackendRoute> {
  const routes = new Map<string, BackendRoute>();
  const files = readdirSync(ROLES).filter((name) => /^api_.*_routes\.cpp$/.test(name) || /^local_api.*\.cpp$/.test(name));
  for (const file of files) {
    const source = readFileSync(join(ROLES, file), "utf8");
    for (const match of source.matchAll(/routes\.add_(get_json|get|post)\(\s*"([^"]+)",\s*(?:(?:true|false),\s*)?([A-Za-z_]+)/g)) {
      const [, kind, path, handler] = match;
      const body = handlerBody(source, handler);
      const reads = new Set<string>();
      for (const pattern of READ_PATTERNS) for (const read of body.matchAll(pattern)) reads.add(read[1]);
      routes.set(path, { method: kind === "post" ? "POST" : "GET", handler, reads });
    }
  }
  return routes;
}
