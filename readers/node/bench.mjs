// Throughput of the Node reader beside the loop a user would write, in one run.
//
//   node bench.mjs [--smoke] [--tokens N] [--runs R] [--stream-mb M]
//
// Makes N tokens (1,000,000 by default) under a random key with the built-in
// crypto, their nonces spread over all 32,768 values in a shuffled order,
// and times on one thread, each figure the median of R passes (5 by
// default). Each pass is a process of its own (so that no work runs in a
// heap another filled), its caches filled before a full garbage collection
// and the clock, and the works take turns so that a change in the
// machine's load falls on all of them alike:
//
//   cipher calls alone the update calls of decode's tokens and nothing else,
//                      each on its cached cipher: the most a reader could
//                      reach one token at a time (a bound, no target)
//   baseline           the hand-written loop: Buffer.from(token, "base64"),
//                      a Map from the nonce to its createDecipheriv, update
//                      of the 32 bytes, the text up to the zero fill
//   reader.decode      one token at a time, the reader's cache full
//   reader.decodeMany  all N tokens in one call
//   ring of 3          the same two calls with a ring of three keys, every
//                      token under the first (newest) key
//
// then, in a process of its own, reads a generated stream of M MiB of token
// lines (1024 by default) through reader.decodeLines, sampling its resident
// memory as it goes.
//
// Targets, checked unless --smoke: reader.decode at least 400,000 tokens/s,
// reader.decodeMany at least 800,000, each call with a ring of three at most
// 1.2 times the time of one key, and decodeLines in constant memory (the
// resident set grows by at most 64 MiB after the first 64 MiB of input).
// Prints every figure it compares; exits 1 when a target is missed.
// --smoke runs a few thousand tokens and a small stream, and gives no verdict.
import { execFileSync } from "node:child_process";
import { createCipheriv, createDecipheriv, randomBytes } from "node:crypto";
import { Readable } from "node:stream";
import { fileURLToPath } from "node:url";
import { setFlagsFromString } from "node:v8";
import { runInNewContext } from "node:vm";

import { MAX_NONCE, Reader } from "./index.js";

const NONCES = MAX_NONCE + 1;
const TARGET_DECODE = 400_000;
const TARGET_DECODE_MANY = 800_000;
const TARGET_RING = 1.2;
const TARGET_STREAM_GROWTH_MIB = 64;

function options(argv) {
  const given = { smoke: false, tokens: null, runs: null, streamMb: null, memory: false, stream: false, work: null };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      const v = Number(argv[++i]);
      if (!Number.isSafeInteger(v) || v < 1) throw new Error(`${arg} takes a whole number above 0`);
      return v;
    };
    if (arg === "--smoke") given.smoke = true;
    else if (arg === "--memory") given.memory = true;
    else if (arg === "--stream") given.stream = true;
    else if (arg === "--work") given.work = argv[++i];
    else if (arg === "--tokens") given.tokens = value();
    else if (arg === "--runs") given.runs = value();
    else if (arg === "--stream-mb") given.streamMb = value();
    else throw new Error(`unknown argument ${arg}; see the head of bench.mjs`);
  }
  return {
    ...given,
    tokens: given.tokens ?? (given.smoke ? 40_000 : 1_000_000),
    runs: given.runs ?? (given.smoke ? 1 : 5),
    streamMb: given.streamMb ?? (given.smoke ? 4 : 1024),
  };
}

function ecb(key) {
  return createCipheriv("aes-128-ecb", key, null).setAutoPadding(false);
}

// Token i has nonce i % 32768 and serial SN-i, shuffled within each run of
// 32,768 tokens (so that any 32,768 in a row hold every nonce once); one
// cipher call per nonce.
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

// The loop a user would write with node:crypto alone.
function baselineReader(key) {
  const master = ecb(key);
  const ciphers = new Map();
  const read = (token) => {
    const body = Buffer.from(token, "base64");
    const block = body.subarray(32);
    const nonce = parseInt(block.toString("latin1"), 10);
    let cipher = ciphers.get(nonce);
    if (cipher === undefined) {
      cipher = createDecipheriv("aes-128-ecb", master.update(block), null).setAutoPadding(false);
      ciphers.set(nonce, cipher);
    }
    const serial = cipher.update(body.subarray(0, 32));
    const end = serial.indexOf(0);
    return { nonce, serial, text: serial.toString("latin1", 0, end < 0 ? 32 : end) };
  };
  read.cipherOf = (nonce) => ciphers.get(nonce);
  return read;
}

const given = options(process.argv.slice(2));

// In a process of its own: the memory a reader holding every nonce's cipher takes.
if (given.memory) {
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

// In a process of its own: decodeLines over a generated stream of 64 KiB
// chunks of token lines (one in 64 CRLF, every 4,096th blank), its
// resident memory sampled every 65,536 lines; the figures as JSON.
if (given.stream) {
  const key = randomBytes(16);
  const tokens = makeTokens(key, NONCES);
  const reader = new Reader(key);
  const lines = tokens.slice(0, 4096).map((t, i) => t + (i % 64 === 0 ? "\r\n" : "\n"));
  lines[999] = "\n";
  const block = Buffer.from(lines.join(""), "latin1");
  const total = given.streamMb * 2 ** 20;
  // The block over and over, in pieces of at most 64 KiB.
  const chunks = function* () {
    for (let sent = 0; sent < total; ) {
      const at = sent % block.length;
      const piece = block.subarray(at, Math.min(block.length, at + 65536, at + total - sent));
      sent += piece.length;
      yield piece;
    }
  };
  const rss = () => process.memoryUsage().rss / 2 ** 20;
  const figures = { records: 0, errors: 0, early: null, peak: 0, seconds: 0 };
  const start = process.hrtime.bigint();
  for await (const record of reader.decodeLines(Readable.from(chunks(), { objectMode: false }))) {
    figures.records++;
    if (record instanceof Error) figures.errors++;
    if ((figures.records & 0xffff) === 0) {
      const now = rss();
      if (figures.early === null && figures.records * 65 >= 64 * 2 ** 20) figures.early = now;
      else if (figures.early !== null) figures.peak = Math.max(figures.peak, now);
    }
  }
  figures.seconds = Number(process.hrtime.bigint() - start) / 1e9;
  console.log(JSON.stringify(figures));
  process.exit(0);
}

const fmt = (n) => Math.round(n).toLocaleString("en-US").padStart(11);
// A full collection before the clock starts, so that a timed pass pays for
// none of the garbage of the pass that filled its caches.
setFlagsFromString("--expose-gc");
const collect = runInNewContext("gc");
const seconds = (work) => {
  collect();
  const start = process.hrtime.bigint();
  work();
  return Number(process.hrtime.bigint() - start) / 1e9;
};
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const WORKS = [
  "cipher calls alone",
  "baseline, one at a time",
  "reader.decode",
  "ring of 3: decode",
  "baseline, all kept",
  "reader.decodeMany",
  "ring of 3: decodeMany",
];

// One work over `tokens`: how many tokens it reads and the call that does.
// decode is timed over the first 32,768 tokens, one of each nonce, over and
// over (about as many calls as there are tokens).
function work(name, key, tokens) {
  if (name === "cipher calls alone") {
    // What no reader can go below: the window's update calls, each on the
    // cached cipher of its nonce, with nothing else.
    const read = baselineReader(key);
    const window = tokens.slice(0, NONCES);
    for (const token of window) read(token);
    const calls = window.map((token) => {
      const body = Buffer.from(token, "base64");
      return [read.cipherOf(parseInt(body.subarray(32).toString("latin1"), 10)), body.subarray(0, 32)];
    });
    const passes = Math.max(1, Math.round(tokens.length / window.length));
    return [window.length * passes, () => {
      for (let p = 0; p < passes; p++) for (const [cipher, field] of calls) cipher.update(field);
    }];
  }
  const keys = name.startsWith("ring") ? [key, randomBytes(16), randomBytes(16)] : key;
  const reader = name.startsWith("baseline") ? null : new Reader(keys);
  const read = reader === null ? baselineReader(key) : (t) => reader.decode(t);
  if (!tokens.slice(0, 1000).every((t) => read(t).text.startsWith("SN-"))) {
    throw new Error(`${name}: the bench's tokens do not read back`);
  }
  if (name.endsWith("decodeMany")) return [tokens.length, () => reader.decodeMany(tokens)];
  if (name === "baseline, all kept") {
    return [tokens.length, () => {
      const results = new Array(tokens.length);
      for (let i = 0; i < tokens.length; i++) results[i] = read(tokens[i]);
      return results;
    }];
  }
  const window = tokens.slice(0, NONCES);
  const passes = Math.max(1, Math.round(tokens.length / window.length));
  return [window.length * passes, () => {
    for (let p = 0; p < passes; p++) for (const token of window) read(token);
  }];
}

// In a process of its own, so that no work runs in a heap that another
// filled: one work over fresh tokens, its caches filled first, then timed
// once; the figures as JSON.
if (given.work !== null) {
  const key = randomBytes(16);
  const [count, call] = work(given.work, key, makeTokens(key, given.tokens));
  call();
  console.log(JSON.stringify({ count, seconds: seconds(call) }));
  process.exit(0);
}

console.log(
  `node ${process.versions.node}, OpenSSL ${process.versions.openssl}: ${given.tokens.toLocaleString("en-US")} tokens ` +
    `over ${Math.min(NONCES, given.tokens).toLocaleString("en-US")} nonces, one thread, each work in a process ` +
    `of its own, in turns, median of ${given.runs}`,
);
const times = Object.fromEntries(WORKS.map((name) => [name, []]));
const counts = {};
for (let run = 0; run < given.runs; run++) {
  for (const name of WORKS) {
    const figures = JSON.parse(
      execFileSync(process.execPath, [fileURLToPath(import.meta.url), "--tokens", String(given.tokens), "--work", name], {
        encoding: "utf8",
      }),
    );
    times[name].push(figures.seconds);
    counts[name] = figures.count;
  }
}
const rate = {};
for (const name of WORKS) {
  rate[name] = counts[name] / median(times[name]);
  console.log(`${name.padEnd(24)} ${fmt(rate[name])} tokens/s`);
}

const verdicts = [];
const judge = (what, figure, target, pass) => verdicts.push({ what, figure, target, pass });
judge("reader.decode", `${fmt(rate["reader.decode"]).trim()}/s`, `>= ${TARGET_DECODE.toLocaleString("en-US")}/s`,
  rate["reader.decode"] >= TARGET_DECODE);
judge("reader.decodeMany", `${fmt(rate["reader.decodeMany"]).trim()}/s`, `>= ${TARGET_DECODE_MANY.toLocaleString("en-US")}/s`,
  rate["reader.decodeMany"] >= TARGET_DECODE_MANY);
for (const call of ["decode", "decodeMany"]) {
  const cost = rate[call === "decode" ? "reader.decode" : "reader.decodeMany"] / rate[`ring of 3: ${call}`];
  judge(`ring of 3, ${call}`, `${cost.toFixed(2)}x one key`, `<= ${TARGET_RING}x`, cost <= TARGET_RING);
}
console.log(
  `reader.decode ${(rate["reader.decode"] / rate["baseline, one at a time"]).toFixed(2)}x the baseline ` +
    `(${(rate["reader.decode"] / rate["cipher calls alone"]).toFixed(2)}x its cipher calls alone), ` +
    `reader.decodeMany ${(rate["reader.decodeMany"] / rate["baseline, all kept"]).toFixed(2)}x the baseline`,
);

// decodeLines over the generated stream, in a process of its own so that
// its resident memory is its alone.
const streamed = JSON.parse(
  execFileSync(process.execPath, [fileURLToPath(import.meta.url), "--stream-mb", String(given.streamMb), "--stream"], {
    encoding: "utf8",
  }),
);
console.log(
  `${"reader.decodeLines".padEnd(24)} ${fmt(streamed.records / streamed.seconds)} lines/s over ` +
    `${given.streamMb.toLocaleString("en-US")} MiB (${streamed.records.toLocaleString("en-US")} lines, ` +
    `${streamed.errors.toLocaleString("en-US")} errors), ${(given.streamMb / streamed.seconds).toFixed(0)} MiB/s`,
);
if (streamed.early !== null) {
  console.log(
    `decodeLines' resident memory ${streamed.early.toFixed(0)} MiB after the first 64 MiB of input, ` +
      `at most ${streamed.peak.toFixed(0)} MiB after`,
  );
  judge("decodeLines memory", `+${(streamed.peak - streamed.early).toFixed(0)} MiB`, `<= +${TARGET_STREAM_GROWTH_MIB} MiB`,
    streamed.peak - streamed.early <= TARGET_STREAM_GROWTH_MIB);
}

console.log(
  execFileSync(process.execPath, ["--expose-gc", fileURLToPath(import.meta.url), "--memory"], { encoding: "utf8" }).trim(),
);

if (given.smoke) {
  console.log("smoke run: no verdict");
} else {
  for (const v of verdicts) {
    console.log(`${v.pass ? "met   " : "MISSED"} ${v.what.padEnd(22)} ${v.figure.padStart(14)}  target ${v.target}`);
  }
  if (verdicts.some((v) => !v.pass)) {
    console.log("a target was missed");
    process.exitCode = 1;
  } else {
    console.log("every target met");
  }
}
