package org.pzorvix.reader;

/**
 * Every error of a reader: a token that cannot be read, a serial no token can carry, a key or a
 * key file that cannot be used, a closed reader. {@link #code()} names the rule; for a token,
 * {@link #reason()} is what is wrong in the {@code pzorvix} tool's words and the message is
 * {@code "token " + reason}. No message shows key material.
 */
public final class PzOrvixException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    private final ErrorCode code;
    private final String reason;

    PzOrvixException(ErrorCode code, String reason, String message, boolean trace) {
        super(message, null, false, trace);
        this.code = code;
        this.reason = reason;
    }

    static PzOrvixException token(ErrorCode code, String reason, boolean trace) {
        return new PzOrvixException(code, reason, "token " + reason, trace);
    }

    static PzOrvixException of(ErrorCode code, String message) {
        return new PzOrvixException(code, message, message, true);
    }

    static PzOrvixException closed() {
        return of(ErrorCode.ERR_READER_CLOSED, "the reader is closed");
    }

    /** The code of the rule the input broke. */
    public ErrorCode code() {
        return code;
    }

    /**
     * What is wrong: for a token the tool's reason (the message without its leading
     * {@code "token "}), otherwise the message.
     */
    public String reason() {
        return reason;
    }
}
