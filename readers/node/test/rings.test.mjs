// Key rings and form checks: the shared table of rings, then what the
// table cannot hold (options refused, the order keys are tried in, the
// one cache for all keys, key files).
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Readable } from "node:stream";
import { after, describe, test } from "node:test";

import { Reader, TokenError, keyId } from "../index.js";
import { CASES, TABLE_KEY, expectOption, loadRingCases, makeToken, ringKeys } from "./support.mjs";

const ROWS = loadRingCases();
const KEYS = ringKeys();

// What a result or error says, in the table's terms.
function outcome(result) {
  if (result instanceof TokenError) return { code: result.code, reason: result.reason };
  return { keyId: result.keyId, nonce: result.nonce, serial: result.serial.toString("hex") };
}

function decodeOrError(reader, token) {
  try {
    return reader.decode(token);
  } catch (error) {
    if (error instanceof TokenError) return error;
    throw error;
  }
}

async function collect(iterator) {
  const records = [];
  for await (const record of iterator) records.push(record);
  return records;
}

describe("the shared table of key rings", () => {
  test("holds rings of one, two and three keys, and both outcomes", () => {
    assert.deepEqual(new Set(ROWS.map((r) => r.keys.length)), new Set([1, 2, 3]));
    assert.ok(ROWS.some((r) => r.ok) && ROWS.some((r) => !r.ok));
  });

  for (const row of ROWS) {
    test(`line ${row.line}: ${row.ring} ${row.expect} -> ${row.ok ? `ok ${row.ok.keyId}` : row.code}`, async () => {
      const reader = new Reader(row.keys.length === 1 ? row.keys[0] : row.keys, { expect: expectOption(row.expect) });
      // A malformed token keeps the reason the token table gives it.
      const reason =
        row.code === "ERR_TOKEN_KEY"
          ? "no key gives a serial of the expected form"
          : CASES.find((c) => c.code === row.code && c.token.toString("latin1") === row.token)?.expect;
      const expected = row.ok ?? { code: row.code, reason };
      assert.ok(row.ok || reason, "a malformed token of the ring table is in the token table");
      const one = decodeOrError(reader, row.token);
      assert.deepEqual(outcome(one), expected);
      const many = reader.decodeMany([row.token, Buffer.from(row.token), ` ${row.token}\t`]);
      for (const result of many) assert.deepEqual(outcome(result), expected);
      // In a batch large enough to be grouped by nonce, among other tokens.
      const filler = Array.from({ length: 200 }, (_, i) => makeToken(row.keys[0], i, Buffer.from(`F-${i}`)));
      const grouped = reader.decodeMany([...filler, row.token, ...filler]);
      assert.deepEqual(outcome(grouped[200]), expected);
      const [line] = await collect(reader.decodeLines([`${row.token}\r\n`]));
      assert.deepEqual(outcome(line), expected);
      assert.equal(line.line, 1);
      if (row.ok) {
        assert.equal(reader.verify(row.token, Buffer.from(row.ok.serial, "hex")), true);
        assert.equal(row.ok.keyId, keyId(row.keys.find((k) => keyId(k) === row.ok.keyId)));
      }
    });
  }
});

describe("rings", () => {
  const [k1, k2, k3, k4] = ["K1", "K2", "K3", "K4"].map((name) => KEYS.get(name));
  const tokenOf = (key, nonce, serial) => makeToken(key, nonce, Buffer.from(serial));

  test("the form check is refused where it cannot work", () => {
    for (const expect of ["none"]) {
      assert.throws(() => new Reader([k1, k2], { expect }), { name: "TypeError", message: /a key ring needs a form check/ });
    }
    for (const expect of [null, "hex", "TEXT", 1, true, /SN/]) {
      assert.throws(() => new Reader(k1, { expect }), TypeError, String(expect));
      assert.throws(() => new Reader([k1, k2], { expect }), TypeError, String(expect));
    }
    assert.throws(() => new Reader([]), { name: "TypeError", message: /one key or more/ });
    assert.throws(() => new Reader([k1, k2.subarray(0, 15)]), { name: "KeyError", code: "ERR_KEY_SIZE" });
    assert.throws(() => new Reader([k1, "00"]), TypeError);
  });

  test("one key: no check by default or with none, so a wrong key gives a garbled serial", () => {
    const token = tokenOf(k2, 5, "SN-5");
    for (const reader of [new Reader(k1), new Reader(k1, { expect: "none" }), new Reader([k1])]) {
      const decoded = reader.decode(token);
      assert.equal(decoded.keyId, keyId(k1));
      assert.notEqual(decoded.text, "SN-5");
    }
    assert.throws(() => new Reader(k1, { expect: "text" }).decode(token), { name: "TokenError", code: "ERR_TOKEN_KEY" });
    assert.equal(new Reader(k2, { expect: "text" }).decode(token).text, "SN-5");
  });

  test("keys are tried newest first and the first that passes is taken", () => {
    // The same serial under two keys: the newer key wins.
    const reader = new Reader([k3, k2, k1], { cacheSize: 100 });
    assert.deepEqual(reader.keyIds(), [keyId(k3), keyId(k2), keyId(k1)]);
    assert.equal(reader.keyId(), keyId(k3));
    assert.equal(reader.decode(tokenOf(k3, 7, "A")).keyId, keyId(k3));
    assert.equal(reader.cached, 1, "a token under the first key costs one derived key");
    assert.equal(reader.decode(tokenOf(k1, 8, "B")).keyId, keyId(k1));
    assert.equal(reader.cached, 4, "a token under the last key costs one for every key");
    // A predicate sees each key's serial in turn, newest first.
    const seen = [];
    const watching = new Reader([k3, k2, k1], {
      expect: (serial) => {
        seen.push(serial.length);
        return seen.length === 2;
      },
    });
    assert.equal(watching.decode(tokenOf(k1, 9, "C")).keyId, keyId(k2));
    assert.deepEqual(seen, [32, 32]);
  });

  test("a ring of keys in a batch: each token's own key, errors in place", () => {
    const ring = [k4, k3, k2, k1];
    const rows = Array.from({ length: 3000 }, (_, i) => {
      const key = ring[i % ring.length];
      return { token: tokenOf(key, (i * 37) % 32768, `SN-${i}`), keyId: keyId(key), text: `SN-${i}` };
    });
    rows.splice(500, 0, { token: tokenOf(randomKey(), 3, "SN-x"), code: "ERR_TOKEN_KEY" });
    rows.splice(900, 0, { token: tokenOf(k1, 3, "\x01binary"), code: "ERR_TOKEN_KEY" });
    rows.splice(1300, 0, { token: "", code: "ERR_TOKEN_EMPTY" });
    const expected = rows.map((r) => (r.code ? { code: r.code } : { keyId: r.keyId, text: r.text }));
    const shape = (r) => (r instanceof TokenError ? { code: r.code } : { keyId: r.keyId, text: r.text });
    for (const cacheSize of [0, 5, 32768, 4 * 32768]) {
      const reader = new Reader(ring, { cacheSize });
      assert.deepEqual(reader.decodeMany(rows.map((r) => r.token)).map(shape), expected);
      assert.deepEqual(rows.slice(0, 100).map((r) => shape(decodeOrError(reader, r.token))), expected.slice(0, 100));
      assert.ok(reader.cached <= cacheSize, `${reader.cached} cached, at most ${cacheSize}`);
    }
  });

  test("one cache bound for all the keys of a ring", () => {
    const reader = new Reader([k2, k1]);
    for (let nonce = 0; nonce < 32768; nonce += 1) reader.decode(tokenOf(k1, nonce, "x"));
    assert.equal(reader.cached, 32768);
    assert.equal(reader.decode(tokenOf(k1, 0, "again")).text, "again");
    assert.equal(reader.cached, 32768);
  });

  test("a predicate that reads with the same reader", () => {
    // Each call of the predicate reads other tokens with the reader whose
    // check it is, one level deep; the outer reads are not disturbed.
    const nested = [];
    let depth = 0;
    const reader = new Reader([k2, k1], {
      expect: (serial) => {
        if (depth === 0) {
          depth++;
          try {
            nested.push(reader.decode(tokenOf(k1, 11, "SN-inner")).text);
            nested.push(...reader.decodeMany(Array.from({ length: 60 }, (_, i) => tokenOf(k2, 12 + i, `SN-n${i}`))).map((r) => r.text));
          } finally {
            depth--;
          }
        }
        return serial.subarray(0, 3).toString("latin1") === "SN-";
      },
    });
    const tokens = Array.from({ length: 100 }, (_, i) => tokenOf(i % 2 ? k1 : k2, i, `SN-${i}`));
    assert.deepEqual(reader.decodeMany(tokens).map((r) => r.text), tokens.map((_, i) => `SN-${i}`));
    assert.equal(reader.decode(tokens[3]).text, "SN-3");
    assert.ok(nested.length > 61);
    for (let at = 0; at < nested.length; at += 61) {
      assert.deepEqual(nested.slice(at, at + 61), ["SN-inner", ...Array.from({ length: 60 }, (_, i) => `SN-n${i}`)]);
    }
  });

  test("a ring from key files, newest first", () => {
    const dir = mkdtempSync(join(tmpdir(), "pzorvix-ring-"));
    after(() => rmSync(dir, { recursive: true, force: true }));
    const paths = [k2, k1].map((key, i) => {
      const path = join(dir, `${i}.key`);
      writeFileSync(path, `${key.toString("hex")}\n`, { mode: 0o600 });
      return path;
    });
    const reader = Reader.fromKeyFile(paths);
    assert.deepEqual(reader.keyIds(), [keyId(k2), keyId(k1)]);
    assert.equal(reader.decode(tokenOf(k1, 1, "old")).keyId, keyId(k1));
    assert.throws(() => Reader.fromKeyFile([paths[0], join(dir, "absent.key")]), { name: "KeyError", code: "ERR_KEY_FILE_MISSING" });
    assert.equal(Reader.fromKeyFile([paths[1]]).keyId(), keyId(k1));
    assert.equal(Reader.fromKeyFile(paths, { expect: (s) => s[0] === 0x6f }).decode(tokenOf(k1, 1, "old")).text, "old");
    assert.equal(TABLE_KEY.equals(k1), true);
  });

  test("decodeLines with a ring", async () => {
    const reader = new Reader([k2, k1]);
    const input = Readable.from([Buffer.from(`${tokenOf(k1, 1, "a")}\n${tokenOf(k2, 2, "b")}\n${tokenOf(k3, 3, "c")}\n`)]);
    assert.deepEqual((await collect(reader.decodeLines(input))).map(outcome).map((o) => o.keyId ?? o.code), [
      keyId(k1),
      keyId(k2),
      "ERR_TOKEN_KEY",
    ]);
  });
});

function randomKey() {
  return Buffer.from(Array.from({ length: 16 }, (_, i) => (i * 97 + 13) & 0xff));
}
