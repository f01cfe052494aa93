package org.pzorvix.reader;

/**
 * The code of every error a reader gives: the constant's name is the code, the same string in
 * every PzOrvix reader and in the {@code pzorvix} tool's JSON output.
 */
public enum ErrorCode {
    /** The token is empty, or only spaces and tabs. */
    ERR_TOKEN_EMPTY,
    /** It is not 64 bytes once spaces and tabs around it are removed. */
    ERR_TOKEN_LENGTH,
    /** It holds '=' (tokens are never padded). */
    ERR_TOKEN_PADDING,
    /** It holds a byte outside the standard Base64 alphabet. */
    ERR_TOKEN_ALPHABET,
    /** Its nonce block is not 1 to 5 decimal digits (at most 32767) followed by zero bytes. */
    ERR_TOKEN_NONCE,
    /** A line of input over 1024 bytes, its ending aside. */
    ERR_TOKEN_LINE_TOO_LONG,
    /** No key of the reader gives a serial that passes the form check. */
    ERR_TOKEN_KEY,
    /** The reader was closed. */
    ERR_READER_CLOSED,
    /** {@code verify} with an empty serial. */
    ERR_SERIAL_EMPTY,
    /** A serial over 32 bytes. */
    ERR_SERIAL_TOO_LONG,
    /** A master key that is not 16 bytes. */
    ERR_KEY_SIZE,
    /** No such key file (a path with a zero byte included). */
    ERR_KEY_FILE_MISSING,
    /** A directory, FIFO or device in place of a key file. */
    ERR_KEY_FILE_NOT_REGULAR,
    /** The key file cannot be opened or read. */
    ERR_KEY_FILE_UNREADABLE,
    /** The key file is over 4096 bytes. */
    ERR_KEY_FILE_TOO_LARGE,
    /** The key file holds nothing but white space. */
    ERR_KEY_FILE_EMPTY,
    /** The key file holds a byte other than hex digits with space, tab, CR or LF around them. */
    ERR_KEY_FILE_CHARACTER,
    /** The key file does not hold exactly 32 hex digits. */
    ERR_KEY_FILE_DIGITS;

    /** Whether the code is one of a token's ({@code ERR_TOKEN_...}). */
    public boolean isTokenError() {
        return name().startsWith("ERR_TOKEN_");
    }
}
