// Tokens made by the build's own module (through the pzorvix tool, which
// loads it as a host does), read back with the build's key.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { describe, test } from "node:test";

import { Reader, decode, loadKeyFile, verify } from "../index.js";
import { TABLE_KEY, nonceOfClock } from "./support.mjs";

const { PZORVIX_TOOL: tool, PZORVIX_MODULE: module, PZORVIX_KEY_FILE: keyFile } = process.env;
const skip =
  !tool || !module || !keyFile
    ? "PZORVIX_TOOL, PZORVIX_MODULE and PZORVIX_KEY_FILE are not set: give a build's pzorvix tool, " +
      "module and key file (ctest sets them) to read back the module's own tokens"
    : false;

// Tokens of the serials (hex), and the nonces the clock allowed meanwhile.
function encode(serialsHex) {
  const before = Math.floor(Date.now() / 1000);
  const out = execFileSync(tool, ["encode", "--hex", "--library", module, "--", ...serialsHex], {
    encoding: "latin1",
  });
  const after = Math.floor(Date.now() / 1000);
  const nonces = new Set();
  // The module reads the C library's time(), a coarse clock that may run a
  // tick behind Node's just after a second begins: the second before counts.
  for (let t = before - 1; t <= after; t++) nonces.add(nonceOfClock(t));
  const tokens = out.split("\n").filter((line) => line !== "");
  assert.equal(tokens.length, serialsHex.length);
  return { tokens, nonces };
}

const field = (hex) => {
  const f = Buffer.alloc(32);
  Buffer.from(hex, "hex").copy(f);
  return f;
};

describe("tokens of the build's module", { skip }, () => {
  const key = skip ? null : loadKeyFile(keyFile);
  const serials = [
    Buffer.from("SN-0001").toString("hex"),
    "00",
    Buffer.from("0123456789abcdefghijklmnopqrstuv").toString("hex"),
    Buffer.from(Array.from({ length: 32 }, (_, i) => 0xe0 + i)).toString("hex"),
    Buffer.from("SN\0\0X", "latin1").toString("hex"),
    ...Array.from({ length: 100 }, (_, i) => randomBytes(1 + (i % 32)).toString("hex")),
  ];

  test("read back: serial, nonce, text", () => {
    const { tokens, nonces } = encode(serials);
    tokens.forEach((token, i) => {
      for (const form of [token, Buffer.from(token), ` \t${token}\t`]) {
        const decoded = decode(form, key);
        assert.deepEqual(decoded.serial, field(serials[i]));
        assert.ok(nonces.has(decoded.nonce), `${decoded.nonce}`);
      }
    });
    assert.equal(decode(tokens[0], key).text, "SN-0001");
    assert.equal(decode(tokens[1], key).text, "");
    assert.equal(decode(tokens[3], key).text, null);
    assert.equal(decode(tokens[4], key).text, null);
  });

  test("as the tool reads them", () => {
    const { tokens } = encode(serials.slice(0, 20));
    const lines = execFileSync(tool, ["decode", "--hex", "--key-file", keyFile, ...tokens], { encoding: "latin1" })
      .split("\n")
      .filter((line) => line !== "");
    assert.deepEqual(
      lines,
      tokens.map((token) => {
        const d = decode(token, key);
        return `${d.nonce}\thex\t${d.serial.toString("hex")}`;
      }),
    );
  });

  test("verify: right and wrong serial, wrong key", () => {
    const { tokens } = encode([Buffer.from("SN-0001").toString("hex")]);
    assert.equal(verify(tokens[0], "SN-0001", key), true);
    assert.equal(verify(tokens[0], "SN-0002", key), false);
    assert.equal(verify(tokens[0], "SN-0001\x01", key), false);
    const wrong = Buffer.from(key);
    wrong[0] ^= 0x80;
    assert.equal(verify(tokens[0], "SN-0001", wrong), false);
    if (!key.equals(TABLE_KEY)) assert.equal(verify(tokens[0], "SN-0001", TABLE_KEY), false);
  });

  test("a reader and decodeMany read them as decode does", () => {
    const { tokens, nonces } = encode(serials);
    const reader = Reader.fromKeyFile(keyFile);
    const many = reader.decodeMany(tokens);
    tokens.forEach((token, i) => {
      assert.deepEqual(many[i].serial, field(serials[i]));
      assert.ok(nonces.has(many[i].nonce));
      assert.deepEqual(reader.decode(token), many[i]);
    });
    assert.equal(reader.verify(tokens[0], "SN-0001"), true);
  });
});
