package org.pzorvix.reader;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.Optional;

/** What a token carries: its nonce, all 32 bytes of its serial field, the key it was read with. */
public final class Decoded {
    private final int nonce;
    private final byte[] buffer; // the serial field is buffer[at, at+32): a batch's share one buffer
    private final int at;
    private final String keyId;

    Decoded(int nonce, byte[] serial, String keyId) {
        this(nonce, serial, 0, keyId);
    }

    Decoded(int nonce, byte[] buffer, int at, String keyId) {
        this.nonce = nonce;
        this.buffer = buffer;
        this.at = at;
        this.keyId = keyId;
    }

    /** The nonce the token's key was derived from, 0 to 32767. */
    public int nonce() {
        return nonce;
    }

    /** All 32 bytes of the decrypted serial field, zero fill included (a copy). */
    public byte[] serial() {
        return Arrays.copyOfRange(buffer, at, at + Tokens.SERIAL);
    }

    /** The serial field as 64 lowercase hex digits. */
    public String serialHex() {
        return HexFormat.of().formatHex(buffer, at, at + Tokens.SERIAL);
    }

    /**
     * The serial up to its first zero byte when every byte before it is printable ASCII and every
     * byte after it is zero; empty otherwise. An all-zero field is the empty text.
     */
    public Optional<String> text() {
        if (!Tokens.isText(buffer, at)) {
            return Optional.empty();
        }
        return Optional.of(new String(buffer, at, Tokens.textLength(buffer, at), StandardCharsets.US_ASCII));
    }

    /**
     * The key check value of the master key the token was read with: six uppercase hex digits,
     * as {@code pzorvix key-id} prints.
     */
    public String keyId() {
        return keyId;
    }

    /** Whether the serial field equals {@code field} (32 bytes), in constant time. */
    boolean carries(byte[] field) {
        return java.security.MessageDigest.isEqual(serial(), field);
    }

    @Override
    public boolean equals(Object other) {
        return other instanceof Decoded d && d.nonce == nonce && d.keyId.equals(keyId)
                && Arrays.equals(d.buffer, d.at, d.at + Tokens.SERIAL, buffer, at, at + Tokens.SERIAL);
    }

    @Override
    public int hashCode() {
        int h = 31 * nonce + keyId.hashCode();
        for (int i = at; i < at + Tokens.SERIAL; i++) {
            h = 31 * h + buffer[i];
        }
        return h;
    }

    @Override
    public String toString() {
        return "Decoded[nonce=" + nonce + ", serial=" + text().map(t -> '"' + t + '"').orElseGet(this::serialHex)
                + ", keyId=" + keyId + "]";
    }
}
