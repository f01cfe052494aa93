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

/** A token that is not well formed. */
export declare class TokenError extends Error {
  constructor(reason: string);
  readonly name: "TokenError";
  /** What is wrong, in the pzorvix tool's words, e.g. "is 63 characters; a token is 64". */
  readonly reason: string;
}

/** A master key or key file that cannot be used; the message never shows key content. */
export declare class KeyError extends Error {
  constructor(message: string);
  readonly name: "KeyError";
}

export declare const TOKEN_LENGTH: 64;
export declare const SERIAL_SIZE: 32;
export declare const KEY_SIZE: 16;
export declare const MAX_NONCE: 32767;
export declare const MAX_KEY_FILE_SIZE: 4096;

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
 * @throws {RangeError} the serial is longer than 32 bytes
 */
export declare function verify(token: string | Uint8Array, serial: string | Uint8Array, key: Uint8Array): boolean;

/** Six uppercase hex digits naming the key: AES-128 of the zero block, first three bytes. */
export declare function keyId(key: Uint8Array): string;

/**
 * Reads a key file of exactly 32 hex digits with white space around them.
 * @throws {KeyError} naming the file and what is wrong, never its content
 */
export declare function loadKeyFile(path: string): Buffer;
