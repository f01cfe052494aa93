// The package as shipped: its version, its declarations, its tarball.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, test } from "node:test";

import * as pzorvix from "../index.js";
import { PACKAGE_DIR, cmakeVersion } from "./support.mjs";

const manifest = JSON.parse(readFileSync(join(PACKAGE_DIR, "package.json"), "utf8"));

test("version is the CMake project version", () => {
  assert.equal(manifest.version, cmakeVersion());
});

test("manifest: ES module, exports, engines, no runtime dependencies", () => {
  assert.equal(manifest.name, "pzorvix");
  assert.equal(manifest.type, "module");
  assert.equal(manifest.license, "MIT");
  assert.deepEqual(manifest.exports, { ".": { types: "./index.d.ts", default: "./index.js" } });
  assert.equal(manifest.dependencies, undefined);
  const minimum = Number(/^>=(\d+)$/.exec(manifest.engines.node)[1]);
  assert.ok(Number(process.versions.node.split(".")[0]) >= minimum);
});

test("index.d.ts declares every export and nothing else", () => {
  const declared = new Set(
    [...readFileSync(join(PACKAGE_DIR, "index.d.ts"), "utf8").matchAll(
      /^export (?:declare )?(?:function|class|const) (\w+)/gm,
    )].map((m) => m[1]),
  );
  assert.deepEqual([...declared].sort(), Object.keys(pzorvix).sort());
});

const scratch = mkdtempSync(join(tmpdir(), "pzorvix-pack-"));
after(() => rmSync(scratch, { recursive: true, force: true }));
// npm on its own cache and without the network or audit, so the test
// touches nothing outside its folder.
const npmEnv = {
  ...process.env,
  npm_config_cache: join(scratch, "cache"),
  npm_config_update_notifier: "false",
  npm_config_audit: "false",
  npm_config_fund: "false",
};

test("npm pack: the tarball holds the package's files only, installs offline and imports", () => {
  const packed = JSON.parse(
    execFileSync("npm", ["pack", "--json", "--pack-destination", scratch], {
      cwd: PACKAGE_DIR,
      env: npmEnv,
      encoding: "utf8",
    }),
  )[0];
  assert.equal(packed.filename, `pzorvix-${cmakeVersion()}.tgz`);
  assert.deepEqual(packed.files.map((f) => f.path).sort(), [
    "LICENSE",
    "README.md",
    "index.d.ts",
    "index.js",
    "package.json",
  ]);
  const listing = execFileSync("tar", ["-tzf", join(scratch, packed.filename)], { encoding: "utf8" });
  assert.deepEqual(listing.trim().split("\n").sort(), packed.files.map((f) => `package/${f.path}`).sort());

  const project = join(scratch, "service");
  execFileSync("mkdir", ["-p", project]);
  writeFileSync(join(project, "package.json"), JSON.stringify({ name: "service", private: true, type: "module" }));
  execFileSync("npm", ["install", "--offline", "--no-save", "--loglevel=error", join(scratch, packed.filename)], {
    cwd: project,
    env: npmEnv,
    stdio: ["ignore", "ignore", "inherit"],
  });
  writeFileSync(
    join(project, "main.mjs"),
    [
      'import { decode, keyId, TokenError } from "pzorvix";',
      'const key = Buffer.from("000102030405060708090a0b0c0d0e0f", "hex");',
      'const { nonce, text } = decode("0WebqtjPoOmFpKrq2k80L7XWqebtw8Ktqq0GfXP0poszOAAAAAAAAAAAAAAAAAAA", key);',
      "let reason = null;",
      'try { decode("", key); } catch (e) { if (e instanceof TokenError) reason = e.reason; }',
      'console.log(JSON.stringify({ nonce, text, id: keyId(key), reason, from: import.meta.resolve("pzorvix") }));',
    ].join("\n"),
  );
  const result = JSON.parse(execFileSync(process.execPath, ["main.mjs"], { cwd: project, encoding: "utf8" }));
  assert.equal(result.nonce, 38);
  assert.equal(result.text, "SN-0001");
  assert.equal(result.id, "C6A13B");
  assert.equal(result.reason, "is empty");
  assert.ok(result.from.includes("/service/node_modules/pzorvix/index.js"), result.from);
});
