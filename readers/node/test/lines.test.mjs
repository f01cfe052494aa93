// decodeLines: the shared table of line inputs, fed in every way a stream
// may cut them, then what the table cannot hold.
import assert from "node:assert/strict";
import { createReadStream, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { PassThrough, Readable } from "node:stream";
import { after, describe, test } from "node:test";

import { LINE_BATCH, MAX_LINE, Reader, ReaderClosedError, TokenError } from "../index.js";
import { TABLE_KEY, loadLineCases, makeToken } from "./support.mjs";

const ROWS = loadLineCases();
const dir = mkdtempSync(join(tmpdir(), "pzorvix-lines-"));
after(() => rmSync(dir, { recursive: true, force: true }));

// A record in the table's terms: LINE:NONCE:TEXT or LINE:CODE.
function shown(record) {
  if (record instanceof TokenError) return `${record.line}:${record.code}`;
  return `${record.line}:${record.nonce}:${record.text}`;
}

async function records(reader, input) {
  const out = [];
  for await (const record of reader.decodeLines(input)) out.push(shown(record));
  return out;
}

// The input cut into pieces at the given offsets.
function cut(bytes, offsets) {
  const pieces = [];
  let from = 0;
  for (const at of [...offsets, bytes.length]) {
    if (at > from) pieces.push(bytes.subarray(from, at));
    from = Math.max(from, at);
  }
  return pieces;
}

// Every way the tests feed a row's bytes.
function feeds(bytes) {
  const ways = [
    ["one Buffer", () => [bytes]],
    ["a Readable of one Buffer", () => Readable.from([bytes], { objectMode: false })],
    ["one byte a chunk", () => cut(bytes, Array.from({ length: bytes.length }, (_, i) => i))],
    ["cut around CR and LF", () => cut(bytes, [...bytes.keys()].filter((i) => bytes[i] === 0x0a || bytes[i] === 0x0d).flatMap((i) => [i, i + 1]))],
    ["1000-byte chunks and empty ones", () => cut(bytes, Array.from({ length: Math.ceil(bytes.length / 1000) }, (_, i) => i * 1000)).flatMap((p) => [p, Buffer.alloc(0)])],
    ["Uint8Arrays", () => cut(bytes, [7, 64, 65, 1025]).map((p) => new Uint8Array(p))],
    ["an async generator", () => (async function* () { yield* cut(bytes, [3, 100, 1030]); })()],
  ];
  if (Buffer.from(bytes.toString("utf8"), "utf8").equals(bytes)) {
    ways.push(["strings", () => cut(bytes, [5, 66, 67]).map((p) => p.toString("utf8"))]);
  }
  return ways;
}

describe("the shared table of lines", () => {
  const reader = new Reader(TABLE_KEY);
  for (const row of ROWS) {
    test(`line ${row.line}: ${row.records.slice(0, 60)}`, async () => {
      for (const [way, make] of feeds(row.bytes)) {
        assert.deepEqual(await records(reader, make()), row.expected, way);
      }
      const path = join(dir, `row-${row.line}`);
      writeFileSync(path, row.bytes);
      assert.deepEqual(await records(reader, createReadStream(path, { highWaterMark: 97 })), row.expected, "a file");
      // Each record as reading the line as one token gives it.
      const one = [];
      for await (const record of reader.decodeLines([row.bytes])) one.push(record);
      for (const record of one) {
        if (record instanceof TokenError) {
          assert.equal(typeof record.reason, "string");
          if (record.code === "ERR_TOKEN_LINE_TOO_LONG") assert.equal(record.reason, `is longer than ${MAX_LINE} bytes; a token is 64`);
        } else {
          assert.equal(record.keyId, "C6A13B");
          assert.equal(record.serial.length, 32);
        }
      }
    });
  }
  test("holds every kind of line", () => {
    const codes = new Set(ROWS.flatMap((r) => r.expected.map((e) => e.split(":")[1])));
    for (const code of ["ERR_TOKEN_EMPTY", "ERR_TOKEN_LENGTH", "ERR_TOKEN_ALPHABET", "ERR_TOKEN_LINE_TOO_LONG", "ERR_TOKEN_NONCE", "38"]) {
      assert.ok(codes.has(code), code);
    }
  });
});

describe("decodeLines", () => {
  const tokens = Array.from({ length: 3 * LINE_BATCH + 17 }, (_, i) => makeToken(TABLE_KEY, (i * 7919) % 32768, Buffer.from(`SN-${i}`)));

  test("batches of lines: order, line numbers and errors across them", async () => {
    const lines = tokens.map((t, i) => (i % 1001 === 5 ? "bad" : i % 3 === 0 ? `${t}\r` : ` ${t}`));
    const expected = lines.map((l, i) => (l === "bad" ? `${i + 1}:ERR_TOKEN_LENGTH` : `${i + 1}:${(i * 7919) % 32768}:SN-${i}`));
    const text = `${lines.join("\n")}\n`;
    const reader = new Reader(TABLE_KEY, { cacheSize: 1000 });
    assert.deepEqual(await records(reader, [Buffer.from(text)]), expected);
    assert.deepEqual(await records(reader, cut(Buffer.from(text), [1, 500, 66000, 66001, 100000])), expected);
    assert.deepEqual(reader.decodeMany(lines.map((l) => l.replace(/\r$/, ""))).map((r, i) => `${i + 1}:${r.code ?? `${r.nonce}:${r.text}`}`), expected);
  });

  test("a line too long is passed over without being kept, however it comes", async () => {
    const long = Buffer.alloc(5 * 2 ** 20, "A");
    const input = Buffer.concat([Buffer.from(`${tokens[0]}\n`), long, Buffer.from(`\n${tokens[1]}`)]);
    const expected = [`1:${(0 * 7919) % 32768}:SN-0`, "2:ERR_TOKEN_LINE_TOO_LONG", `3:${7919}:SN-1`];
    const reader = new Reader(TABLE_KEY);
    assert.deepEqual(await records(reader, [input]), expected);
    assert.deepEqual(await records(reader, cut(input, Array.from({ length: 100 }, (_, i) => i * 65536 + 3))), expected);
    // 1024 bytes and a CR before LF is a line as long as a line may be;
    // 1025 bytes and a CR is one too many.
    for (const [size, code] of [[MAX_LINE, "ERR_TOKEN_LENGTH"], [MAX_LINE + 1, "ERR_TOKEN_LINE_TOO_LONG"]]) {
      const line = Buffer.concat([Buffer.alloc(size, "A"), Buffer.from("\r\n")]);
      for (let at = size - 2; at <= size + 2; at++) {
        assert.deepEqual(await records(reader, cut(line, [at])), [`1:${code}`], `${size} cut at ${at}`);
      }
      const last = Buffer.alloc(size, "A");
      assert.deepEqual(await records(reader, cut(last, [size - 1])), [`1:${code}`]);
    }
  });

  test("input that is not a stream of Buffers or strings", async () => {
    const reader = new Reader(TABLE_KEY);
    for (const input of ["a token\n", Buffer.from("x\n"), new Uint8Array(3), null, undefined, 5, {}]) {
      assert.throws(() => reader.decodeLines(input), TypeError, String(input));
    }
    for (const piece of [5, null, {}, [1, 2]]) {
      await assert.rejects(records(reader, [Buffer.from(`${tokens[0]}\n`), piece]), TypeError);
    }
    const objects = new PassThrough({ objectMode: true });
    objects.end({ line: 1 });
    await assert.rejects(records(reader, objects), TypeError);
  });

  test("a live stream: each line's record comes as the line arrives", async () => {
    const reader = new Reader(TABLE_KEY);
    const live = new PassThrough();
    const records = reader.decodeLines(live);
    live.write(`${tokens[0]}\n${tokens[1].slice(0, 10)}`);
    assert.equal((await records.next()).value.text, "SN-0");
    live.write(`${tokens[1].slice(10)}\r\n\n`);
    assert.deepEqual([(await records.next()).value.text, (await records.next()).value.code], ["SN-1", "ERR_TOKEN_EMPTY"]);
    live.end(tokens[2]);
    assert.equal((await records.next()).value.line, 4);
    assert.equal((await records.next()).done, true);
  });

  test("leaving early closes the stream", async () => {
    const reader = new Reader(TABLE_KEY);
    const path = join(dir, "many");
    writeFileSync(path, tokens.map((t) => `${t}\n`).join(""));
    const stream = createReadStream(path, { highWaterMark: 1024 });
    let seen = 0;
    for await (const record of reader.decodeLines(stream)) {
      assert.equal(record.line, ++seen);
      if (seen === 10) break;
    }
    assert.equal(stream.destroyed, true);
  });

  test("a reader closed before or while it reads", async () => {
    const reader = new Reader(TABLE_KEY);
    const input = tokens.map((t) => `${t}\n`).join("");
    const lines = reader.decodeLines([input]);
    const first = await lines.next();
    assert.equal(first.value.line, 1);
    reader.dispose();
    // The batch already read is given out; the next one is refused.
    let given = 1;
    await assert.rejects(
      (async () => {
        for await (const record of lines) given = record.line;
      })(),
      (error) => error instanceof ReaderClosedError && error.code === "ERR_READER_CLOSED",
    );
    assert.equal(given, LINE_BATCH);
    assert.throws(() => reader.decodeLines([input]), { code: "ERR_READER_CLOSED", message: "the reader is closed" });
  });
});
