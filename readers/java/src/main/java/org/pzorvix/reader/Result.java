package org.pzorvix.reader;

/**
 * The outcome of one token of a batch or one line of input: its {@link Decoded} or its error,
 * never both. {@link #line()} is the line's number, from 1, for a line of input, and 0 for a
 * batch's token.
 */
public final class Result {
    private final long line;
    private final Decoded decoded;
    private final PzOrvixException error;
    // A batch's token read keeps its field's place in the batch's buffer, and makes its Decoded
    // when asked: one object a token for the collector to keep, not two.
    private final byte[] buffer;
    private final int at;
    private final int nonce;
    private final String keyId;

    Result(long line, Decoded decoded, PzOrvixException error) {
        this.line = line;
        this.decoded = decoded;
        this.error = error;
        this.buffer = null;
        this.at = 0;
        this.nonce = 0;
        this.keyId = null;
    }

    Result(int nonce, byte[] buffer, int at, String keyId) {
        this.line = 0;
        this.decoded = null;
        this.error = null;
        this.buffer = buffer;
        this.at = at;
        this.nonce = nonce;
        this.keyId = keyId;
    }

    /** The line's number, counted from 1, for a line of input; 0 for a token of a batch. */
    public long line() {
        return line;
    }

    /** Whether the token was read. */
    public boolean isOk() {
        return error == null;
    }

    /** The token's content, or null when it could not be read. */
    public Decoded decoded() {
        if (buffer != null) {
            return new Decoded(nonce, buffer, at, keyId);
        }
        return decoded;
    }

    /** The token's error (a coded {@link PzOrvixException}), or null when it was read. */
    public PzOrvixException error() {
        return error;
    }

    /** The error's code, or null when the token was read. */
    public ErrorCode code() {
        return error == null ? null : error.code();
    }

    /** The decoded content, or the error thrown. */
    public Decoded orThrow() {
        if (error != null) {
            throw error;
        }
        return decoded();
    }

    @Override
    public String toString() {
        String what = error == null ? decoded().toString() : error.code() + ": " + error.getMessage();
        return line == 0 ? what : line + ": " + what;
    }
}
