// Shared by the test files: the repository's table of token cases, paths,
// the CMake project version.
import { chmodSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { createCipheriv } from "node:crypto";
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
        if (fields.join("|") !== "kind|token|expect|code") throw new Error(`${TABLE}:${index + 1}: not the header`);
        header = true;
        return;
      }
      if (fields.length !== 4 || !["ok", "error"].includes(fields[0]) || (fields[3] === "-") !== (fields[0] === "ok")) {
        throw new Error(`${TABLE}:${index + 1}: ${JSON.stringify(line)}`);
      }
      cases.push({ line: index + 1, kind: fields[0], token: unescape(fields[1]), expect: fields[2], code: fields[3] });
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

export const KEY_FILE_TABLE = join(REPOSITORY, "tests", "data", "key_file_cases.tsv");
// The key of the key-file table's ok rows.
export const KEY_FILE_TABLE_KEY = Buffer.from("000102030405060708090a0b0c0d0e0f", "hex");

// The key-file table's escapes: \t \n \r \f \v \\ and \xhh.
function unescapeKeyFile(field) {
  const named = { t: 0x09, n: 0x0a, r: 0x0d, f: 0x0c, v: 0x0b, "\\": 0x5c };
  const out = [];
  for (let i = 0; i < field.length; ) {
    if (field[i] !== "\\") {
      const ch = String.fromCodePoint(field.codePointAt(i));
      out.push(...Buffer.from(ch, "utf8"));
      i += ch.length;
    } else if (field[i + 1] === "x" && /^[0-9a-fA-F]{2}$/.test(field.slice(i + 2, i + 4))) {
      out.push(parseInt(field.slice(i + 2, i + 4), 16));
      i += 4;
    } else if (field[i + 1] in named) {
      out.push(named[field[i + 1]]);
      i += 2;
    } else {
      throw new Error(`an unknown escape in ${JSON.stringify(field)}`);
    }
  }
  return Buffer.from(out);
}

export function loadKeyFileCases() {
  const header = ["name", "kind", "mode", "content", "size", "outcome", "code", "warns"];
  const cases = [];
  let seen = false;
  readFileSync(KEY_FILE_TABLE, "utf8")
    .split("\n")
    .forEach((line, index) => {
      if (line.startsWith("#") || line === "") return;
      const fields = line.split("\t");
      if (!seen) {
        if (fields.join("|") !== header.join("|")) throw new Error(`${KEY_FILE_TABLE}:${index + 1}: not the header`);
        seen = true;
        return;
      }
      const row = Object.fromEntries(header.map((name, i) => [name, fields[i]]));
      if (fields.length !== header.length || (row.code === "-") !== (row.outcome === "ok")) {
        throw new Error(`${KEY_FILE_TABLE}:${index + 1}: ${JSON.stringify(line)}`);
      }
      let content = unescapeKeyFile(row.content);
      if (row.size !== "-") content = Buffer.concat([content, Buffer.alloc(Number(row.size) - content.length, 0x20)]);
      cases.push({
        line: index + 1,
        name: row.name,
        kind: row.kind,
        mode: row.mode === "-" ? null : parseInt(row.mode, 8),
        content,
        outcome: row.outcome,
        code: row.code,
        warns: row.warns === "yes",
      });
    });
  return cases;
}

// The path of a key-file case, made in the directory `dir`.
export function makeKeyFile(c, dir) {
  const path = join(dir, "case.key");
  if (c.kind === "file" || c.kind === "symlink") {
    const target = c.kind === "symlink" ? join(dir, "target.key") : path;
    writeFileSync(target, c.content);
    chmodSync(target, c.mode ?? 0o600);
    if (c.kind === "symlink") symlinkSync(target, path);
  } else if (c.kind === "directory") {
    mkdirSync(path, { mode: c.mode ?? 0o700 });
  } else if (c.kind === "fifo") {
    execFileSync("mkfifo", ["-m", (c.mode ?? 0o600).toString(8), path]);
  } else if (c.kind === "device") {
    return "/dev/null";
  } else if (c.kind !== "missing") {
    throw new Error(`unknown kind ${c.kind}`);
  }
  return path;
}

// A token built from its definition with OpenSSL, apart from the package.
export function makeToken(key, nonce, field) {
  const aes = (k, data) => {
    const cipher = createCipheriv("aes-128-ecb", k, null).setAutoPadding(false);
    return Buffer.concat([cipher.update(data), cipher.final()]);
  };
  const block = Buffer.alloc(16);
  block.write(String(nonce), "latin1");
  const whole = Buffer.alloc(32);
  Buffer.from(field).copy(whole);
  return Buffer.concat([aes(aes(key, block), whole), block]).toString("base64");
}
