// index.d.ts under tsc --strict, with test/usage.ts using it. The compiler
// is TypeScript 5.2 or later (the first with `using` and Symbol.dispose):
// PZORVIX_TSC, else this package's node_modules after `npm ci`.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, realpathSync } from "node:fs";
import { join, sep } from "node:path";
import { test } from "node:test";

import { PACKAGE_DIR } from "./support.mjs";

const tsc = process.env.PZORVIX_TSC || join(PACKAGE_DIR, "node_modules", ".bin", "tsc");
const found = existsSync(tsc) ? realpathSync(tsc) : null;
const version = found && spawnSync(process.execPath, [found, "--version"], { encoding: "utf8" }).stdout.trim();
const [major, minor] = (/Version (\d+)\.(\d+)/.exec(version ?? "") ?? []).slice(1).map(Number);
const skip = !found
  ? `no TypeScript compiler at ${tsc}: run npm ci in readers/node, or set PZORVIX_TSC`
  : !(major > 5 || (major === 5 && minor >= 2))
    ? `${tsc} is ${version}; the declarations need TypeScript 5.2 or later`
    : false;

test("index.d.ts and its use check under tsc --strict", { skip }, () => {
  // @types/node from the node_modules that holds the compiler.
  const parts = found.split(sep);
  const modules = parts.slice(0, parts.lastIndexOf("node_modules") + 1).join(sep);
  const run = spawnSync(
    process.execPath,
    [found, "-p", join(PACKAGE_DIR, "test", "tsconfig.json"), "--typeRoots", join(modules, "@types")],
    { encoding: "utf8" },
  );
  assert.equal(run.status, 0, `${run.stdout}${run.stderr}`);
});
