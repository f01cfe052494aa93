// The keyed Reader: its ciphers kept between calls, and batch decoding.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { describe, test } from "node:test";

import { inspect } from "node:util";

import { CHUNK_SIZE, DEFAULT_CACHE_SIZE, Reader, ReaderClosedError, TokenError, decode, keyId } from "../index.js";
import { CASES, TABLE_KEY, makeToken } from "./support.mjs";

const KEY = Buffer.from("8f3a5c01d2e4b6a7980c1e2f3a4b5c6d", "hex");

// A small generator of repeatable numbers.
function numbers(seed) {
  let state = seed >>> 0;
  return (below) => {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    return state % below;
  };
}

// `count` tokens over nonces across the whole range, some repeated.
function spread(count, seed, key = KEY) {
  const next = numbers(seed);
  return Array.from({ length: count }, (_, i) => {
    const nonce = [0, 9, 10, 32767, next(32768), next(64)][next(6)];
    const field = Buffer.alloc(32);
    if (i % 7 === 0) randomBytes(32).copy(field);
    else field.write(`SN-${seed}-${i}`);
    return { token: makeToken(key, nonce, field), nonce, field };
  });
}

const outcome = (result) =>
  result instanceof TokenError
    ? ["error", result.code, result.reason]
    : ["ok", result.nonce, result.serial.toString("hex"), result.text];

function decodeOrError(reader, token) {
  try {
    return reader.decode(token);
  } catch (error) {
    if (error instanceof TokenError) return error;
    throw error;
  }
}

describe("Reader", () => {
  test("agrees with the shared table, one token at a time and in a batch", () => {
    const reader = new Reader(TABLE_KEY);
    const many = reader.decodeMany(CASES.map((c) => c.token));
    assert.equal(many.length, CASES.length);
    CASES.forEach((c, i) => {
      for (const result of [many[i], decodeOrError(reader, c.token)]) {
        if (c.kind === "ok") {
          assert.equal(`${result.nonce} ${result.serial.toString("hex")}`, c.expect);
        } else {
          assert.deepEqual(outcome(result), ["error", c.code, c.expect]);
        }
      }
    });
  });

  test("decodeMany: every form of token, bad ones in their places, over chunks", () => {
    // More than a chunk of tokens, made from 4,000 distinct ones.
    const distinct = spread(4000, 1);
    const rows = Array.from({ length: CHUNK_SIZE + 300 }, (_, i) => distinct[(i * 7) % distinct.length]);
    const bad = CASES.filter((c) => c.kind === "error");
    const tokens = [];
    const expected = [];
    const texts = new Map(distinct.map((row) => [row.token, decode(row.token, KEY).text]));
    rows.forEach((row, i) => {
      tokens.push([row.token, Buffer.from(row.token), ` ${row.token}\t`, new Uint8Array(Buffer.from(row.token))][i % 4]);
      expected.push(["ok", row.nonce, row.field.toString("hex"), texts.get(row.token)]);
      if (i % 997 === 0) {
        const c = bad[i % bad.length];
        tokens.push(c.token);
        expected.push(["error", c.code, c.expect]);
      }
    });
    const reader = new Reader(KEY);
    function* lazily() {
      yield* tokens;
    }
    for (const input of [tokens, lazily()]) {
      const results = reader.decodeMany(input);
      assert.ok(Array.isArray(results));
      assert.deepEqual(results.map(outcome), expected);
    }
    assert.deepEqual(tokens.slice(0, 500).map((t) => outcome(decodeOrError(reader, t))), expected.slice(0, 500));
    assert.deepEqual(reader.decodeMany([]), []);
    assert.throws(() => reader.decodeMany([rows[0].token, null]), TypeError);
  });

  test("decodeMany refuses one token given whole", () => {
    const reader = new Reader(KEY);
    const { token } = spread(1, 4)[0];
    for (const whole of [token, Buffer.from(token), new Uint8Array(Buffer.from(token)), ""]) {
      assert.throws(() => reader.decodeMany(whole), {
        name: "TypeError",
        message: "decodeMany takes an iterable of tokens, not one token",
      });
    }
    assert.throws(() => reader.decodeMany(5), TypeError);
    assert.equal(reader.decodeMany([token])[0].nonce, reader.decode(token).nonce);
  });

  test("every result names its key", () => {
    const reader = new Reader(KEY);
    const rows = spread(100, 8);
    const id = keyId(KEY);
    assert.ok(reader.decodeMany(rows.map((r) => r.token)).every((r) => r.keyId === id));
    assert.equal(reader.decode(rows[0].token).keyId, id);
    assert.deepEqual(Object.keys(reader.decode(rows[0].token)), ["nonce", "serial", "text", "keyId"]);
  });

  test("a reader shows and copies no key", () => {
    const reader = new Reader([KEY, TABLE_KEY]);
    reader.decode(spread(2, 6)[1].token);
    const hexes = [KEY, TABLE_KEY].map((k) => k.toString("hex"));
    const shown = [inspect(reader, { showHidden: true, depth: 10 }), JSON.stringify(reader), String(reader)].join("\n");
    for (const hex of hexes) assert.ok(!shown.includes(hex) && !shown.includes(hex.slice(0, 8)), shown);
    // A structured clone (postMessage to a worker) carries none of its state.
    const clone = structuredClone(reader);
    assert.deepEqual(Object.keys(clone), []);
    assert.equal(clone instanceof Reader, false);
  });

  test("decodeMany: strings of 64 characters that are not all tokens", () => {
    const rows = spread(50, 9);
    const reader = new Reader(KEY);
    const good = rows.map((r) => r.token);
    const flawed = [
      ["-", "ERR_TOKEN_ALPHABET"],
      ["_", "ERR_TOKEN_ALPHABET"],
      ["=", "ERR_TOKEN_PADDING"],
      [" ", "ERR_TOKEN_ALPHABET"],
      ["\u00e9", "ERR_TOKEN_LENGTH"], // two bytes in UTF-8
      ["\ud800", "ERR_TOKEN_LENGTH"], // U+FFFD, three bytes
    ];
    for (const [ch, code] of flawed) {
      for (const at of [0, 30, 63]) {
        const tokens = [...good];
        tokens[7] = good[7].slice(0, at) + ch + good[7].slice(at + 1);
        const results = reader.decodeMany(tokens);
        assert.deepEqual(outcome(results[7]), outcome(decodeOrError(reader, tokens[7])));
        assert.equal(results[7].code, ch === " " && (at === 0 || at === 63) ? "ERR_TOKEN_LENGTH" : code);
        results.forEach((r, i) => {
          if (i !== 7) assert.deepEqual([r.nonce, r.serial], [rows[i].nonce, rows[i].field]);
        });
      }
    }
  });

  for (const size of [0, 1, 3, 100, DEFAULT_CACHE_SIZE]) {
    test(`a cache of ${size} keeps at most ${size} ciphers and reads right`, () => {
      const reader = new Reader(KEY, { cacheSize: size });
      assert.equal(reader.cacheSize, size);
      const rows = spread(400, size + 2);
      for (const row of [...rows, ...rows.reverse()]) {
        const d = reader.decode(row.token);
        assert.deepEqual([d.nonce, d.serial], [row.nonce, row.field]);
        assert.ok(reader.cached <= size);
      }
      assert.deepEqual(
        reader.decodeMany(rows.map((r) => r.token)).map((d) => d.serial.toString("hex")),
        rows.map((r) => r.field.toString("hex")),
      );
      assert.equal(reader.cached, Math.min(size, new Set(rows.map((r) => r.nonce)).size));
    });
  }

  test("a cache size must be a count", () => {
    for (const cacheSize of [-1, 1.5, "10", NaN, Infinity]) {
      assert.throws(() => new Reader(KEY, { cacheSize }), RangeError);
    }
  });

  test("dispose drops the ciphers; a disposed reader refuses every call with its code", () => {
    const { token } = spread(1, 3)[0];
    const reader = new Reader(KEY);
    reader.decode(token);
    assert.equal(reader.cached, 1);
    reader.dispose();
    assert.equal(reader.disposed, true);
    assert.equal(reader.cached, 0);
    const closed = (error) =>
      error instanceof ReaderClosedError &&
      error instanceof Error &&
      error.name === "ReaderClosedError" &&
      error.code === "ERR_READER_CLOSED" &&
      error.message === "the reader is closed";
    // A malformed token too: a closed reader reads nothing.
    for (const call of [
      () => reader.decode(token),
      () => reader.decode(""),
      () => reader.verify(token, "SN-1"),
      () => reader.keyId(),
      () => reader.keyIds(),
      () => reader.decodeMany([token]),
      () => reader.decodeMany("not even an iterable of tokens"),
      () => reader.decodeLines([token]),
    ]) {
      assert.throws(call, closed);
    }
    reader.dispose();
    if (typeof Symbol.dispose === "symbol") {
      const other = new Reader(KEY);
      other.decode(token);
      other[Symbol.dispose]();
      assert.equal(other.disposed, true);
    }
  });

  test("readers share nothing", () => {
    const token = makeToken(KEY, 77, Buffer.from("SN-1"));
    const one = new Reader(KEY);
    const other = new Reader(TABLE_KEY);
    assert.equal(one.decode(token).text, "SN-1");
    assert.notEqual(other.decode(token).text, "SN-1");
    assert.equal(one.keyId(), keyId(KEY));
    assert.equal(other.keyId(), "C6A13B");
    one.dispose();
    assert.deepEqual(other.decode(token).serial, decode(token, TABLE_KEY).serial);
  });

  test("only documented errors leave it, whatever the input", () => {
    const next = numbers(5);
    const reader = new Reader(KEY);
    const good = Buffer.from(spread(1, 5)[0].token);
    const samples = [];
    for (let i = 0; i < 3000; i++) {
      const kind = next(4);
      if (kind === 0) {
        samples.push(Buffer.from(Array.from({ length: [0, 1, 63, 64, 65, 70][next(6)] }, () => next(256))));
      } else if (kind === 1) {
        samples.push(
          Array.from({ length: [1, 64][next(2)] }, () =>
            String.fromCharCode([next(0x80), 0xd800, 0xdcff, 0xffff][next(4)]),
          ).join(""),
        );
      } else {
        const mutated = Buffer.from(good);
        mutated[next(64)] = next(256);
        samples.push(kind === 2 ? mutated : mutated.toString("latin1"));
      }
    }
    const many = reader.decodeMany(samples);
    samples.forEach((sample, i) => {
      assert.deepEqual(outcome(decodeOrError(reader, sample)), outcome(many[i]));
    });
  });
});
