import assert from "node:assert/strict";
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, describe, test } from "node:test";
import { inspect } from "node:util";

import { KeyError, Reader, decode, keyId, loadKeyFile, verify } from "../index.js";
import { KEY_FILE_TABLE_KEY, OK_TOKEN, TABLE_KEY, loadKeyFileCases, makeKeyFile } from "./support.mjs";

const KEY = Buffer.from("8f3a5c01d2e4b6a7980c1e2f3a4b5c6d", "hex");
const HEX = KEY.toString("hex");
const dir = mkdtempSync(join(tmpdir(), "pzorvix-keys-"));
after(() => rmSync(dir, { recursive: true, force: true }));

let files = 0;
function keyFile(content) {
  const path = join(dir, `k${files++}.key`);
  writeFileSync(path, content, { mode: 0o600 });
  return path;
}

// Everything an error shows: message, stack, inspection.
function assertShowsNoKey(error, hex) {
  const shown = `${error.message}\n${error.stack}\n${inspect(error, { depth: 5 })}`;
  for (const form of [hex.toLowerCase(), hex.toUpperCase(), hex.slice(0, 8), hex.slice(-8)]) {
    assert.ok(!shown.includes(form) && !shown.toLowerCase().includes(form.toLowerCase()), form);
  }
  assert.ok(!Buffer.from(shown, "latin1").includes(Buffer.from(hex, "hex")));
}

describe("key files", () => {
  const good = [
    ["lower", HEX],
    ["upper", HEX.toUpperCase()],
    ["mixed", HEX.slice(0, 16) + HEX.slice(16).toUpperCase()],
    ["newline", `${HEX}\n`],
    ["white space around", `\r\n \t${HEX}\t \r\n`],
    ["4032 bytes", " ".repeat(4000) + HEX],
  ];
  for (const [name, content] of good) {
    test(`hold a key: ${name}`, () => {
      assert.deepEqual(loadKeyFile(keyFile(content)), KEY);
    });
  }

  const bad = [
    ["", "is empty; it must hold 32 hexadecimal digits"],
    [" \r\n\t ", "is empty; it must hold 32 hexadecimal digits"],
    [HEX.slice(0, 31), "holds 31 hexadecimal digits; it must hold exactly 32"],
    [HEX + "0", "holds 33 hexadecimal digits; it must hold exactly 32"],
    [HEX + HEX, "holds 64 hexadecimal digits; it must hold exactly 32"],
    [HEX.slice(0, 16) + " " + HEX.slice(16), "holds characters that are not hexadecimal digits"],
    ["0x" + HEX, "holds characters that are not hexadecimal digits"],
    [HEX + "\v", "holds characters that are not hexadecimal digits"],
    ["\ufeff" + HEX, "holds characters that are not hexadecimal digits"],
    [HEX + "\0", "holds characters that are not hexadecimal digits"],
    [`${HEX}\n# the key\n`, "holds characters that are not hexadecimal digits"],
    [`key=${HEX}`, "holds characters that are not hexadecimal digits"],
    [" ".repeat(4080) + HEX, "is too large for a key file of 32 hexadecimal digits"],
  ];
  for (const [content, reason] of bad) {
    test(`refused: ${reason} (${JSON.stringify(content.slice(0, 12))}...)`, () => {
      const path = keyFile(content);
      assert.throws(
        () => loadKeyFile(path),
        (error) => {
          assert.ok(error instanceof KeyError && error.name === "KeyError");
          assert.ok(error.message.startsWith(`key file '${path}': ${reason}`), error.message);
          assertShowsNoKey(error, HEX);
          return true;
        },
      );
    });
  }

  test("missing and unusable paths", (t) => {
    assert.throws(() => loadKeyFile(join(dir, "absent.key")), { name: "KeyError", message: /no such file$/ });
    assert.throws(() => loadKeyFile(dir), { name: "KeyError", message: /is a directory, not a key file$/ });
    if (process.getuid() !== 0) {
      const locked = keyFile(HEX);
      chmodSync(locked, 0);
      assert.throws(() => loadKeyFile(locked), {
        name: "KeyError",
        code: "ERR_KEY_FILE_UNREADABLE",
        message: /cannot be read: EACCES$/,
      });
    } else {
      t.diagnostic("running as root: an unreadable file cannot be made");
    }
  });
});

describe("no message shows the key", () => {
  for (const [name, key] of [
    ["table key", TABLE_KEY],
    ["other key", KEY],
  ]) {
    test(name, () => {
      const token = Buffer.from(OK_TOKEN);
      const bad = Buffer.from(token);
      bad[40] = 0xff;
      const calls = [
        () => decode(token.subarray(0, 63), key),
        () => decode(Buffer.concat([token.subarray(0, 60), Buffer.from("====")]), key),
        () => decode(bad, key),
        () => verify(token.subarray(0, 63), "SN-0001", key),
        () => verify(token, "x".repeat(40), key),
        () => decode(token, Buffer.concat([key, Buffer.alloc(1)])),
        () => keyId(key.subarray(0, 15)),
        () => verify(token, "SN-0001", key.subarray(0, 15)),
      ];
      for (const call of calls) {
        assert.throws(call, (error) => {
          assertShowsNoKey(error, key.toString("hex"));
          return true;
        });
      }
    });
  }
});

// Warnings as loadKeyFile gives them, caught where they are made.
function withWarnings(call) {
  const warnings = [];
  const original = process.emitWarning;
  process.emitWarning = (warning, options) => warnings.push({ warning: String(warning), options });
  try {
    return { outcome: (() => { try { return call(); } catch (error) { return error; } })(), warnings };
  } finally {
    process.emitWarning = original;
  }
}

describe("the shared key-file cases", () => {
  for (const c of loadKeyFileCases()) {
    test(`${c.name} (line ${c.line})`, () => {
      const caseDir = mkdtempSync(join(dir, "case-"));
      const path = makeKeyFile(c, caseDir);
      // A FIFO nobody writes would block a reader that waits for one.
      const { outcome, warnings } = withWarnings(() => loadKeyFile(path));
      const viaReader = withWarnings(() => Reader.fromKeyFile(path));
      if (c.outcome === "ok") {
        assert.deepEqual(outcome, KEY_FILE_TABLE_KEY);
        assert.equal(viaReader.outcome.keyId(), "C6A13B");
      } else {
        for (const error of [outcome, viaReader.outcome]) {
          assert.ok(error instanceof KeyError, String(error));
          assert.equal(error.code, c.code, error.message);
          assert.ok(error.message.startsWith(`key file '${path}': `), error.message);
        }
      }
      for (const seen of [warnings, viaReader.warnings]) {
        assert.equal(seen.length, c.warns ? 1 : 0, JSON.stringify(seen));
        for (const w of seen) {
          assert.ok(w.warning.startsWith(`key file '${path}': group or others have access`), w.warning);
          assert.equal(w.options.type, "KeyFileWarning");
        }
      }
    });
  }

  test("a file others may read warns even when its content is refused", () => {
    const path = join(dir, "open-and-bad.key");
    writeFileSync(path, `${HEX.slice(0, 31)}\n`, { mode: 0o644 });
    chmodSync(path, 0o644);
    for (const call of [() => loadKeyFile(path), () => Reader.fromKeyFile([keyFile(HEX), path])]) {
      const { outcome, warnings } = withWarnings(call);
      assert.ok(outcome instanceof KeyError && outcome.code === "ERR_KEY_FILE_DIGITS", String(outcome));
      assert.equal(warnings.length, 1, JSON.stringify(warnings));
      assert.ok(warnings[0].warning.startsWith(`key file '${path}': group or others have access`));
    }
  });

  test("paths no file can have are missing", () => {
    for (const path of ["a\0b", Buffer.from("a\0b")]) {
      assert.throws(() => loadKeyFile(path), { name: "KeyError", code: "ERR_KEY_FILE_MISSING" });
    }
    assert.throws(() => loadKeyFile(join(keyFile(HEX), "below")), { name: "KeyError", code: "ERR_KEY_FILE_MISSING" });
    assert.throws(() => loadKeyFile(3), TypeError);
  });
});
