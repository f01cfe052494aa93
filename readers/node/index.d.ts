/// <reference types="node" />

/** What a token carries. */
export interface Decoded {
  /** The nonce the token's key was derived from, 0 to 32767. */
  nonce: number;
  /** All 32 bytes of the decrypted serial field, zero fill included. */
  serial: Buffer;
  /**
   * The serial up to its first zero byte when every byte before it is
   * printable ASCII and every byte after it is zero; otherwise null. An
   * all-zero field is "".
   */
  text: string | null;
  /** The check value of the key that read the token, six uppercase hex digits. */
  keyId: string;
}

/** What decodeLines gives for a line that holds a token. */
export interface DecodedLine extends Decoded {
  /** The line's number, from 1. */
  line: number;
}

/** What decodeLines gives for a line that holds none: a TokenError with its line. */
export type LineError = TokenError & { readonly line: number };

/** The rule a token breaks, the same string in every reader and the tool. */
export type TokenErrorCode =
  | "ERR_TOKEN_EMPTY"
  | "ERR_TOKEN_LENGTH"
  | "ERR_TOKEN_ALPHABET"
  | "ERR_TOKEN_PADDING"
  | "ERR_TOKEN_NONCE"
  | "ERR_TOKEN_LINE_TOO_LONG"
  | "ERR_TOKEN_KEY";

/** Why a key or key file cannot be used. */
export type KeyErrorCode =
  | "ERR_KEY_SIZE"
  | "ERR_KEY_FILE_MISSING"
  | "ERR_KEY_FILE_NOT_REGULAR"
  | "ERR_KEY_FILE_UNREADABLE"
  | "ERR_KEY_FILE_TOO_LARGE"
  | "ERR_KEY_FILE_EMPTY"
  | "ERR_KEY_FILE_CHARACTER"
  | "ERR_KEY_FILE_DIGITS";

/** A token that is not well formed, or that no key of the reader reads. */
export declare class TokenError extends Error {
  constructor(reason: string, code: TokenErrorCode);
  readonly name: "TokenError";
  /** What is wrong, in the pzorvix tool's words, e.g. "is 63 bytes; a token is 64". */
  readonly reason: string;
  readonly code: TokenErrorCode;
  /** The line's number, from 1, in an error that decodeLines gives. */
  line?: number;
}

/** A master key or key file that cannot be used; the message never shows key content. */
export declare class KeyError extends Error {
  constructor(message: string, code: KeyErrorCode);
  readonly name: "KeyError";
  readonly code: KeyErrorCode;
}

/** A call on a reader after dispose(). */
export declare class ReaderClosedError extends Error {
  constructor();
  readonly name: "ReaderClosedError";
  readonly code: "ERR_READER_CLOSED";
}

/**
 * The form check a token's serial must pass under a key for that key to be
 * taken: "text" (printable ASCII, then zero bytes), "none" (one key only),
 * or a function given the 32-byte serial that returns true to take it.
 */
export type Expect = "text" | "none" | ((serial: Buffer) => boolean);

export interface ReaderOptions {
  /** The most derived-key ciphers to keep for all the keys, 0 or more; 32,768 by default. */
  cacheSize?: number;
  /** The form check; by default none for one key, "text" for a ring of several. */
  expect?: Expect;
}

/** A chunk of decodeLines' input: bytes, or a string read as its UTF-8 bytes. */
export type LineChunk = Uint8Array | string;

/**
 * Reads tokens with one master key or a ring of them (newest first): each
 * key's cipher built once, a cache of per-nonce derived-key ciphers shared
 * by the keys that lives and dies with the reader.
 */
export declare class Reader implements Disposable {
  constructor(keys: Uint8Array | readonly Uint8Array[], options?: ReaderOptions);
  /** A reader of the key in a key file, or of the keys in several, newest first (see loadKeyFile). */
  static fromKeyFile(paths: string | readonly string[], options?: ReaderOptions): Reader;
  readonly cacheSize: number;
  /** How many derived-key ciphers the reader holds now. */
  readonly cached: number;
  readonly disposed: boolean;
  /**
   * @throws {TokenError} the token is malformed, or no key gives a serial of the expected form
   * @throws {ReaderClosedError} the reader was disposed
   */
  decode(token: string | Uint8Array): Decoded;
  /**
   * @throws {TokenError} the token is malformed or no key reads it
   * @throws {RangeError} code ERR_SERIAL_EMPTY or ERR_SERIAL_TOO_LONG
   */
  verify(token: string | Uint8Array, serial: string | Uint8Array): boolean;
  /** The newest key's check value. */
  keyId(): string;
  /** Every key's check value, newest first. */
  keyIds(): string[];
  /**
   * Each token's Decoded or TokenError, in order; errors are returned, never thrown.
   * @throws {TypeError} given one token (a string or bytes) in place of an iterable of them
   */
  decodeMany(tokens: Iterable<string | Uint8Array>): Array<Decoded | TokenError>;
  /**
   * One record per line of a Readable or (async) iterable of chunks, in
   * order: lines end at LF (or CRLF); a line over MAX_LINE bytes is
   * ERR_TOKEN_LINE_TOO_LONG; read in bounded memory whatever the input's size.
   */
  decodeLines(input: AsyncIterable<LineChunk> | Iterable<LineChunk>): AsyncGenerator<DecodedLine | LineError, void, undefined>;
  /** Drops the ciphers; later calls throw ReaderClosedError. */
  dispose(): void;
  /** dispose(), for `using`. */
  [Symbol.dispose](): void;
}

export declare const TOKEN_LENGTH: 64;
export declare const SERIAL_SIZE: 32;
export declare const KEY_SIZE: 16;
export declare const MAX_NONCE: 32767;
export declare const MAX_KEY_FILE_SIZE: 4096;
export declare const MAX_LINE: 1024;
export declare const DEFAULT_CACHE_SIZE: 32768;
export declare const CHUNK_SIZE: 1048576;
export declare const LINE_BATCH: 4096;

/**
 * Reads a token with the 16-byte master key. Spaces and tabs around the
 * token are ignored; a string is read as its UTF-8 bytes.
 * @throws {TokenError} the token is malformed
 * @throws {KeyError} the key is not 16 bytes
 */
export declare function decode(token: string | Uint8Array, key: Uint8Array): Decoded;

/**
 * Whether the token carries `serial` (a string as its UTF-8 bytes,
 * zero-filled to 32 bytes) under the key; a constant-time comparison.
 * @throws {TokenError} the token is malformed
 * @throws {RangeError} the serial is empty (code ERR_SERIAL_EMPTY) or longer than 32 bytes (ERR_SERIAL_TOO_LONG)
 */
export declare function verify(token: string | Uint8Array, serial: string | Uint8Array, key: Uint8Array): boolean;

/** Six uppercase hex digits naming the key: AES-128 of the zero block, first three bytes. */
export declare function keyId(key: Uint8Array): string;

/**
 * Reads a key file of exactly 32 hex digits with white space around them.
 * @throws {KeyError} naming the file and what is wrong, never its content
 */
export declare function loadKeyFile(path: string): Buffer;
