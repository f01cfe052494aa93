// Reads PzOrvix serial-number tokens with the master key.
//
// A token is 64 characters of standard Base64 (never '=') holding 48 bytes:
// the 32-byte serial field encrypted with AES-128-ECB under a derived key,
// then the 16-byte nonce block in clear (1 to 5 decimal digits, then zero
// bytes). The derived key is AES-128 of the nonce block under the 16-byte
// master key. The cipher is Node's built-in crypto (OpenSSL).

import { createCipheriv, createDecipheriv, timingSafeEqual } from "node:crypto";
import { closeSync, constants, fstatSync, openSync, readSync } from "node:fs";

export const TOKEN_LENGTH = 64;
export const SERIAL_SIZE = 32;
export const KEY_SIZE = 16;
export const MAX_NONCE = 32767;
export const MAX_KEY_FILE_SIZE = 4096;
/** Derived-key ciphers a Reader keeps by default: one for every nonce. */
export const DEFAULT_CACHE_SIZE = MAX_NONCE + 1;
/** Tokens decodeMany groups by nonce at a time. */
export const CHUNK_SIZE = 262144;

const BLOCK = 16;
const BODY = 48;
const NONCE_PREFIX = "malformed nonce block (body bytes 33-48): ";
const ALPHABET = new Uint8Array(256);
for (const c of "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") {
  ALPHABET[c.charCodeAt(0)] = 1;
}

/**
 * A token that is not well formed; `reason` is the tool's words for it and
 * `code` names the rule: ERR_TOKEN_EMPTY, ERR_TOKEN_LENGTH,
 * ERR_TOKEN_ALPHABET, ERR_TOKEN_PADDING or ERR_TOKEN_NONCE.
 */
export class TokenError extends Error {
  constructor(reason, code) {
    super(`token ${reason}`);
    this.name = "TokenError";
    this.reason = reason;
    this.code = code;
  }
}

/**
 * A master key or key file that cannot be used; never shows key content.
 * `code` is ERR_KEY_SIZE for a key that is not 16 bytes, else one of the
 * ERR_KEY_FILE_ codes.
 */
export class KeyError extends Error {
  constructor(message, code) {
    super(message);
    this.name = "KeyError";
    this.code = code;
  }
}

function shown(byte) {
  return byte >= 0x20 && byte <= 0x7e
    ? `'${String.fromCharCode(byte)}'`
    : `0x${byte.toString(16).padStart(2, "0")}`;
}

function typeName(value) {
  return value === null ? "null" : typeof value;
}

function bytesOf(value, what) {
  if (typeof value === "string") return Buffer.from(value, "utf8");
  if (value instanceof Uint8Array) return Buffer.from(value.buffer, value.byteOffset, value.byteLength);
  throw new TypeError(`${what} is a string or a Uint8Array, not ${typeName(value)}`);
}

function checkKey(key) {
  if (!(key instanceof Uint8Array)) {
    throw new TypeError(`a master key is a Uint8Array, not ${typeName(key)}`);
  }
  if (key.byteLength !== KEY_SIZE) {
    throw new KeyError(`the master key is ${key.byteLength} bytes; it must be ${KEY_SIZE}`, "ERR_KEY_SIZE");
  }
  return key;
}

function ecb(encrypt, key) {
  const cipher = encrypt ? createCipheriv("aes-128-ecb", key, null) : createDecipheriv("aes-128-ecb", key, null);
  cipher.setAutoPadding(false);
  return cipher;
}

const isSpaceOrTab = (b) => b === 0x20 || b === 0x09;
const WELL_FORMED = /^[A-Za-z0-9+/]{64}$/;

// The reason the stripped token text is not 64 Base64 characters.
function textError(text) {
  if (text.length === 0) return new TokenError("is empty", "ERR_TOKEN_EMPTY");
  if (text.length !== TOKEN_LENGTH) {
    const unit = text.length === 1 ? "character" : "characters";
    return new TokenError(`is ${text.length} ${unit}; a token is ${TOKEN_LENGTH}`, "ERR_TOKEN_LENGTH");
  }
  for (let i = 0; i < text.length; i++) {
    const b = text[i];
    if (ALPHABET[b]) continue;
    if (b === 0x3d) return new TokenError(`holds '=' at character ${i + 1}; tokens are never padded`, "ERR_TOKEN_PADDING");
    return new TokenError(
      `holds ${shown(b)} at character ${i + 1}, outside the standard Base64 alphabet`,
      "ERR_TOKEN_ALPHABET",
    );
  }
  return null;
}

// The nonce of a body's block (bytes 32-47), or -1 when it is not one.
function nonceOf(body, at) {
  let value = 0;
  let digits = 0;
  while (digits < 5 && body[at + digits] >= 0x30 && body[at + digits] <= 0x39) {
    value = value * 10 + body[at + digits] - 0x30;
    digits++;
  }
  if (digits === 0 || (digits > 1 && body[at] === 0x30) || value > MAX_NONCE) return -1;
  for (let i = digits; i < BLOCK; i++) if (body[at + i] !== 0) return -1;
  return value;
}

// The reason a block that nonceOf refused is not a nonce block.
function nonceError(block) {
  const fail = (reason) => new TokenError(`${NONCE_PREFIX}${reason}`, "ERR_TOKEN_NONCE");
  let digits = 0;
  while (digits < BLOCK && block[digits] >= 0x30 && block[digits] <= 0x39) digits++;
  for (let i = digits; i < BLOCK; i++) {
    if (block[i] !== 0) {
      return fail(`byte ${SERIAL_SIZE + i + 1} is ${shown(block[i])}; it must hold 1 to 5 decimal digits followed by zero bytes`);
    }
  }
  if (digits === 0) return fail("it holds no decimal digit");
  if (digits > 5) return fail(`${digits} digits; at most 5`);
  if (block[0] === 0x30) return fail("the number has a leading zero");
  return fail(`nonce ${Number(block.subarray(0, digits).toString("latin1"))} is above ${MAX_NONCE}`);
}

function stripped(raw) {
  let begin = 0;
  let end = raw.length;
  while (begin < end && isSpaceOrTab(raw[begin])) begin++;
  while (end > begin && isSpaceOrTab(raw[end - 1])) end--;
  return raw.subarray(begin, end);
}

// The 48-byte body of a token, or the TokenError that tells why it has none.
function bodyOf(token) {
  if (typeof token === "string") {
    if (token.length === TOKEN_LENGTH && WELL_FORMED.test(token)) return Buffer.from(token, "base64");
  } else if (!(token instanceof Uint8Array)) {
    throw new TypeError(`a token is a string or a Uint8Array, not ${typeName(token)}`);
  }
  const text = stripped(bytesOf(token, "a token"));
  return textError(text) ?? Buffer.from(text.toString("latin1"), "base64");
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

function serialField(serial) {
  const raw = bytesOf(serial, "a serial number");
  if (raw.length === 0) {
    const error = new RangeError("serial number is empty; give the all-zero field as 32 zero bytes");
    error.code = "ERR_SERIAL_EMPTY";
    throw error;
  }
  if (raw.length > SERIAL_SIZE) {
    const error = new RangeError(`serial number is ${raw.length} bytes; at most ${SERIAL_SIZE} fit`);
    error.code = "ERR_SERIAL_TOO_LONG";
    throw error;
  }
  const expected = Buffer.alloc(SERIAL_SIZE);
  raw.copy(expected);
  return expected;
}

function nonceBlock(nonce) {
  const block = Buffer.alloc(BLOCK);
  block.write(String(nonce), "latin1");
  return block;
}

/**
 * Reads tokens with one master key, keeping its ciphers between calls.
 *
 * The master key's cipher is built once; the cipher of each nonce's derived
 * key is built when a token of that nonce is first read and kept in a cache
 * of at most `cacheSize` entries (32,768 by default, every nonce; 0 keeps
 * none), the oldest dropped first. The cache belongs to this object alone;
 * dispose() drops it (JavaScript cannot promise that the memory of a
 * dropped cipher is wiped).
 */
export class Reader {
  #master;
  #cache = new Map();
  #cacheSize;

  constructor(key, { cacheSize = DEFAULT_CACHE_SIZE } = {}) {
    if (!Number.isSafeInteger(cacheSize) || cacheSize < 0) {
      throw new RangeError(`cacheSize is a whole number of ciphers, 0 or more, not ${String(cacheSize)}`);
    }
    this.#master = ecb(true, checkKey(key));
    this.#cacheSize = cacheSize;
  }

  /** A reader of the key in a key file (see loadKeyFile). */
  static fromKeyFile(path, options) {
    const key = loadKeyFile(path);
    try {
      return new Reader(key, options);
    } finally {
      key.fill(0);
    }
  }

  /** The most derived-key ciphers this reader keeps. */
  get cacheSize() {
    return this.#cacheSize;
  }

  /** How many derived-key ciphers this reader holds now. */
  get cached() {
    return this.#cache.size;
  }

  /** Whether dispose() was called. */
  get disposed() {
    return this.#master === null;
  }

  /** Drops the master key's cipher and every cached cipher; later calls throw. */
  dispose() {
    this.#cache.clear();
    this.#master = null;
  }

  #cipher(nonce, body, at) {
    let cipher = this.#cache.get(nonce);
    if (cipher === undefined) {
      if (this.#master === null) throw new Error("the pzorvix reader is disposed");
      const derived = this.#master.update(body.subarray(at, at + BLOCK));
      cipher = ecb(false, derived);
      derived.fill(0);
      if (this.#cacheSize > 0) {
        if (this.#cache.size >= this.#cacheSize) this.#cache.delete(this.#cache.keys().next().value);
        this.#cache.set(nonce, cipher);
      }
    }
    return cipher;
  }

  /**
   * Reads a token: { nonce, serial, text }. Spaces and tabs around it are
   * ignored; a string is read as its UTF-8 bytes. Throws TokenError for a
   * malformed token.
   */
  decode(token) {
    const body = bodyOf(token);
    if (body instanceof TokenError) throw body;
    const nonce = nonceOf(body, SERIAL_SIZE);
    if (nonce < 0) throw nonceError(body.subarray(SERIAL_SIZE));
    const serial = this.#cipher(nonce, body, SERIAL_SIZE).update(body.subarray(0, SERIAL_SIZE));
    return { nonce, serial, text: textOf(serial) };
  }

  /**
   * Whether a token carries `serial` (zero-filled to 32 bytes), compared in
   * constant time. Throws TokenError for a malformed token, RangeError
   * (code ERR_SERIAL_EMPTY or ERR_SERIAL_TOO_LONG) for an empty serial or
   * one over 32 bytes.
   */
  verify(token, serial) {
    const expected = serialField(serial);
    return timingSafeEqual(this.decode(token).serial, expected);
  }

  /** The key check value: six uppercase hex digits of AES-128(key, zero block). */
  keyId() {
    if (this.#master === null) throw new Error("the pzorvix reader is disposed");
    return this.#master.update(Buffer.alloc(BLOCK)).subarray(0, 3).toString("hex").toUpperCase();
  }

  /**
   * Reads many tokens (an array or any iterable): an array with, for each
   * token in order, its { nonce, serial, text } or its TokenError (never
   * thrown). The tokens are taken CHUNK_SIZE (262,144) at a time, and the
   * tokens of a chunk that share a nonce go through one cipher call.
   */
  decodeMany(tokens) {
    const results = [];
    let chunk = [];
    for (const token of tokens) {
      chunk.push(token);
      if (chunk.length === CHUNK_SIZE) {
        this.#decodeChunk(chunk, results);
        chunk = [];
      }
    }
    if (chunk.length > 0) this.#decodeChunk(chunk, results);
    return results;
  }

  #decodeChunk(chunk, results) {
    const count = chunk.length;
    const base = results.length;
    // The bodies of the chunk side by side: one Base64 decoding when every
    // token is a well-formed string, else token by token.
    let body;
    const nonces = new Int32Array(count);
    const tally = new Int32Array(MAX_NONCE + 2);
    let fast = true;
    for (let i = 0; i < count && fast; i++) {
      const token = chunk[i];
      fast = typeof token === "string" && token.length === TOKEN_LENGTH;
    }
    if (fast) {
      // 64 characters make 48 bytes with no padding, so the tokens decode
      // as one text; they are all of the standard alphabet exactly when the
      // bytes encode back to that text.
      const joined = chunk.join("");
      body = Buffer.from(joined, "base64");
      fast = body.length === count * BODY && body.toString("base64") === joined;
    }
    if (!fast) {
      body = Buffer.alloc(count * BODY);
      for (let i = 0; i < count; i++) {
        const one = bodyOf(chunk[i]);
        if (one instanceof TokenError) {
          nonces[i] = -2;
          results[base + i] = one;
        } else {
          one.copy(body, i * BODY);
        }
      }
    }
    for (let i = 0; i < count; i++) {
      if (nonces[i] === -2) continue;
      const nonce = nonceOf(body, i * BODY + SERIAL_SIZE);
      nonces[i] = nonce;
      if (nonce < 0) {
        results[base + i] = nonceError(body.subarray(i * BODY + SERIAL_SIZE, (i + 1) * BODY));
      } else {
        tally[nonce + 1]++;
      }
    }
    // Counting sort by nonce: each nonce's fields side by side, then one
    // cipher call for each nonce.
    for (let n = 1; n <= MAX_NONCE + 1; n++) tally[n] += tally[n - 1];
    const start = tally.slice(0, MAX_NONCE + 1);
    const first = new Int32Array(MAX_NONCE + 1);
    const fields = Buffer.allocUnsafe(tally[MAX_NONCE + 1] * SERIAL_SIZE);
    const slot = new Int32Array(count);
    for (let i = 0; i < count; i++) {
      const nonce = nonces[i];
      if (nonce < 0) continue;
      const at = tally[nonce]++;
      if (at === start[nonce]) first[nonce] = i;
      slot[i] = at;
      const from = i * BODY;
      const to = at * SERIAL_SIZE;
      for (let k = 0; k < SERIAL_SIZE; k++) fields[to + k] = body[from + k];
    }
    const plain = Buffer.allocUnsafe(fields.length);
    for (let nonce = 0; nonce <= MAX_NONCE; nonce++) {
      const from = start[nonce] * SERIAL_SIZE;
      const to = tally[nonce] * SERIAL_SIZE;
      if (from === to) continue;
      plain.set(this.#cipher(nonce, body, first[nonce] * BODY + SERIAL_SIZE).update(fields.subarray(from, to)), from);
    }
    for (let i = 0; i < count; i++) {
      if (nonces[i] < 0) continue;
      const serial = plain.subarray(slot[i] * SERIAL_SIZE, slot[i] * SERIAL_SIZE + SERIAL_SIZE);
      results[base + i] = { nonce: nonces[i], serial, text: textOf(serial) };
    }
  }
}

if (typeof Symbol.dispose === "symbol") {
  Reader.prototype[Symbol.dispose] = Reader.prototype.dispose;
}

/**
 * Reads a token with the 16-byte master key (a one-off Reader): { nonce,
 * serial, text }. Throws TokenError for a malformed token, KeyError for a
 * key that is not 16 bytes. A service that reads many tokens keeps a Reader.
 */
export function decode(token, key) {
  return new Reader(key, { cacheSize: 0 }).decode(token);
}

/**
 * Whether a token carries `serial` (zero-filled to 32 bytes) under the key,
 * compared in constant time. Throws TokenError for a malformed token,
 * RangeError for an empty serial or one longer than 32 bytes.
 */
export function verify(token, serial, key) {
  return new Reader(key, { cacheSize: 0 }).verify(token, serial);
}

/** The key check value: six uppercase hex digits of AES-128(key, zero block). */
export function keyId(key) {
  return new Reader(key, { cacheSize: 0 }).keyId();
}

const isKeyFileSpace = (b) => b === 0x20 || b === 0x09 || b === 0x0d || b === 0x0a;
const isHexDigit = (b) => (b >= 0x30 && b <= 0x39) || (b >= 0x41 && b <= 0x46) || (b >= 0x61 && b <= 0x66);
const OPEN_FLAGS = constants.O_RDONLY | (constants.O_NONBLOCK ?? 0) | (constants.O_NOCTTY ?? 0);

// At most MAX_KEY_FILE_SIZE + 1 bytes of a regular file into `data`, without
// ever blocking: opened without waiting for a FIFO's writer, then checked on
// the open descriptor.
function readKeyFile(path, what, data) {
  const fail = (reason, code) => new KeyError(`${what}: ${reason}`, code);
  let fd;
  try {
    fd = openSync(path, OPEN_FLAGS);
  } catch (error) {
    if (error.code === "ENOENT" || error.code === "ENOTDIR") throw fail("no such file", "ERR_KEY_FILE_MISSING");
    if (error.code === "ERR_INVALID_ARG_VALUE" || error.code === "ERR_INVALID_ARG_TYPE") {
      if (typeof path === "string" || path instanceof Uint8Array) throw fail("no such file", "ERR_KEY_FILE_MISSING");
      throw error;
    }
    if (error.code === "ENXIO") throw fail("is not a regular file", "ERR_KEY_FILE_NOT_REGULAR");
    throw fail(`cannot be read: ${error.code ?? error.name}`, "ERR_KEY_FILE_UNREADABLE");
  }
  try {
    const info = fstatSync(fd);
    if (info.isDirectory()) throw fail("is a directory, not a key file", "ERR_KEY_FILE_NOT_REGULAR");
    if (!info.isFile()) throw fail("is not a regular file", "ERR_KEY_FILE_NOT_REGULAR");
    if (process.platform !== "win32" && (info.mode & 0o077) !== 0) {
      process.emitWarning(
        `${what}: group or others have access to it (mode ${(info.mode & 0o7777).toString(8).padStart(4, "0")}); ` +
          "a key file should be the owner's alone (chmod 600)",
        { type: "KeyFileWarning" },
      );
    }
    let size = 0;
    for (;;) {
      const got = readSync(fd, data, size, data.length - size, null);
      if (got === 0 || (size += got) === data.length) break;
    }
    return size;
  } catch (error) {
    if (error instanceof KeyError) throw error;
    throw fail(`cannot be read: ${error.code ?? error.name}`, "ERR_KEY_FILE_UNREADABLE");
  } finally {
    closeSync(fd);
  }
}

/**
 * Reads a master key file: exactly 32 hex digits (either case), spaces,
 * tabs, CR and LF around them, at most 4096 bytes, in a regular file (or a
 * link to one); a FIFO, a device or a directory is refused without
 * blocking, and a file that group or others may use warns (a
 * "KeyFileWarning" through process.emitWarning). Returns a 16-byte Buffer;
 * throws KeyError naming the file and what is wrong, never its content.
 */
export function loadKeyFile(path) {
  const what = `key file '${String(path)}'`;
  const data = Buffer.alloc(MAX_KEY_FILE_SIZE + 1);
  const fail = (reason, code) => new KeyError(`${what}: ${reason}`, code);
  try {
    const size = readKeyFile(path, what, data);
    if (size > MAX_KEY_FILE_SIZE) {
      throw fail("is too large for a key file of 32 hexadecimal digits", "ERR_KEY_FILE_TOO_LARGE");
    }
    let begin = 0;
    let end = size;
    while (begin < end && isKeyFileSpace(data[begin])) begin++;
    while (end > begin && isKeyFileSpace(data[end - 1])) end--;
    if (begin === end) throw fail("is empty; it must hold 32 hexadecimal digits", "ERR_KEY_FILE_EMPTY");
    for (let i = begin; i < end; i++) {
      if (!isHexDigit(data[i])) {
        throw fail(
          "holds characters that are not hexadecimal digits; " +
            "it must hold exactly 32 hexadecimal digits and white space around them",
          "ERR_KEY_FILE_CHARACTER",
        );
      }
    }
    if (end - begin !== 2 * KEY_SIZE) {
      throw fail(`holds ${end - begin} hexadecimal digits; it must hold exactly 32`, "ERR_KEY_FILE_DIGITS");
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
