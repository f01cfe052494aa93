// Decode throughput of the Node reader: node bench.mjs [TOKENS] [RUNS]
//
// Makes TOKENS tokens (1,000,000 by default) under a random key with the
// built-in crypto, their nonces spread over all 32,768 values in a shuffled
// order, then times on one thread: reader.decode over 32,768 tokens, one of
// each nonce, cold (a new reader, every nonce a miss) and warm (its cache
// full, about TOKENS calls), reader.decodeMany over all the tokens cold and
// warm, and the one-off decode(token, key). Each warm figure is the median
// of RUNS passes (3 by default).
import { execFileSync } from "node:child_process";
import { createCipheriv, randomBytes } from "node:crypto";
import { fileURLToPath } from "node:url";

import { MAX_NONCE, Reader, decode } from "./index.js";

const count = Number(process.argv[2] ?? 1_000_000);
const runs = Number(process.argv[3] ?? 3);
const NONCES = MAX_NONCE + 1;

function ecb(key) {
  return createCipheriv("aes-128-ecb", key, null).setAutoPadding(false);
}

// Token i has nonce i % 32768, shuffled within each run of 32,768 tokens
// (so that the first 32,768 hold every nonce once); one cipher call per nonce.
function makeTokens(key, total) {
  const master = ecb(key);
  const tokens = new Array(total);
  for (let nonce = 0; nonce < NONCES && nonce < total; nonce++) {
    const block = Buffer.alloc(16);
    block.write(String(nonce), "latin1");
    const members = [];
    for (let i = nonce; i < total; i += NONCES) members.push(i);
    const fields = Buffer.alloc(32 * members.length);
    members.forEach((i, n) => fields.write(`SN-${String(i).padStart(10, "0")}`, 32 * n, "latin1"));
    const cipher = ecb(master.update(block)).update(fields);
    members.forEach((i, n) => {
      tokens[i] = Buffer.concat([cipher.subarray(32 * n, 32 * n + 32), block]).toString("base64");
    });
  }
  let seed = 1;
  for (let from = 0; from < total; from += NONCES) {
    for (let i = Math.min(total, from + NONCES) - 1; i > from; i--) {
      seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
      const j = from + (seed % (i - from + 1));
      [tokens[i], tokens[j]] = [tokens[j], tokens[i]];
    }
  }
  return tokens;
}

// In a process of its own: the memory a reader holding every nonce's cipher takes.
if (process.argv[2] === "--memory") {
  const key = randomBytes(16);
  const everyNonce = makeTokens(key, NONCES);
  globalThis.gc?.();
  const before = process.memoryUsage().rss;
  const full = new Reader(key);
  for (const token of everyNonce) full.decode(token);
  globalThis.gc?.();
  const mib = (process.memoryUsage().rss - before) / 2 ** 20;
  console.log(`a reader with all ${full.cached.toLocaleString("en-US")} derived-key ciphers: ${mib.toFixed(1)} MiB of resident memory`);
  process.exit(0);
}

const key = randomBytes(16);
const tokens = makeTokens(key, count);
const check = new Reader(key);
if (!tokens.slice(0, 1000).every((t) => check.decode(t).text.startsWith("SN-"))) {
  throw new Error("the bench's tokens do not read back");
}
console.log(
  `node ${process.versions.node}, OpenSSL ${process.versions.openssl}: ${count.toLocaleString("en-US")} tokens ` +
    `over ${new Set(tokens.map((t) => check.decode(t).nonce)).size.toLocaleString("en-US")} nonces, one thread`,
);

const fmt = (n) => Math.round(n).toLocaleString("en-US").padStart(11);
function seconds(work) {
  const start = process.hrtime.bigint();
  work();
  return Number(process.hrtime.bigint() - start) / 1e9;
}
const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];

// reader.decode over the first 32,768 tokens, each nonce once: cold on a
// new reader, warm over and over (about `count` calls) once its cache is
// full. reader.decodeMany over all the tokens, cold and warm.
const window = tokens.slice(0, NONCES);
const passes = Math.max(1, Math.round(count / window.length));
const works = [
  ["reader.decode", window.length, window.length * passes, (reader) => {
    for (const token of window) reader.decode(token);
  }, (reader) => {
    for (let p = 0; p < passes; p++) for (const token of window) reader.decode(token);
  }],
  ["reader.decodeMany", count, count, (reader) => reader.decodeMany(tokens), (reader) => reader.decodeMany(tokens)],
];
for (const [name, coldCount, warmCount, coldWork, warmWork] of works) {
  const reader = new Reader(key);
  const cold = seconds(() => coldWork(reader));
  const warm = median(Array.from({ length: runs }, () => seconds(() => warmWork(reader))));
  console.log(
    `${name.padEnd(20)} cold ${fmt(coldCount / cold)} tokens/s   warm ${fmt(warmCount / warm)} tokens/s (median of ${runs})`,
  );
  reader.dispose();
}

console.log(
  execFileSync(process.execPath, ["--expose-gc", fileURLToPath(import.meta.url), "--memory"], { encoding: "utf8" }).trim(),
);

const few = tokens.slice(0, Math.min(count, 20_000));
const oneOff = seconds(() => {
  for (const token of few) decode(token, key);
});
console.log(`${"decode(token, key)".padEnd(20)} ${fmt(few.length / oneOff)} tokens/s (a new reader per token)`);
