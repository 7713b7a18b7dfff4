// Builds the page's "Noto Sans SC" faces from Debian's Noto Sans CJK collections: the SC face is
// cut out of the .ttc and subset to the characters the page can meet (ASCII, common punctuation,
// the common GB2312 ideographs and every character written in the source), so the window looks the same
// on every machine without shipping the whole collection. Runs offline; skips when up to date.
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import subsetFont from "subset-font";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const outDir = join(root, "generated", "fonts");
const fontDir = process.env.VOSKETRA_NOTO_CJK_DIR ?? "/usr/share/fonts/opentype/noto";
const weights = [
  { file: "NotoSansCJK-Regular.ttc", out: "NotoSansSC-Regular.woff2" },
  { file: "NotoSansCJK-Bold.ttc", out: "NotoSansSC-Bold.woff2" },
];

function sourceText(dir) {
  let text = "";
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) text += sourceText(path);
    else if (/\.(tsx?|css|html|json)$/.test(entry.name)) text += readFileSync(path, "utf8");
  }
  return text;
}

// The first level of GB2312 (3,755 ideographs) covers everyday text; HarfBuzz gives up on the
// CFF face well before the full 6,763, and names outside it fall back to the system font.
function gb2312Ideographs() {
  const decoder = new TextDecoder("gbk");
  let text = "";
  for (let high = 0xb0; high <= 0xd7; high++) {
    for (let low = 0xa1; low <= 0xfe; low++) text += decoder.decode(new Uint8Array([high, low]));
  }
  return text.replace(/\uFFFD/g, "");
}

function characterSet() {
  let text = "";
  for (let code = 0x20; code < 0x7f; code++) text += String.fromCharCode(code);
  text += "，。！？、；：“”‘’（）《》【】…—·￥¥×→←↑↓✓✕";
  text += gb2312Ideographs();
  text += sourceText(join(root, "src")) + readFileSync(join(root, "index.html"), "utf8");
  return [...new Set(text)].filter((ch) => ch.codePointAt(0) >= 0x20).sort().join("");
}

// A .ttc holds several faces over shared tables; copy one face's tables into a plain sfnt.
function faceFromCollection(buffer, familyName) {
  if (buffer.toString("latin1", 0, 4) !== "ttcf") return buffer;
  const count = buffer.readUInt32BE(8);
  for (let index = 0; index < count; index++) {
    const face = extractFace(buffer, buffer.readUInt32BE(12 + index * 4));
    if (familyNames(face).includes(familyName)) return face;
  }
  throw new Error(`no ${familyName} face in the collection`);
}

function familyNames(face) {
  const numTables = face.readUInt16BE(4);
  for (let i = 0; i < numTables; i++) {
    const record = 12 + i * 16;
    if (face.toString("latin1", record, record + 4) !== "name") continue;
    const table = face.readUInt32BE(record + 8);
    const count = face.readUInt16BE(table + 2);
    const strings = table + face.readUInt16BE(table + 4);
    const names = [];
    for (let n = 0; n < count; n++) {
      const entry = table + 6 + n * 12;
      if (face.readUInt16BE(entry) !== 3 || face.readUInt16BE(entry + 6) !== 1) continue;
      const start = strings + face.readUInt16BE(entry + 10);
      const bytes = Buffer.from(face.subarray(start, start + face.readUInt16BE(entry + 8)));
      names.push(bytes.swap16().toString("utf16le"));
    }
    return names;
  }
  return [];
}

function extractFace(buffer, offset) {
  const numTables = buffer.readUInt16BE(offset + 4);
  const headerLength = 12 + numTables * 16;
  const tables = [];
  for (let i = 0; i < numTables; i++) {
    const record = offset + 12 + i * 16;
    tables.push({
      tag: buffer.readUInt32BE(record),
      checksum: buffer.readUInt32BE(record + 4),
      offset: buffer.readUInt32BE(record + 8),
      length: buffer.readUInt32BE(record + 12),
    });
  }
  let size = headerLength;
  for (const table of tables) size += (table.length + 3) & ~3;
  const out = Buffer.alloc(size);
  buffer.copy(out, 0, offset, offset + 12);
  let cursor = headerLength;
  tables.forEach((table, i) => {
    const record = 12 + i * 16;
    out.writeUInt32BE(table.tag, record);
    out.writeUInt32BE(table.checksum, record + 4);
    out.writeUInt32BE(cursor, record + 8);
    out.writeUInt32BE(table.length, record + 12);
    buffer.copy(out, cursor, table.offset, table.offset + table.length);
    cursor += (table.length + 3) & ~3;
  });
  return out;
}

const characters = characterSet();
const stamp = createHash("sha256").update(characters).update(readFileSync(fileURLToPath(import.meta.url))).digest("hex");
const stampPath = join(outDir, "stamp");
const upToDate =
  existsSync(stampPath) &&
  readFileSync(stampPath, "utf8") === stamp &&
  weights.every((weight) => existsSync(join(outDir, weight.out)));
if (!upToDate) {
  mkdirSync(outDir, { recursive: true });
  for (const weight of weights) {
    const source = join(fontDir, weight.file);
    if (!existsSync(source)) {
      throw new Error(`${source} is missing: install Debian's fonts-noto-cjk (scripts/setup.sh does)`);
    }
    const face = faceFromCollection(readFileSync(source), "Noto Sans CJK SC");
    const subset = await subsetFont(face, characters, { targetFormat: "woff2" });
    writeFileSync(join(outDir, weight.out), subset);
    console.log(`${weight.out}: ${(statSync(join(outDir, weight.out)).size / 1024).toFixed(0)} KiB`);
  }
  writeFileSync(stampPath, stamp);
}
