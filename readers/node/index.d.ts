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
}

/** The rule a malformed token breaks, the same string in every reader and the tool. */
export type TokenErrorCode =
  | "ERR_TOKEN_EMPTY"
  | "ERR_TOKEN_LENGTH"
  | "ERR_TOKEN_ALPHABET"
  | "ERR_TOKEN_PADDING"
  | "ERR_TOKEN_NONCE";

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

/** A token that is not well formed. */
export declare class TokenError extends Error {
  constructor(reason: string, code: TokenErrorCode);
  readonly name: "TokenError";
  /** What is wrong, in the pzorvix tool's words, e.g. "is 63 characters; a token is 64". */
  readonly reason: string;
  readonly code: TokenErrorCode;
}

/** A master key or key file that cannot be used; the message never shows key content. */
export declare class KeyError extends Error {
  constructor(message: string, code: KeyErrorCode);
  readonly name: "KeyError";
  readonly code: KeyErrorCode;
}

export interface ReaderOptions {
  /** The most derived-key ciphers to keep, 0 or more; 32,768 (every nonce) by default. */
  cacheSize?: number;
}

/**
 * Reads tokens with one master key: the master key's cipher built once, a
 * cache of per-nonce derived-key ciphers that lives and dies with the reader.
 */
export declare class Reader {
  constructor(key: Uint8Array, options?: ReaderOptions);
  /** A reader of the key in a key file (see loadKeyFile). */
  static fromKeyFile(path: string, options?: ReaderOptions): Reader;
  readonly cacheSize: number;
  /** How many derived-key ciphers the reader holds now. */
  readonly cached: number;
  readonly disposed: boolean;
  /** @throws {TokenError} the token is malformed */
  decode(token: string | Uint8Array): Decoded;
  /**
   * @throws {TokenError} the token is malformed
   * @throws {RangeError} code ERR_SERIAL_EMPTY or ERR_SERIAL_TOO_LONG
   */
  verify(token: string | Uint8Array, serial: string | Uint8Array): boolean;
  keyId(): string;
  /** Each token's Decoded or TokenError, in order; errors are returned, never thrown. */
  decodeMany(tokens: Iterable<string | Uint8Array>): Array<Decoded | TokenError>;
  /** Drops the ciphers; later calls throw. Also [Symbol.dispose] where the runtime has it. */
  dispose(): void;
}

export declare const TOKEN_LENGTH: 64;
export declare const SERIAL_SIZE: 32;
export declare const KEY_SIZE: 16;
export declare const MAX_NONCE: 32767;
export declare const MAX_KEY_FILE_SIZE: 4096;
export declare const DEFAULT_CACHE_SIZE: 32768;
export declare const CHUNK_SIZE: 262144;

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
