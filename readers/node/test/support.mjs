// Shared by the test files: the repository's table of token cases, paths,
// the CMake project version.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const PACKAGE_DIR = dirname(dirname(fileURLToPath(import.meta.url)));
export const REPOSITORY = dirname(dirname(PACKAGE_DIR));
export const TABLE = join(REPOSITORY, "tests", "data", "token_cases.tsv");

// The table's key: FIPS-197 C.1.
export const TABLE_KEY = Buffer.from("000102030405060708090a0b0c0d0e0f", "hex");

// The table's escapes: \t a tab, \\ a backslash, \xhh a byte.
export function unescape(field) {
  const out = [];
  for (let i = 0; i < field.length; ) {
    if (field[i] !== "\\") {
      const cp = field.codePointAt(i);
      const ch = String.fromCodePoint(cp);
      out.push(...Buffer.from(ch, "utf8"));
      i += ch.length;
      continue;
    }
    const next = field[i + 1];
    if (next === "t") {
      out.push(0x09);
      i += 2;
    } else if (next === "\\") {
      out.push(0x5c);
      i += 2;
    } else if (next === "x" && /^[0-9a-fA-F]{2}$/.test(field.slice(i + 2, i + 4))) {
      out.push(parseInt(field.slice(i + 2, i + 4), 16));
      i += 4;
    } else {
      throw new Error(`a lone backslash in ${JSON.stringify(field)}`);
    }
  }
  return Buffer.from(out);
}

export function loadCases() {
  const cases = [];
  let header = false;
  readFileSync(TABLE, "utf8")
    .split("\n")
    .forEach((line, index) => {
      if (line.startsWith("#") || line === "") return;
      const fields = line.split("\t");
      if (!header) {
        if (fields.join("|") !== "kind|token|expect") throw new Error(`${TABLE}:${index + 1}: not the header`);
        header = true;
        return;
      }
      if (fields.length !== 3 || !["ok", "error"].includes(fields[0])) {
        throw new Error(`${TABLE}:${index + 1}: ${JSON.stringify(line)}`);
      }
      cases.push({ line: index + 1, kind: fields[0], token: unescape(fields[1]), expect: fields[2] });
    });
  return cases;
}

export const CASES = loadCases();
export const OK_TOKEN = CASES.find((c) => c.kind === "ok" && c.expect.startsWith("38 534e2d3030303100")).token;

export function cmakeVersion() {
  const text = readFileSync(join(REPOSITORY, "CMakeLists.txt"), "utf8");
  const match = /project\(\s*PzOrvix\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)/.exec(text);
  if (!match) throw new Error("no project(PzOrvix VERSION x.y.z) in CMakeLists.txt");
  return match[1];
}

export function nonceOfClock(t) {
  const state = (Number(BigInt(t) % 2n ** 32n) * 214013 + 2531011) % 2 ** 32;
  return Math.floor(state / 65536) & 0x7fff;
}
