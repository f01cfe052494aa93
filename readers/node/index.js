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
/** The longest token or line read, in bytes; a longer one is refused unread. */
export const MAX_LINE = 1024;
/** Derived-key ciphers a Reader keeps by default, for all its keys together. */
export const DEFAULT_CACHE_SIZE = MAX_NONCE + 1;
/** Tokens decodeMany groups by nonce at a time. */
export const CHUNK_SIZE = 1048576;
/** The most lines decodeLines decodes together (those a chunk of input ends). */
export const LINE_BATCH = 16384;

const BLOCK = 16;
const BODY = 48;
const NONCES = MAX_NONCE + 1;
// Below this many tokens a batch goes one token at a time: grouping by
// nonce has a cost of its own that a few tokens do not repay.
const FEW = 48;
const NONCE_PREFIX = "malformed nonce block (body bytes 33-48): ";
const ALPHABET_TEXT = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Each byte's Base64 value, -1 outside the standard alphabet.
const SEXTET = new Int8Array(256).fill(-1);
for (let i = 0; i < 64; i++) SEXTET[ALPHABET_TEXT.charCodeAt(i)] = i;

/**
 * A token that is not well formed, or that no key of the reader reads;
 * `reason` is the tool's words for it and `code` names the rule:
 * ERR_TOKEN_EMPTY, ERR_TOKEN_LENGTH, ERR_TOKEN_ALPHABET, ERR_TOKEN_PADDING,
 * ERR_TOKEN_NONCE, ERR_TOKEN_LINE_TOO_LONG or ERR_TOKEN_KEY. An error that
 * decodeLines gives also has `line`, the line's number from 1.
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

/** A call on a reader after dispose(); `code` is ERR_READER_CLOSED. */
export class ReaderClosedError extends Error {
  constructor() {
    super("the reader is closed");
    this.name = "ReaderClosedError";
    this.code = "ERR_READER_CLOSED";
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
const tooLong = () => new TokenError(`is longer than ${MAX_LINE} bytes; a token is ${TOKEN_LENGTH}`, "ERR_TOKEN_LENGTH");
const lineTooLong = () =>
  new TokenError(`is longer than ${MAX_LINE} bytes; a token is ${TOKEN_LENGTH}`, "ERR_TOKEN_LINE_TOO_LONG");
const noKey = () => new TokenError("no key gives a serial of the expected form", "ERR_TOKEN_KEY");

// Base64 of the 64 characters of `text` into out[at, at + 48); false, with
// `out` partly written, when one is outside the standard alphabet.
function decodeChars(text, out, at) {
  for (let i = 0; i < TOKEN_LENGTH; i += 4, at += 3) {
    const c0 = text.charCodeAt(i);
    const c1 = text.charCodeAt(i + 1);
    const c2 = text.charCodeAt(i + 2);
    const c3 = text.charCodeAt(i + 3);
    if ((c0 | c1 | c2 | c3) > 0xff) return false;
    const a = SEXTET[c0];
    const b = SEXTET[c1];
    const c = SEXTET[c2];
    const d = SEXTET[c3];
    if ((a | b | c | d) < 0) return false;
    out[at] = (a << 2) | (b >> 4);
    out[at + 1] = ((b & 15) << 4) | (c >> 2);
    out[at + 2] = ((c & 3) << 6) | d;
  }
  return true;
}

// The same for the 64 bytes raw[from, from + 64).
function decodeBytes(raw, from, out, at) {
  for (let i = from, end = from + TOKEN_LENGTH; i < end; i += 4, at += 3) {
    const a = SEXTET[raw[i]];
    const b = SEXTET[raw[i + 1]];
    const c = SEXTET[raw[i + 2]];
    const d = SEXTET[raw[i + 3]];
    if ((a | b | c | d) < 0) return false;
    out[at] = (a << 2) | (b >> 4);
    out[at + 1] = ((b & 15) << 4) | (c >> 2);
    out[at + 2] = ((c & 3) << 6) | d;
  }
  return true;
}

// The token raw[from, to) as bytes: its body into out[at, at + 48) and
// null, or the TokenError that tells why it has none. The length is judged
// before anything else, so an over-long token costs nothing more.
function fillFromBytes(raw, from, to, out, at) {
  if (to - from > MAX_LINE) return tooLong();
  while (from < to && isSpaceOrTab(raw[from])) from++;
  while (to > from && isSpaceOrTab(raw[to - 1])) to--;
  const length = to - from;
  if (length === 0) return new TokenError("is empty", "ERR_TOKEN_EMPTY");
  if (length !== TOKEN_LENGTH) {
    return new TokenError(`is ${length} ${length === 1 ? "byte" : "bytes"}; a token is ${TOKEN_LENGTH}`, "ERR_TOKEN_LENGTH");
  }
  if (decodeBytes(raw, from, out, at)) return null;
  for (let i = 0; i < length; i++) {
    const b = raw[from + i];
    if (SEXTET[b] >= 0) continue;
    if (b === 0x3d) return new TokenError(`holds '=' at byte ${i + 1}; tokens are never padded`, "ERR_TOKEN_PADDING");
    return new TokenError(`holds ${shown(b)} at byte ${i + 1}, outside the standard Base64 alphabet`, "ERR_TOKEN_ALPHABET");
  }
  throw new Error("unreachable: a token that is not Base64 decoded as Base64");
}

// A token of either type into out[at, at + 48): null, or its TokenError. A
// string is its UTF-8 bytes; one of more than MAX_LINE UTF-16 units has
// more than MAX_LINE bytes, so it is refused without being encoded.
function fillBody(token, out, at) {
  if (typeof token === "string") {
    if (token.length === TOKEN_LENGTH && decodeChars(token, out, at)) return null;
    if (token.length > MAX_LINE) return tooLong();
    const raw = Buffer.from(token, "utf8");
    return fillFromBytes(raw, 0, raw.length, out, at);
  }
  if (token instanceof Uint8Array) {
    if (token.length === TOKEN_LENGTH && decodeBytes(token, 0, out, at)) return null;
    return fillFromBytes(token, 0, token.length, out, at);
  }
  throw new TypeError(`a token is a string or a Uint8Array, not ${typeName(token)}`);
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

// The length of the text in serial[at, at + 32): printable ASCII up to the
// first zero byte, then only zero bytes. -1 when the field is not text.
function textLength(serial, at) {
  let end = 0;
  while (end < SERIAL_SIZE) {
    const b = serial[at + end];
    if (b === 0) break;
    if (b < 0x20 || b > 0x7e) return -1;
    end++;
  }
  for (let i = end + 1; i < SERIAL_SIZE; i++) if (serial[at + i] !== 0) return -1;
  return end;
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

// A batch taking a single token whole would read it as 64 one-character
// tokens (a string) or 64 numbers (bytes).
function refuseOneToken(tokens, what) {
  if (typeof tokens === "string" || tokens instanceof Uint8Array) {
    throw new TypeError(`${what} takes an iterable of tokens, not one token`);
  }
}

// The form checks: none, text, or the caller's predicate.
const NONE = 0;
const TEXT = 1;
const PREDICATE = 2;
// What a field that fails the form check is judged.
const FAILS = -2;

function formCheck(expect, ring) {
  if (expect === undefined) return ring ? TEXT : NONE;
  if (expect === "text") return TEXT;
  if (typeof expect === "function") return PREDICATE;
  if (expect === "none") {
    if (ring) {
      throw new TypeError(
        'a key ring needs a form check ("text" or a function): without one its first key would take every token',
      );
    }
    return NONE;
  }
  throw new TypeError(`expect is "text", "none" or a function taking the serial's Buffer, not ${typeName(expect)}`);
}

/**
 * Reads tokens with one master key or a ring of them, keeping its ciphers
 * between calls.
 *
 * `keys` is one 16-byte key or an array of them, newest first. Each key's
 * cipher is built once; the cipher of a (key, nonce) pair's derived key is
 * built when a token of that nonce is first read under that key, and kept
 * in one cache of at most `cacheSize` entries for all the keys (32,768 by
 * default, every nonce of one key; 0 keeps none), the oldest dropped first.
 *
 * A token goes to each key in turn, and the first whose serial passes the
 * form check `expect` is taken: "text" (printable ASCII, then zero bytes),
 * a function given the serial's 32-byte Buffer that returns true to take
 * it, or "none" (the first key always). A ring checks "text" by default
 * and cannot check none; one key checks none by default. When no key
 * passes, the token's error is ERR_TOKEN_KEY.
 *
 * The cache belongs to this object alone; dispose() drops it (JavaScript
 * cannot promise that the memory of a dropped cipher is wiped).
 */
export class Reader {
  // Per key, newest first: { master, id }; null once disposed.
  #keys;
  #check;
  #predicate;
  // The cache: the cipher of key k and nonce n at k * NONCES + n, and the
  // order in which they came, the oldest at #head.
  #slots;
  #order;
  #head = 0;
  #cached = 0;
  #cacheSize;
  // decode's body, and views of its field and its nonce block.
  #body = Buffer.alloc(BODY);
  #field = this.#body.subarray(0, SERIAL_SIZE);

  constructor(keys, { cacheSize = DEFAULT_CACHE_SIZE, expect } = {}) {
    if (!Number.isSafeInteger(cacheSize) || cacheSize < 0) {
      throw new RangeError(`cacheSize is a whole number of ciphers, 0 or more, not ${String(cacheSize)}`);
    }
    const ring = Array.isArray(keys);
    if (ring && keys.length === 0) throw new TypeError("a key ring holds one key or more, newest first");
    this.#check = formCheck(expect, ring && keys.length > 1);
    this.#predicate = this.#check === PREDICATE ? expect : null;
    this.#keys = (ring ? keys : [keys]).map((key) => {
      const master = ecb(true, checkKey(key));
      const id = master.update(Buffer.alloc(BLOCK)).subarray(0, 3).toString("hex").toUpperCase();
      return { master, id };
    });
    this.#cacheSize = cacheSize;
    const entries = Math.min(cacheSize, this.#keys.length * NONCES);
    this.#slots = new Array(this.#keys.length * NONCES).fill(undefined);
    this.#order = new Int32Array(entries);
  }

  /**
   * A reader of the key in a key file, or of the keys in several (an array
   * of paths, newest first); see loadKeyFile.
   */
  static fromKeyFile(paths, options) {
    const ring = Array.isArray(paths);
    const keys = [];
    try {
      for (const path of ring ? paths : [paths]) keys.push(loadKeyFile(path));
      return new Reader(ring ? keys : keys[0], options);
    } finally {
      for (const key of keys) key.fill(0);
    }
  }

  /** The most derived-key ciphers this reader keeps, for all its keys. */
  get cacheSize() {
    return this.#cacheSize;
  }

  /** How many derived-key ciphers this reader holds now. */
  get cached() {
    return this.#cached;
  }

  /** Whether dispose() was called. */
  get disposed() {
    return this.#keys === null;
  }

  /** Drops the keys' ciphers and every cached cipher; later calls throw ReaderClosedError. */
  dispose() {
    this.#keys = null;
    this.#slots = null;
    this.#order = null;
    this.#cached = 0;
  }

  #open() {
    const keys = this.#keys;
    if (keys === null) throw new ReaderClosedError();
    return keys;
  }

  // The derived-key cipher of key k for the nonce block body[at, at + 16).
  #cipher(keys, k, nonce, body, at) {
    const slots = this.#slots;
    if (slots === null) throw new ReaderClosedError();
    const slot = k * NONCES + nonce;
    let cipher = slots[slot];
    if (cipher === undefined) {
      const derived = keys[k].master.update(body.subarray(at, at + BLOCK));
      cipher = ecb(false, derived);
      derived.fill(0);
      const order = this.#order;
      if (order.length > 0) {
        // The newest goes after the others, in the place of the oldest
        // when the cache is full.
        const place = (this.#head + this.#cached) % order.length;
        if (this.#cached === order.length) {
          slots[order[this.#head]] = undefined;
          this.#head = (this.#head + 1) % order.length;
        } else {
          this.#cached++;
        }
        order[place] = slot;
        slots[slot] = cipher;
      }
    }
    return cipher;
  }

  // The serial field plain[at, at + 32) judged by the form check: the
  // length of its text (-1 when it is not text) when it passes, -2 when it
  // fails. A predicate is given `serial`, that field as a Buffer.
  #judge(plain, at, serial) {
    const length = textLength(plain, at);
    const check = this.#check;
    if (check === NONE) return length;
    if (check === TEXT) return length < 0 ? FAILS : length;
    return this.#predicate(serial) ? length : FAILS;
  }

  /**
   * Reads a token: { nonce, serial, text, keyId }. Spaces and tabs around
   * it are ignored; a string is read as its UTF-8 bytes. Throws TokenError
   * for a malformed token or one no key reads (ERR_TOKEN_KEY).
   */
  decode(token) {
    const keys = this.#open();
    // A predicate may call this reader again: its body is its own.
    const body = this.#check === PREDICATE ? Buffer.allocUnsafe(BODY) : this.#body;
    const field = body === this.#body ? this.#field : body.subarray(0, SERIAL_SIZE);
    const error = fillBody(token, body, 0);
    if (error !== null) throw error;
    const nonce = nonceOf(body, SERIAL_SIZE);
    if (nonce < 0) throw nonceError(body.subarray(SERIAL_SIZE));
    for (let k = 0; k < keys.length; k++) {
      const serial = this.#cipher(keys, k, nonce, body, SERIAL_SIZE).update(field);
      const length = this.#judge(serial, 0, serial);
      if (length !== FAILS) {
        return { nonce, serial, text: length < 0 ? null : serial.latin1Slice(0, length), keyId: keys[k].id };
      }
    }
    throw noKey();
  }

  /**
   * Whether a token carries `serial` (zero-filled to 32 bytes), compared in
   * constant time. Throws TokenError for a malformed token or one no key
   * reads, RangeError (code ERR_SERIAL_EMPTY or ERR_SERIAL_TOO_LONG) for
   * an empty serial or one over 32 bytes.
   */
  verify(token, serial) {
    const expected = serialField(serial);
    return timingSafeEqual(this.decode(token).serial, expected);
  }

  /** The newest key's check value: six uppercase hex digits of AES-128(key, zero block). */
  keyId() {
    return this.#open()[0].id;
  }

  /** Every key's check value, newest first. */
  keyIds() {
    return this.#open().map((key) => key.id);
  }

  /**
   * Reads many tokens (an array or any iterable, not one token): an array
   * with, for each token in order, its { nonce, serial, text, keyId } or
   * its TokenError (never thrown). The tokens are taken CHUNK_SIZE
   * (1,048,576) at a time, and the tokens of a chunk that share a nonce go
   * through one cipher call for each key they are tried with.
   */
  decodeMany(tokens) {
    this.#open();
    refuseOneToken(tokens, "decodeMany");
    const results = [];
    if (Array.isArray(tokens)) {
      for (let from = 0; from < tokens.length; from += CHUNK_SIZE) {
        this.#decodeChunk(tokens, from, Math.min(tokens.length, from + CHUNK_SIZE), results);
      }
      return results;
    }
    let chunk = [];
    for (const token of tokens) {
      chunk.push(token);
      if (chunk.length === CHUNK_SIZE) {
        this.#decodeChunk(chunk, 0, chunk.length, results);
        chunk = [];
      }
    }
    if (chunk.length > 0) this.#decodeChunk(chunk, 0, chunk.length, results);
    return results;
  }

  // tokens[from, to) onto the end of results.
  #decodeChunk(tokens, from, to, results) {
    const count = to - from;
    const body = Buffer.allocUnsafe(count * BODY);
    const state = new Int32Array(count);
    const base = results.length;
    results.length = base + count;
    for (let i = 0; i < count; i++) {
      const error = fillBody(tokens[from + i], body, i * BODY);
      if (error !== null) {
        state[i] = -2;
        results[base + i] = error;
      }
    }
    this.#decodeBodies(count, body, state, results, base, null);
  }

  /**
   * Reads tokens line by line from a Readable (or any iterable or async
   * iterable) of Buffers, Uint8Arrays or strings (a string as its UTF-8
   * bytes): an async iterator of one record per line, in order, each a
   * { line, nonce, serial, text, keyId } or a TokenError with `line` (the
   * line's number from 1). A line ends at LF, and a CR just before the LF
   * belongs to the ending; a last line without LF is a line. A line of
   * more than MAX_LINE bytes is the error ERR_TOKEN_LINE_TOO_LONG, passed
   * over without being kept; any other line is read as one token (a blank
   * line is ERR_TOKEN_EMPTY). The lines a chunk ends are decoded together
   * (LINE_BATCH at most at a time) and their records given before the
   * next chunk is awaited, so a live stream's lines come out as they
   * arrive. Memory stays bounded whatever the input's size: one chunk of
   * input, one partial line of at most MAX_LINE + 1 bytes, one batch.
   */
  decodeLines(input) {
    this.#open();
    const iterable =
      input !== null &&
      typeof input === "object" &&
      !(input instanceof Uint8Array) &&
      (typeof input[Symbol.asyncIterator] === "function" || typeof input[Symbol.iterator] === "function");
    if (!iterable) {
      throw new TypeError(
        `decodeLines takes a Readable or an iterable of Buffers or strings, not ${
          typeof input === "string" || input instanceof Uint8Array ? "the input itself" : typeName(input)
        }`,
      );
    }
    return this.#lines(input);
  }

  async *#lines(input) {
    // A line begun in one chunk and not yet ended: at most MAX_LINE bytes
    // and a CR; beyond that only the fact that it is too long is kept.
    const partial = Buffer.allocUnsafe(MAX_LINE + 1);
    let partialLength = 0;
    let overLong = false;
    let line = 0;
    let count = 0;
    // The batch: its bodies, their states and line numbers, the records.
    const body = Buffer.allocUnsafe(LINE_BATCH * BODY);
    const state = new Int32Array(LINE_BATCH);
    const lines = new Float64Array(LINE_BATCH);
    const results = new Array(LINE_BATCH).fill(null);
    // One line's content raw[from, to), its ending aside, into the batch.
    const take = (raw, from, to) => {
      const i = count++;
      lines[i] = ++line;
      state[i] = 0;
      if (to - from > MAX_LINE) {
        state[i] = -2;
        results[i] = lineTooLong();
      } else if (to - from !== TOKEN_LENGTH || !decodeBytes(raw, from, body, i * BODY)) {
        const error = fillFromBytes(raw, from, to, body, i * BODY);
        if (error !== null) {
          state[i] = -2;
          results[i] = error;
        }
      }
    };
    const endOfLine = (raw, from, lf) => {
      // LF at raw[lf], the line's bytes from raw[from] and those kept.
      if (overLong) {
        take(null, 0, MAX_LINE + 1);
      } else if (partialLength > 0) {
        if (partialLength + (lf - from) > MAX_LINE + 1) {
          take(null, 0, MAX_LINE + 1);
        } else {
          raw.copy(partial, partialLength, from, lf);
          const end = partialLength + (lf - from);
          take(partial, 0, end > 0 && partial[end - 1] === 0x0d ? end - 1 : end);
        }
      } else {
        take(raw, from, lf > from && raw[lf - 1] === 0x0d ? lf - 1 : lf);
      }
      partialLength = 0;
      overLong = false;
    };
    // The batch decoded; none of its records refers to its bodies, so the
    // batch is filled again from the start once they are given out.
    const flush = () => {
      this.#decodeBodies(count, body, state, results, 0, lines);
      const made = count;
      count = 0;
      return made;
    };
    for await (const piece of input) {
      let raw;
      if (Buffer.isBuffer(piece)) raw = piece;
      else if (typeof piece === "string") raw = Buffer.from(piece, "utf8");
      else if (piece instanceof Uint8Array) raw = Buffer.from(piece.buffer, piece.byteOffset, piece.byteLength);
      else throw new TypeError(`decodeLines reads Buffers, Uint8Arrays or strings, not ${typeName(piece)}`);
      let from = 0;
      while (from < raw.length) {
        const lf = raw.indexOf(0x0a, from);
        if (lf < 0) {
          const rest = raw.length - from;
          if (overLong || partialLength + rest > MAX_LINE + 1) {
            overLong = true;
            partialLength = 0;
          } else {
            raw.copy(partial, partialLength, from);
            partialLength += rest;
          }
          break;
        }
        endOfLine(raw, from, lf);
        from = lf + 1;
        if (count === LINE_BATCH) {
          for (let i = 0, made = flush(); i < made; i++) yield results[i];
        }
      }
      // Every line the chunk ended is given before the next chunk is
      // awaited, so the lines of a live stream come out as they arrive.
      for (let i = 0, made = count > 0 ? flush() : 0; i < made; i++) yield results[i];
    }
    if (overLong) take(null, 0, MAX_LINE + 1);
    else if (partialLength > 0) take(partial, 0, partialLength);
    for (let i = 0, made = count > 0 ? flush() : 0; i < made; i++) yield results[i];
  }

  // The results of the bodies body[48 i, 48 i + 48) for i below count
  // into results[base + i], leaving those whose state is -2 (a malformed
  // token's error already there). With `lines`, each record gets its line.
  #decodeBodies(count, body, state, results, base, lines) {
    const keys = this.#open();
    let pending = new Int32Array(count);
    let left = 0;
    for (let i = 0; i < count; i++) {
      if (state[i] === -2) continue;
      const nonce = nonceOf(body, i * BODY + SERIAL_SIZE);
      if (nonce < 0) {
        state[i] = -2;
        results[base + i] = nonceError(body.subarray(i * BODY + SERIAL_SIZE, (i + 1) * BODY));
      } else {
        state[i] = nonce;
        pending[left++] = i;
      }
    }
    for (let k = 0; k < keys.length && left > 0; k++) {
      left = left < FEW
        ? this.#tryOneByOne(keys, k, pending, left, body, state, results, base, lines)
        : this.#tryGrouped(keys, k, pending, left, body, state, results, base, lines);
    }
    for (let j = 0; j < left; j++) results[base + pending[j]] = noKey();
    if (lines !== null) {
      for (let i = 0; i < count; i++) if (results[base + i] instanceof TokenError) results[base + i].line = lines[i];
    }
  }

  // The result of a field that passed, its text `length` bytes at `at`.
  static #result(nonce, plain, at, length, serial, keyId, line) {
    const text = length < 0 ? null : plain.latin1Slice(at, at + length);
    return line < 0 ? { nonce, serial, text, keyId } : { line, nonce, serial, text, keyId };
  }

  // Key k for the pending tokens one at a time; the tokens it does not
  // read stay pending (their count returned).
  #tryOneByOne(keys, k, pending, left, body, state, results, base, lines) {
    const keyId = keys[k].id;
    let still = 0;
    for (let j = 0; j < left; j++) {
      const i = pending[j];
      const from = i * BODY;
      const serial = this.#cipher(keys, k, state[i], body, from + SERIAL_SIZE).update(body.subarray(from, from + SERIAL_SIZE));
      const length = this.#judge(serial, 0, serial);
      if (length !== FAILS) {
        results[base + i] = Reader.#result(state[i], serial, 0, length, serial, keyId, lines === null ? -1 : lines[i]);
      } else {
        pending[still++] = i;
      }
    }
    return still;
  }

  // Key k for the pending tokens, those of a nonce side by side through one
  // cipher call (a counting sort by nonce).
  #tryGrouped(keys, k, pending, left, body, state, results, base, lines) {
    const tally = new Int32Array(NONCES + 1);
    for (let j = 0; j < left; j++) tally[state[pending[j]] + 1]++;
    for (let n = 1; n <= NONCES; n++) tally[n] += tally[n - 1];
    const start = tally.slice(0, NONCES);
    const first = new Int32Array(NONCES);
    const fields = Buffer.allocUnsafe(left * SERIAL_SIZE);
    // The token in each place of the sorted fields.
    const order = new Int32Array(left);
    for (let j = 0; j < left; j++) {
      const i = pending[j];
      const nonce = state[i];
      const at = tally[nonce]++;
      if (at === start[nonce]) first[nonce] = i;
      order[at] = i;
      for (let b = 0, to = at * SERIAL_SIZE, from = i * BODY; b < SERIAL_SIZE; b++) fields[to + b] = body[from + b];
    }
    const plain = Buffer.allocUnsafe(fields.length);
    for (let nonce = 0; nonce < NONCES; nonce++) {
      const from = start[nonce] * SERIAL_SIZE;
      const to = tally[nonce] * SERIAL_SIZE;
      if (from === to) continue;
      const cipher = this.#cipher(keys, k, nonce, body, first[nonce] * BODY + SERIAL_SIZE);
      plain.set(cipher.update(fields.subarray(from, to)), from);
    }
    const keyId = keys[k].id;
    const predicate = this.#check === PREDICATE;
    // The results in the order of the plain fields, which are read once,
    // front to back; the tokens no key has read yet stay pending.
    let still = 0;
    for (let place = 0; place < left; place++) {
      const i = order[place];
      const at = place * SERIAL_SIZE;
      const serial = predicate ? plain.subarray(at, at + SERIAL_SIZE) : null;
      const length = this.#judge(plain, at, serial);
      if (length !== FAILS) {
        results[base + i] = Reader.#result(
          state[i], plain, at, length, serial ?? plain.subarray(at, at + SERIAL_SIZE), keyId, lines === null ? -1 : lines[i],
        );
      } else {
        pending[still++] = i;
      }
    }
    return still;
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
