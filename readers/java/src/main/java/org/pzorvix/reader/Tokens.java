package org.pzorvix.reader;

import java.nio.charset.StandardCharsets;

/** The token's text rules: length, Base64 alphabet, nonce block. */
final class Tokens {
    static final int TOKEN_LENGTH = 64;
    static final int BODY = 48;
    static final int SERIAL = 32;
    static final int BLOCK = 16;
    static final int MAX_NONCE = 32767;
    static final int NONCES = MAX_NONCE + 1;
    static final int MAX_LINE = 1024;

    static final String TOO_LONG = "is longer than " + MAX_LINE + " bytes; a token is 64";

    private static final String ALPHABET =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

    /** A byte's sextet, or -1 outside the alphabet. */
    private static final byte[] SEXTETS = new byte[256];

    static {
        java.util.Arrays.fill(SEXTETS, (byte) -1);
        for (int i = 0; i < ALPHABET.length(); i++) {
            SEXTETS[ALPHABET.charAt(i)] = (byte) i;
        }
    }

    private Tokens() {}

    /**
     * A string token's bytes: its UTF-8 encoding. One over MAX_LINE chars is too long whatever it
     * holds and is not encoded (null).
     */
    static byte[] bytesOf(String token) {
        if (token.length() > MAX_LINE) {
            return null;
        }
        return token.getBytes(StandardCharsets.UTF_8);
    }

    /**
     * Decodes the token in t[off, off+len) into body[bodyOff, bodyOff+48) and gives its nonce, or -1
     * when the token is malformed (see {@link #failure} for why). The length is judged first, so an
     * input of any size costs no more than a short one.
     */
    static int parse(byte[] t, int off, int len, byte[] body, int bodyOff) {
        if (len > MAX_LINE) {
            return -1;
        }
        int begin = off;
        int end = off + len;
        while (begin < end && (t[begin] == ' ' || t[begin] == '\t')) {
            begin++;
        }
        while (end > begin && (t[end - 1] == ' ' || t[end - 1] == '\t')) {
            end--;
        }
        if (end - begin != TOKEN_LENGTH) {
            return -1;
        }
        for (int i = begin, o = bodyOff; i < end; i += 4, o += 3) {
            int a = SEXTETS[t[i] & 0xff];
            int b = SEXTETS[t[i + 1] & 0xff];
            int c = SEXTETS[t[i + 2] & 0xff];
            int d = SEXTETS[t[i + 3] & 0xff];
            if ((a | b | c | d) < 0) {
                return -1;
            }
            int v = a << 18 | b << 12 | c << 6 | d;
            body[o] = (byte) (v >> 16);
            body[o + 1] = (byte) (v >> 8);
            body[o + 2] = (byte) v;
        }
        return nonce(body, bodyOff + SERIAL);
    }

    /**
     * {@link #parse} of a string token without encoding it: -1 for anything but a well-formed
     * token, whose reason {@link #failure} gives from the string's UTF-8 bytes. A well-formed token
     * is ASCII, whose chars are its UTF-8 bytes.
     */
    static int parse(String t, byte[] body, int bodyOff) {
        int end = t.length();
        if (end > MAX_LINE) {
            return -1;
        }
        int begin = 0;
        while (begin < end && (t.charAt(begin) == ' ' || t.charAt(begin) == '\t')) {
            begin++;
        }
        while (end > begin && (t.charAt(end - 1) == ' ' || t.charAt(end - 1) == '\t')) {
            end--;
        }
        if (end - begin != TOKEN_LENGTH) {
            return -1;
        }
        for (int i = begin, o = bodyOff; i < end; i += 4, o += 3) {
            int a = sextet(t.charAt(i));
            int b = sextet(t.charAt(i + 1));
            int c = sextet(t.charAt(i + 2));
            int d = sextet(t.charAt(i + 3));
            if ((a | b | c | d) < 0) {
                return -1;
            }
            int v = a << 18 | b << 12 | c << 6 | d;
            body[o] = (byte) (v >> 16);
            body[o + 1] = (byte) (v >> 8);
            body[o + 2] = (byte) v;
        }
        return nonce(body, bodyOff + SERIAL);
    }

    private static int sextet(char c) {
        return c < 256 ? SEXTETS[c] : -1;
    }

    /** Why the string token, which {@link #parse(String, byte[], int)} refused, is malformed. */
    static PzOrvixException failure(String t, boolean trace) {
        byte[] bytes = bytesOf(t);
        return bytes == null ? tooLong(ErrorCode.ERR_TOKEN_LENGTH, trace) : failure(bytes, 0, bytes.length, trace);
    }

    /** The nonce of a well-formed nonce block at b[at, at+16), or -1. */
    private static int nonce(byte[] b, int at) {
        int digits = 0;
        int value = 0;
        while (digits < BLOCK && b[at + digits] >= '0' && b[at + digits] <= '9') {
            value = value * 10 + (b[at + digits] - '0');
            digits++;
            if (digits > 5) {
                return -1;
            }
        }
        for (int i = digits; i < BLOCK; i++) {
            if (b[at + i] != 0) {
                return -1;
            }
        }
        if (digits == 0 || digits > 1 && b[at] == '0' || value > MAX_NONCE) {
            return -1;
        }
        return value;
    }

    static PzOrvixException tooLong(ErrorCode code, boolean trace) {
        return PzOrvixException.token(code, TOO_LONG, trace);
    }

    /** Why t[off, off+len), which {@link #parse} refused, is malformed. */
    static PzOrvixException failure(byte[] t, int off, int len, boolean trace) {
        if (len > MAX_LINE) {
            return tooLong(ErrorCode.ERR_TOKEN_LENGTH, trace);
        }
        int begin = off;
        int end = off + len;
        while (begin < end && (t[begin] == ' ' || t[begin] == '\t')) {
            begin++;
        }
        while (end > begin && (t[end - 1] == ' ' || t[end - 1] == '\t')) {
            end--;
        }
        if (begin == end) {
            return PzOrvixException.token(ErrorCode.ERR_TOKEN_EMPTY, "is empty", trace);
        }
        int n = end - begin;
        if (n != TOKEN_LENGTH) {
            return PzOrvixException.token(ErrorCode.ERR_TOKEN_LENGTH,
                    "is " + n + (n == 1 ? " byte" : " bytes") + "; a token is 64", trace);
        }
        for (int i = begin; i < end; i++) {
            if (SEXTETS[t[i] & 0xff] < 0) {
                int at = i - begin + 1;
                if (t[i] == '=') {
                    return PzOrvixException.token(ErrorCode.ERR_TOKEN_PADDING,
                            "holds '=' at byte " + at + "; tokens are never padded", trace);
                }
                return PzOrvixException.token(ErrorCode.ERR_TOKEN_ALPHABET,
                        "holds " + shown(t[i]) + " at byte " + at
                                + ", outside the standard Base64 alphabet", trace);
            }
        }
        byte[] body = new byte[BODY];
        parse(t, begin, n, body, 0);
        return PzOrvixException.token(ErrorCode.ERR_TOKEN_NONCE,
                "malformed nonce block (body bytes 33-48): " + nonceReason(body, SERIAL), trace);
    }

    private static String nonceReason(byte[] b, int at) {
        int digits = 0;
        while (digits < BLOCK && b[at + digits] >= '0' && b[at + digits] <= '9') {
            digits++;
        }
        for (int i = digits; i < BLOCK; i++) {
            if (b[at + i] != 0) {
                return "byte " + (SERIAL + i + 1) + " is " + shown(b[at + i])
                        + "; it must hold 1 to 5 decimal digits followed by zero bytes";
            }
        }
        if (digits == 0) {
            return "it holds no decimal digit";
        }
        if (digits > 5) {
            return digits + " digits; at most 5";
        }
        if (digits > 1 && b[at] == '0') {
            return "the number has a leading zero";
        }
        int value = 0;
        for (int i = 0; i < digits; i++) {
            value = value * 10 + (b[at + i] - '0');
        }
        return "nonce " + value + " is above " + MAX_NONCE;
    }

    private static String shown(byte b) {
        int v = b & 0xff;
        if (v >= 0x20 && v <= 0x7e) {
            return "'" + (char) v + "'";
        }
        return String.format("0x%02x", v);
    }

    /**
     * Whether the 32 bytes at f[at] are text: printable ASCII (0x20 to 0x7e) up to the first zero
     * byte, then only zero bytes. An all-zero field is the empty text.
     */
    static boolean isText(byte[] f, int at) {
        int i = at;
        int end = at + SERIAL;
        while (i < end && f[i] != 0) {
            int v = f[i];
            if (v < 0x20 || v > 0x7e) {
                return false;
            }
            i++;
        }
        int rest = 0;
        for (; i < end; i++) {
            rest |= f[i];
        }
        return rest == 0;
    }

    /** The length of the text of a field that {@link #isText} passes. */
    static int textLength(byte[] f, int at) {
        int i = 0;
        while (i < SERIAL && f[at + i] != 0) {
            i++;
        }
        return i;
    }
}
