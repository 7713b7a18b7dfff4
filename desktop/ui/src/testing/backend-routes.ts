// Reads the local API's route table from the backend sources, so tests can check that the page
// calls routes the backend registers, with the method it expects and body keys it reads. Every
// backend source that registers routes counts, whatever its name.
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const BACKEND = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "..", "backend");

export interface BackendRoute {
  method: "GET" | "POST";
  handler: string;
  /** Body keys (POST) or query names (GET) the handler reads, itself or through the file's own functions it calls. */
  reads: Set<string>;
  file: string;
}

const READ_PATTERNS = [
  // Any accessor handed the body first: body_value, body_text, text_of, member_or_null, ...
  /\b\w+\(body, "([A-Za-z_]+)"/g,
  /\bbody(?:\.(?:value|contains|find)\(|\[)"([A-Za-z_]+)"/g,
  /query_value\("([A-Za-z_]+)"\)/g,
  /query_or\(handler, "([A-Za-z_]+)"/g,
  /query\.find\("([A-Za-z_]+)"\)/g,
];

// A handler may be handed over inside a wrapper call (`write(account::serve_login)`): the route
// reads what the wrapped handler reads.
const REGISTRATION = /routes\.add_(get_json|get|post)\(\s*"([^"]+)",\s*(?:Token::\w+,\s*)?(?:\w+\()?((?:\w+::)*\w+|\[)/g;

function sources(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? sources(join(folder, entry.name)) : entry.name.endsWith(".cpp") ? [join(folder, entry.name)] : [],
  );
}

/** The file's functions defined at namespace level (not indented), by name, with their bodies. */
function definitions(source: string): Map<string, string> {
  const found = new Map<string, string>();
  for (const match of source.matchAll(/^(?:[\w:<>,*&]+ )+?[*&]?(\w+)\([^;{]*?\)[^;{]*\{/gm)) {
    const end = source.indexOf("\n}\n", match.index);
    found.set(match[1], (found.get(match[1]) ?? "") + source.slice(match.index, end < 0 ? undefined : end));
  }
  return found;
}

/** The text of `start` and of every function of the file it reaches through calls. */
function reachableText(start: string, defined: Map<string, string>): string {
  const seen = new Set<string>();
  const texts: string[] = [];
  const queue = [start];
  while (queue.length > 0) {
    const text = queue.pop()!;
    texts.push(text);
    for (const call of text.matchAll(/\b(\w+)\(/g)) {
      const body = defined.get(call[1]);
      if (body !== undefined && !seen.has(call[1])) {
        seen.add(call[1]);
        queue.push(body);
      }
    }
  }
  return texts.join("\n");
}

export function backendRoutes(): Map<string, BackendRoute> {
  const routes = new Map<string, BackendRoute>();
  for (const file of sources(BACKEND)) {
    const source = readFileSync(file, "utf8");
    if (!source.includes("routes.add_")) continue;
    const defined = definitions(source);
    for (const match of source.matchAll(REGISTRATION)) {
      const [whole, kind, path, named] = match;
      const handler = named === "[" ? "lambda" : named.split("::").at(-1)!;
      // A lambda handler reads what its own text reads, up to the next registration.
      const next = source.indexOf("routes.add_", match.index + whole.length);
      const start = named === "[" ? source.slice(match.index, next < 0 ? undefined : next) : (defined.get(handler) ?? "");
      const text = reachableText(start, defined);
      const reads = new Set<string>();
      for (const pattern of READ_PATTERNS) for (const read of text.matchAll(pattern)) reads.add(read[1]);
      routes.set(path, { method: kind === "post" ? "POST" : "GET", handler, reads, file });
    }
  }
  return routes;
}
