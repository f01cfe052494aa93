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

// A table of the repository's tests/data: its rows, each an object of the
// header's fields and `line`, the row's line in the file; comments and
// blank lines skipped.
function loadTable(path, header) {
  const rows = [];
  let seen = false;
  readFileSync(path, "utf8")
    .split("\n")
    .forEach((line, index) => {
      if (line.startsWith("#") || line === "") return;
      const fields = line.split("\t");
      if (!seen) {
        if (fields.join("|") !== header.join("|")) throw new Error(`${path}:${index + 1}: not the header`);
        seen = true;
        return;
      }
      if (fields.length !== header.length) throw new Error(`${path}:${index + 1}: ${JSON.stringify(line)}`);
      rows.push({ line: index + 1, ...Object.fromEntries(header.map((name, i) => [name, fields[i]])) });
    });
  if (rows.length === 0) throw new Error(`${path}: no rows`);
  return rows;
}

export const RING_TABLE = join(REPOSITORY, "tests", "data", "key_ring_cases.tsv");
export const LINE_TABLE = join(REPOSITORY, "tests", "data", "line_cases.tsv");

// The ring table's keys, by the names its rows use.
export function ringKeys() {
  const keys = new Map();
  for (const line of readFileSync(RING_TABLE, "utf8").split("\n")) {
    const match = /^# (K\d+): ([0-9a-f]{32})$/.exec(line);
    if (match) keys.set(match[1], Buffer.from(match[2], "hex"));
  }
  if (keys.size === 0) throw new Error(`${RING_TABLE}: no keys named in its comments`);
  return keys;
}

// The form check a ring row names, as a reader's `expect` option: "-" the
// default, "text", or text:RE / hex:RE as a predicate over the serial.
export function expectOption(expect) {
  if (expect === "-") return undefined;
  if (expect === "text") return "text";
  const match = /^(text|hex):(.*)$/.exec(expect);
  if (!match) throw new Error(`an unknown form check ${JSON.stringify(expect)}`);
  const pattern = new RegExp(`^(?:${match[2]})$`);
  if (match[1] === "hex") return (serial) => pattern.test(serial.toString("hex"));
  return (serial) => {
    const end = serial.indexOf(0) < 0 ? serial.length : serial.indexOf(0);
    const text = serial.subarray(0, end);
    return (
      text.every((b) => b >= 0x20 && b <= 0x7e) &&
      serial.subarray(end).every((b) => b === 0) &&
      pattern.test(text.toString("latin1"))
    );
  };
}

export function loadRingCases() {
  const keys = ringKeys();
  return loadTable(RING_TABLE, ["ring", "token", "expect", "outcome", "code"]).map((row) => {
    if ((row.code === "-") !== row.outcome.startsWith("ok ")) throw new Error(`${RING_TABLE}:${row.line}: outcome and code`);
    const names = row.ring.split(",");
    for (const name of names) if (!keys.has(name)) throw new Error(`${RING_TABLE}:${row.line}: no key ${name}`);
    const [, keyId, nonce, serial] = row.outcome.split(" ");
    return {
      ...row,
      keys: names.map((name) => keys.get(name)),
      ok: row.code === "-" ? { keyId, nonce: Number(nonce), serial } : null,
    };
  });
}

// The line table's input escapes: \n \r \t \\ \xhh, {T}, {U} and {A*N}.
function unescapeLines(field, named) {
  const out = [];
  const escapes = { n: 0x0a, r: 0x0d, t: 0x09, "\\": 0x5c };
  for (let i = 0; i < field.length; ) {
    const brace = /^\{(T|U|A\*(\d+))\}/.exec(field.slice(i));
    if (brace) {
      out.push(...(brace[2] ? Buffer.alloc(Number(brace[2]), "A") : named[brace[1]]));
      i += brace[0].length;
    } else if (field[i] !== "\\") {
      out.push(...Buffer.from(String.fromCodePoint(field.codePointAt(i)), "utf8"));
      i += String.fromCodePoint(field.codePointAt(i)).length;
    } else if (field[i + 1] === "x" && /^[0-9a-fA-F]{2}$/.test(field.slice(i + 2, i + 4))) {
      out.push(parseInt(field.slice(i + 2, i + 4), 16));
      i += 4;
    } else if (field[i + 1] in escapes) {
      out.push(escapes[field[i + 1]]);
      i += 2;
    } else {
      throw new Error(`an unknown escape in ${JSON.stringify(field)}`);
    }
  }
  return Buffer.from(out);
}

// Each row: its input bytes and its records, each "LINE:NONCE:TEXT" or "LINE:CODE".
export function loadLineCases() {
  const text = readFileSync(LINE_TABLE, "utf8");
  const named = {};
  for (const name of ["T", "U"]) {
    const match = new RegExp(`\\{${name}\\} is\\s*(?:#\\s*)?([A-Za-z0-9+/]{64})`).exec(text);
    if (!match) throw new Error(`${LINE_TABLE}: {${name}} is not defined in its comments`);
    named[name] = Buffer.from(match[1], "latin1");
  }
  return loadTable(LINE_TABLE, ["input", "records"]).map((row) => ({
    ...row,
    bytes: unescapeLines(row.input, named),
    expected: row.records === "-" ? [] : row.records.split(" "),
  }));
}
