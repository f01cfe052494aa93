// Reads PzOrvix serial-number tokens with the master key.
//
// A token is 64 characters of standard Base64 (never '=') holding 48 bytes:
// the 32-byte serial field encrypted with AES-128-ECB under a derived key,
// then the 16-byte nonce block in clear (1 to 5 decimal digits, then zero
// bytes). The derived key is AES-128 of the nonce block under the 16-byte
// master key. The cipher is Node's built-in crypto (OpenSSL).

import { createCipheriv, createDecipheriv, timingSafeEqual } from "node:crypto";
import { closeSync, fstatSync, openSync, readSync } from "node:fs";

export const TOKEN_LENGTH = 64;
export const SERIAL_SIZE = 32;
export const KEY_SIZE = 16;
export const MAX_NONCE = 32767;
export const MAX_KEY_FILE_SIZE = 4096;

const BLOCK = 16;
const NONCE_PREFIX = "malformed nonce block (body bytes 33-48): ";
const ALPHABET = new Uint8Array(256);
for (const c of "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") {
  ALPHABET[c.charCodeAt(0)] = 1;
}

/** A token that is not well formed; `reason` is the tool's words for it. */
export class TokenError extends Error {
  constructor(reason) {
    super(`token ${reason}`);
    this.name = "TokenError";
    this.reason = reason;
  }
}

/** A master key or key file that cannot be used; never shows key content. */
export class KeyError extends Error {
  constructor(message) {
    super(message);
    this.name = "KeyError";
  }
}

function shown(byte) {
  return byte >= 0x20 && byte <= 0x7e
    ? `'${String.fromCharCode(byte)}'`
    : `0x${byte.toString(16).padStart(2, "0")}`;
}

function bytesOf(value, what) {
  if (typeof value === "string") return Buffer.from(value, "utf8");
  if (value instanceof Uint8Array) return Buffer.from(value.buffer, value.byteOffset, value.byteLength);
  throw new TypeError(`${what} is a string or a Uint8Array, not ${value === null ? "null" : typeof value}`);
}

function checkKey(key) {
  if (!(key instanceof Uint8Array)) {
    throw new TypeError(`a master key is a Uint8Array, not ${key === null ? "null" : typeof key}`);
  }
  if (key.byteLength !== KEY_SIZE) {
    throw new KeyError(`the master key is ${key.byteLength} bytes; it must be ${KEY_SIZE}`);
  }
  return key;
}

function aes128Ecb(encrypt, key, data) {
  const cipher = encrypt ? createCipheriv("aes-128-ecb", key, null) : createDecipheriv("aes-128-ecb", key, null);
  cipher.setAutoPadding(false);
  return Buffer.concat([cipher.update(data), cipher.final()]);
}

const isSpaceOrTab = (b) => b === 0x20 || b === 0x09;

// The 48-byte body and the nonce of a well-formed token, or a TokenError.
function parse(token) {
  const raw = bytesOf(token, "a token");
  let begin = 0;
  let end = raw.length;
  while (begin < end && isSpaceOrTab(raw[begin])) begin++;
  while (end > begin && isSpaceOrTab(raw[end - 1])) end--;
  const text = raw.subarray(begin, end);
  if (text.length === 0) throw new TokenError("is empty");
  if (text.length !== TOKEN_LENGTH) {
    const unit = text.length === 1 ? "character" : "characters";
    throw new TokenError(`is ${text.length} ${unit}; a token is ${TOKEN_LENGTH}`);
  }
  for (let i = 0; i < text.length; i++) {
    const b = text[i];
    if (ALPHABET[b]) continue;
    if (b === 0x3d) throw new TokenError(`holds '=' at character ${i + 1}; tokens are never padded`);
    throw new TokenError(`holds ${shown(b)} at character ${i + 1}, outside the standard Base64 alphabet`);
  }
  const body = Buffer.from(text.toString("latin1"), "base64");
  const block = body.subarray(SERIAL_SIZE);
  let digits = 0;
  while (digits < BLOCK && block[digits] >= 0x30 && block[digits] <= 0x39) digits++;
  for (let i = digits; i < BLOCK; i++) {
    if (block[i] !== 0) {
      throw new TokenError(
        `${NONCE_PREFIX}byte ${SERIAL_SIZE + i + 1} is ${shown(block[i])}; ` +
          "it must hold 1 to 5 decimal digits followed by zero bytes",
      );
    }
  }
  if (digits === 0) throw new TokenError(`${NONCE_PREFIX}it holds no decimal digit`);
  if (digits > 5) throw new TokenError(`${NONCE_PREFIX}${digits} digits; at most 5`);
  if (digits > 1 && block[0] === 0x30) throw new TokenError(`${NONCE_PREFIX}the number has a leading zero`);
  const nonce = Number(block.subarray(0, digits).toString("latin1"));
  if (nonce > MAX_NONCE) throw new TokenError(`${NONCE_PREFIX}nonce ${nonce} is above ${MAX_NONCE}`);
  return { body, nonce };
}

function textOf(serial) {
  let end = serial.indexOf(0);
  if (end < 0) end = serial.length;
  for (let i = 0; i < end; i++) {
    if (serial[i] < 0x20 || serial[i] > 0x7e) return null;
  }
  for (let i = end; i < serial.length; i++) {
    if (serial[i] !== 0) return null;
  }
  return serial.subarray(0, end).toString("latin1");
}

/**
 * Reads a token with the 16-byte master key: { nonce, serial, text }.
 * Spaces and tabs around the token are ignored; a string is read as its
 * UTF-8 bytes. Throws TokenError for a malformed token, KeyError for a key
 * that is not 16 bytes.
 */
export function decode(token, key) {
  checkKey(key);
  const { body, nonce } = parse(token);
  const derived = aes128Ecb(true, key, body.subarray(SERIAL_SIZE));
  try {
    const serial = aes128Ecb(false, derived, body.subarray(0, SERIAL_SIZE));
    return { nonce, serial, text: textOf(serial) };
  } finally {
    derived.fill(0);
  }
}

/**
 * Whether a token carries `serial` (zero-filled to 32 bytes) under the key,
 * compared in constant time. Throws TokenError for a malformed token,
 * RangeError for a serial longer than 32 bytes.
 */
export function verify(token, serial, key) {
  const raw = bytesOf(serial, "a serial number");
  if (raw.length > SERIAL_SIZE) {
    throw new RangeError(`serial number is ${raw.length} bytes; at most ${SERIAL_SIZE} fit`);
  }
  const expected = Buffer.alloc(SERIAL_SIZE);
  raw.copy(expected);
  return timingSafeEqual(decode(token, key).serial, expected);
}

/** The key check value: six uppercase hex digits of AES-128(key, zero block). */
export function keyId(key) {
  return aes128Ecb(true, checkKey(key), Buffer.alloc(BLOCK)).subarray(0, 3).toString("hex").toUpperCase();
}

const isKeyFileSpace = (b) => b === 0x20 || b === 0x09 || b === 0x0d || b === 0x0a;
const isHexDigit = (b) => (b >= 0x30 && b <= 0x39) || (b >= 0x41 && b <= 0x46) || (b >= 0x61 && b <= 0x66);

/**
 * Reads a master key file: exactly 32 hex digits (either case), spaces,
 * tabs, CR and LF around them, at most 4096 bytes. Returns a 16-byte Buffer;
 * throws KeyError naming the file and what is wrong, never its content.
 */
export function loadKeyFile(path) {
  const what = `key file '${path}'`;
  const data = Buffer.alloc(MAX_KEY_FILE_SIZE + 1);
  let size = 0;
  let fd;
  try {
    fd = openSync(path, "r");
    if (fstatSync(fd).isDirectory()) throw new KeyError(`${what}: is a directory, not a key file`);
    for (;;) {
      const got = readSync(fd, data, size, data.length - size, null);
      if (got === 0) break;
      size += got;
      if (size === data.length) break;
    }
  } catch (error) {
    data.fill(0);
    if (error instanceof KeyError) throw error;
    if (error.code === "ENOENT") throw new KeyError(`${what}: no such file`);
    if (error.code === "EISDIR") throw new KeyError(`${what}: is a directory, not a key file`);
    throw new KeyError(`${what}: cannot be read: ${error.code ?? error.name}`);
  } finally {
    if (fd !== undefined) closeSync(fd);
  }
  try {
    if (size > MAX_KEY_FILE_SIZE) {
      throw new KeyError(`${what}: is too large for a key file of 32 hexadecimal digits`);
    }
    let begin = 0;
    let end = size;
    while (begin < end && isKeyFileSpace(data[begin])) begin++;
    while (end > begin && isKeyFileSpace(data[end - 1])) end--;
    if (begin === end) throw new KeyError(`${what}: is empty; it must hold 32 hexadecimal digits`);
    for (let i = begin; i < end; i++) {
      if (!isHexDigit(data[i])) {
        throw new KeyError(
          `${what}: holds characters that are not hexadecimal digits; ` +
            "it must hold exactly 32 hexadecimal digits and white space around them",
        );
      }
    }
    if (end - begin !== 2 * KEY_SIZE) {
      throw new KeyError(`${what}: holds ${end - begin} hexadecimal digits; it must hold exactly 32`);
    }
    const key = Buffer.alloc(KEY_SIZE);
    for (let i = 0; i < KEY_SIZE; i++) {
      key[i] = parseInt(String.fromCharCode(data[begin + 2 * i], data[begin + 2 * i + 1]), 16);
    }
    return key;
  } finally {
    data.fill(0);
  }
}
