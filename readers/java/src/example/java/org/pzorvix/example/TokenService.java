package org.pzorvix.example;

import java.io.Closeable;
import java.util.Optional;
import org.pzorvix.reader.Decoded;
import org.pzorvix.reader.ErrorCode;
import org.pzorvix.reader.PzOrvixException;
import org.pzorvix.reader.Reader;

/**
 * A service's token look-up: one reader for the process, made at start from a ring of key files
 * (newest first, a rotation in progress), shared by every request thread, closed at shutdown.
 */
public final class TokenService implements Closeable {
    private final Reader reader;

    public TokenService(String newKeyFile, String oldKeyFile) {
        reader = Reader.builder().keyFile(newKeyFile).keyFile(oldKeyFile).build();
    }

    /** The serial a request's token carries, or empty for a token no key reads. */
    public Optional<String> serialOf(String token) {
        try {
            Decoded decoded = reader.decode(token);
            return decoded.text(); // decoded.keyId() names the key it was read with
        } catch (PzOrvixException e) {
            if (e.code() == ErrorCode.ERR_READER_CLOSED) {
                throw e; // shutting down
            }
            return Optional.empty(); // e.code(), e.reason(): what is wrong with the token
        }
    }

    @Override
    public void close() {
        reader.close();
    }
}
