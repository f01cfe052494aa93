import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { describe, test } from "node:test";

import { KeyError, TokenError, decode, keyId, verify } from "../index.js";
import { CASES, OK_TOKEN, TABLE_KEY } from "./support.mjs";

const OK = CASES.filter((c) => c.kind === "ok");
const ERRORS = CASES.filter((c) => c.kind === "error");

// Each row as bytes and, where its bytes are UTF-8, as a string.
function forms(bytes) {
  const text = bytes.toString("utf8");
  return Buffer.from(text, "utf8").equals(bytes) ? [bytes, text] : [bytes];
}

describe("the shared table of tokens", () => {
  test("holds both kinds", () => {
    assert.ok(OK.length >= 10 && ERRORS.length >= 20);
  });

  for (const c of OK) {
    test(`line ${c.line}: reads as the table says`, () => {
      const [nonce, serialHex] = c.expect.split(" ");
      for (const token of forms(c.token)) {
        const decoded = decode(token, TABLE_KEY);
        assert.equal(decoded.nonce, Number(nonce));
        assert.equal(decoded.serial.toString("hex"), serialHex);
        assert.equal(decoded.serial.length, 32);
        assert.ok(verify(token, decoded.serial, TABLE_KEY));
      }
    });
  }

  for (const c of ERRORS) {
    test(`line ${c.line}: ${c.expect}`, () => {
      for (const token of forms(c.token)) {
        assert.throws(
          () => decode(token, TABLE_KEY),
          (error) =>
            error instanceof TokenError &&
            error instanceof Error &&
            error.name === "TokenError" &&
            error.reason === c.expect &&
            error.code === c.code &&
            error.message === `token ${c.expect}`,
        );
        assert.throws(() => verify(token, "SN-0001", TABLE_KEY), TokenError);
      }
    });
  }
});

describe("lengths are judged before any copy", () => {
  // Buffer.from watched for a copy of the whole token.
  function copiesDuring(call) {
    const original = Buffer.from;
    const sizes = [];
    Buffer.from = function (value, ...rest) {
      sizes.push(typeof value === "string" || value instanceof Uint8Array ? value.length : -1);
      return original.call(this, value, ...rest);
    };
    try {
      call();
    } finally {
      Buffer.from = original;
    }
    return sizes.filter((n) => n > 4096);
  }
  const huge = "A".repeat(100 * 2 ** 20);
  const expected = { name: "TokenError", code: "ERR_TOKEN_LENGTH", reason: "is longer than 1024 bytes; a token is 64" };
  test("a 100 MiB string or Buffer", () => {
    const bytes = Buffer.alloc(100 * 2 ** 20, "A");
    for (const token of [huge, bytes, new Uint8Array(bytes.buffer, 1, 2 ** 20)]) {
      assert.deepEqual(copiesDuring(() => assert.throws(() => decode(token, TABLE_KEY), expected)), []);
    }
  });
  test("a string of 1024 characters is judged by its bytes", () => {
    assert.throws(() => decode("\u00e9".repeat(512), TABLE_KEY), { reason: "is 1024 bytes; a token is 64" });
    assert.throws(() => decode("\u00e9".repeat(513), TABLE_KEY), expected);
    assert.throws(() => decode(" ".repeat(1025), TABLE_KEY), expected);
    assert.throws(() => decode(" ".repeat(1024), TABLE_KEY), { code: "ERR_TOKEN_EMPTY" });
  });
});

describe("text", () => {
  const cases = [
    ["SN-0001", "SN-0001"],
    ["", ""],
    ["0123456789abcdefghijklmnopqrstuv", "0123456789abcdefghijklmnopqrstuv"],
    [" ~", " ~"],
    ["SN\0\0X", null],
    ["tab\there", null],
    ["café", null],
    ["\x7f", null],
  ];
  // Tokens of these serials are in the table; read them and compare texts.
  const bySerial = new Map(
    OK.map((c) => [c.expect.split(" ")[1], decode(c.token, TABLE_KEY)]),
  );
  for (const [serial, text] of cases) {
    const field = Buffer.alloc(32);
    Buffer.from(serial, "utf8").copy(field);
    const decoded = bySerial.get(field.toString("hex"));
    if (decoded === undefined) continue;
    test(`${JSON.stringify(serial)} has text ${JSON.stringify(text)}`, () => {
      assert.equal(decoded.text, text);
    });
  }
  test("the table holds a token for most of these serials", () => {
    const found = cases.filter(([serial]) => {
      const field = Buffer.alloc(32);
      Buffer.from(serial, "utf8").copy(field);
      return bySerial.has(field.toString("hex"));
    });
    assert.ok(found.length >= 6, `${found.length}`);
    assert.equal(decode(CASES.find((c) => c.expect.includes(" e0e1e2")).token, TABLE_KEY).text, null);
  });
});

describe("verify", () => {
  test("the right serial as a string, bytes, or the whole field", () => {
    assert.equal(verify(OK_TOKEN, "SN-0001", TABLE_KEY), true);
    assert.equal(verify(OK_TOKEN, Buffer.from("SN-0001"), TABLE_KEY), true);
    const field = new Uint8Array(32);
    field.set(Buffer.from("SN-0001"));
    assert.equal(verify(OK_TOKEN, field, TABLE_KEY), true);
  });
  test("a wrong serial", () => {
    for (const serial of ["SN-0002", "SN-000", "SN-00010", Buffer.alloc(32), Buffer.from("SN-0001\0\0\x01", "latin1")]) {
      assert.equal(verify(OK_TOKEN, serial, TABLE_KEY), false, String(serial));
    }
  });
  test("an empty serial is refused as the tool refuses it; the all-zero field given in full is a serial", () => {
    const zero = CASES.find((c) => c.kind === "ok" && c.expect.endsWith(" " + "00".repeat(32))).token;
    for (const token of [OK_TOKEN, zero]) {
      for (const serial of ["", Buffer.alloc(0), new Uint8Array(0)]) {
        assert.throws(() => verify(token, serial, TABLE_KEY), {
          name: "RangeError",
          code: "ERR_SERIAL_EMPTY",
          message: /^serial number is empty/,
        });
      }
    }
    assert.equal(verify(zero, Buffer.alloc(32), TABLE_KEY), true);
    assert.equal(verify(zero, "\0", TABLE_KEY), true);
  });
  test("a wrong key", () => {
    const other = Buffer.from(TABLE_KEY);
    other[15] ^= 1;
    assert.equal(verify(OK_TOKEN, "SN-0001", other), false);
  });
  test("a serial that cannot fit", () => {
    assert.throws(() => verify(OK_TOKEN, "x".repeat(33), TABLE_KEY), {
      name: "RangeError",
      code: "ERR_SERIAL_TOO_LONG",
      message: "serial number is 33 bytes; at most 32 fit",
    });
  });
});

describe("keys", () => {
  test("keys of other lengths are refused", () => {
    for (const size of [0, 15, 17, 32]) {
      const key = Buffer.alloc(size);
      const expected = { name: "KeyError", code: "ERR_KEY_SIZE", message: `the master key is ${size} bytes; it must be 16` };
      assert.throws(() => decode(OK_TOKEN, key), expected);
      assert.throws(() => keyId(key), expected);
      assert.throws(() => keyId(key), KeyError);
    }
    assert.throws(() => decode(OK_TOKEN, "000102030405060708090a0b0c0d0e0f"), TypeError);
  });
  test("key id of the published key", () => {
    assert.equal(keyId(TABLE_KEY), "C6A13B");
  });
  const openssl = spawnSync("openssl", ["version"]);
  test("key id against the openssl command", { skip: openssl.status !== 0 && "no openssl command" }, () => {
    for (let i = 0; i < 8; i++) {
      const key = randomBytes(16);
      const out = spawnSync("openssl", ["enc", "-aes-128-ecb", "-nopad", "-K", key.toString("hex")], {
        input: Buffer.alloc(16),
      });
      assert.equal(out.status, 0);
      assert.equal(keyId(key), out.stdout.subarray(0, 3).toString("hex").toUpperCase());
    }
  });
});
