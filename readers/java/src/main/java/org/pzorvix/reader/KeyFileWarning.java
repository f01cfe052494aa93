package org.pzorvix.reader;

/**
 * A key file that group or others may read or write. The key is still read; the warning is given
 * whenever the file's mode makes one, even when the file's content is then refused.
 */
public final class KeyFileWarning {
    private final String message;

    KeyFileWarning(String message) {
        this.message = message;
    }

    /** The file and what is wrong with its mode, never its content. */
    public String message() {
        return message;
    }

    @Override
    public String toString() {
        return message;
    }
}
