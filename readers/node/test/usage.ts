// The declarations in use, as a service in TypeScript would write them;
// checked by tsc --strict (types.test.mjs), never run.
import { createReadStream } from "node:fs";

import {
  type Decoded,
  type DecodedLine,
  type Expect,
  type LineError,
  type TokenErrorCode,
  KeyError,
  MAX_LINE,
  Reader,
  ReaderClosedError,
  TokenError,
  decode,
  keyId,
  loadKeyFile,
  verify,
} from "../index.js";

declare const token: string;
declare const key: Buffer;

export function one(): string {
  using reader = new Reader(key, { cacheSize: 1024, expect: "text" });
  const { nonce, serial, text, keyId: id }: Decoded = reader.decode(token);
  const shown: string = text ?? serial.toString("hex");
  return `${nonce} ${shown} ${id} ${reader.keyId()} ${reader.verify(token, "SN-0001")}`;
}

export function ring(paths: string[]): Array<string | TokenErrorCode> {
  const binary: Expect = (serial) => serial[0] === 0x01;
  const reader = Reader.fromKeyFile(paths, { expect: binary });
  const ids: string[] = reader.keyIds();
  const results = reader.decodeMany([token, Buffer.from(token)]);
  reader[Symbol.dispose]();
  return [...ids, ...results.map((r) => (r instanceof TokenError ? r.code : r.keyId))];
}

export async function lines(path: string): Promise<number> {
  const reader = new Reader([key, loadKeyFile(path)]);
  let errors = 0;
  for await (const record of reader.decodeLines(createReadStream(path))) {
    if (record instanceof TokenError) {
      const error: LineError = record;
      errors += error.line > 0 && error.reason.length <= MAX_LINE ? 1 : 0;
    } else {
      const decoded: DecodedLine = record;
      errors += decoded.line === 0 ? 1 : 0;
    }
  }
  for await (const record of reader.decodeLines(["a\n", Buffer.from("b\n"), new Uint8Array(2)])) errors += record.line;
  reader.dispose();
  return errors;
}

export function errors(error: unknown): string {
  if (error instanceof TokenError) return error.code;
  if (error instanceof KeyError) return error.code;
  if (error instanceof ReaderClosedError) return error.code;
  return `${decode(token, key).nonce} ${verify(token, "x", key)} ${keyId(key)}`;
}

// What the declarations refuse.
// @ts-expect-error a ring is of keys, not of key texts
new Reader(["000102030405060708090a0b0c0d0e0f"]);
// @ts-expect-error the form checks are "text", "none" or a predicate
new Reader(key, { expect: "hex" });
// @ts-expect-error a predicate is given the serial's Buffer
new Reader(key, { expect: (serial: string) => serial === "" });
// @ts-expect-error decodeLines reads chunks, not numbers
new Reader(key).decodeLines([1, 2]);
