// Decode throughput of the Node reader: node bench.mjs [SECONDS_PER_RUN] [RUNS]
//
// Makes 1000 distinct tokens under a fixed key with the built-in crypto,
// then decodes them over and over; prints tokens per second, the median of
// the runs (five of about one second each by default).
import { createCipheriv, randomBytes } from "node:crypto";

import { decode } from "./index.js";

function aes(key, data) {
  const cipher = createCipheriv("aes-128-ecb", key, null).setAutoPadding(false);
  return Buffer.concat([cipher.update(data), cipher.final()]);
}

const seconds = Number(process.argv[2] ?? 1);
const runs = Number(process.argv[3] ?? 5);
const key = randomBytes(16);
const batch = Array.from({ length: 1000 }, (_, i) => {
  const block = Buffer.alloc(16);
  block.write(String((i * 32) % 32768));
  const serial = Buffer.alloc(32);
  serial.write(`SN-${String(i).padStart(7, "0")}`);
  return Buffer.concat([aes(aes(key, block), serial), block]).toString("base64");
});
if (decode(batch[7], key).text !== "SN-0000007") throw new Error("the bench's tokens do not read back");

const rates = [];
for (let r = 0; r < runs; r++) {
  let done = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < seconds) {
    for (const token of batch) decode(token, key);
    done += batch.length;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  }
  rates.push(done / elapsed);
}
rates.sort((a, b) => a - b);
const fmt = (n) => Math.round(n).toLocaleString("en-US");
console.log(
  `node ${process.versions.node}: decode ${fmt(rates[Math.floor(runs / 2)])} tokens/s ` +
    `(median of ${runs}; runs ${fmt(rates[0])} to ${fmt(rates[runs - 1])})`,
);
