package org.pzorvix.reader;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStream;
import java.io.InvalidObjectException;
import java.io.NotSerializableException;
import java.io.ObjectInputStream;
import java.io.ObjectOutputStream;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.security.GeneralSecurityException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.List;
import java.util.Objects;
import java.util.Spliterator;
import java.util.Spliterators;
import java.util.concurrent.atomic.AtomicReferenceArray;
import java.util.function.Consumer;
import java.util.function.Predicate;
import java.util.stream.Stream;
import java.util.stream.StreamSupport;
import javax.crypto.Cipher;
import javax.crypto.ShortBufferException;
import javax.crypto.spec.SecretKeySpec;

/**
 * Reads PzOrvix tokens with one master key or a ring of them, newest first.
 *
 * <p>A token is 64 bytes of standard Base64 (never '=') holding 48 bytes: the 32-byte serial field
 * encrypted with AES-128-ECB under a derived key, then the 16-byte nonce block in clear (1 to 5
 * decimal digits, then zero bytes). The derived key is AES-128 of the nonce block under the master
 * key. The master keys' ciphers are made once; the cipher of a key and nonce is made when a token
 * first needs it and kept, at most {@link #cacheSize()} of them for all the keys together (32,768
 * by default), the oldest dropped first.
 *
 * <p>A reader may be shared by any number of threads. A {@link Cipher} is not thread-safe, so each
 * cached cipher is confined by its own monitor: a thread holds it for the one call that decrypts a
 * token's 32 bytes (or a batch's fields of that nonce), and two threads wait for each other only
 * when they read tokens of the same key and nonce at once. Look-ups take no lock; adding a cipher
 * to the cache takes the reader's. The memory is one cache, not one per thread.
 *
 * <p>{@link #close()} drops every cipher and makes the reader refuse every call with
 * {@link ErrorCode#ERR_READER_CLOSED}. The reader keeps no copy of a master key of its own (a
 * key given is copied into the JDK's cipher and the copy wiped); the JDK gives no way to wipe a
 * cipher's key schedule, which the garbage collector reclaims.
 *
 * <p>A reader holds key material and refuses to be serialized: a job that runs on many machines
 * opens one reader per task from a key file every machine can read.
 */
public final class Reader implements AutoCloseable, java.io.Serializable {
    private static final long serialVersionUID = 1L;

    /** The longest line read as a token, its ending aside, and the longest token looked at. */
    public static final int MAX_LINE = Tokens.MAX_LINE;
    /** The number of nonce values, and the default cache size. */
    public static final int NONCES = Tokens.NONCES;
    /** The size of a master key, in bytes. */
    public static final int KEY_SIZE = 16;

    /**
     * The text form check: the serial field is printable ASCII up to its first zero byte, then
     * only zero bytes. A ring checks it unless given another. A random 32-byte field passes with a
     * probability of about 1.7e-14.
     */
    public static final Predicate<byte[]> TEXT = field -> field.length == 32 && Tokens.isText(field, 0);

    private static final String NO_KEY = "no key gives a serial of the expected form";
    private static final String TRANSFORMATION = "AES/ECB/NoPadding";

    /** What the reader reads with; null once closed. */
    private static final class State {
        final Cipher[] masters;
        final String[] ids;
        final AtomicReferenceArray<Cipher>[] slots; // by key, by nonce; null without a cache
        final Predicate<byte[]> expect; // null: no check
        final boolean text;

        State(Cipher[] masters, String[] ids, AtomicReferenceArray<Cipher>[] slots, Predicate<byte[]> expect) {
            this.masters = masters;
            this.ids = ids;
            this.slots = slots;
            this.expect = expect;
            this.text = expect == TEXT;
        }

        boolean passes(byte[] field, int at) {
            if (text) {
                return Tokens.isText(field, at);
            }
            return expect == null || expect.test(Arrays.copyOfRange(field, at, at + Tokens.SERIAL));
        }
    }

    private transient volatile State state;
    private final transient int cacheSize;
    private final transient boolean bounded;
    private final transient Object lock = new Object();
    private transient int cached;
    private transient int[] fifo; // the cached slots, key * NONCES + nonce, in a ring from head
    private transient int head;

    /** The settings of a reader; {@link Reader#builder()}. */
    public static final class Builder {
        private final List<byte[]> keys = new ArrayList<>();
        private final List<String> keyFiles = new ArrayList<>();
        private Predicate<byte[]> expect;
        private boolean expectSet;
        private int cacheSize = NONCES;
        private Consumer<KeyFileWarning> warn = w -> System.err.println("pzorvix: " + w.message());

        private Builder() {}

        /** Adds a 16-byte master key to the ring, after those already given (newest first). */
        public Builder key(byte[] key) {
            keys.add(Objects.requireNonNull(key, "key").clone());
            keyFiles.add(null);
            return this;
        }

        /** Adds the key of a key file to the ring, after those already given (newest first). */
        public Builder keyFile(String path) {
            keys.add(null);
            keyFiles.add(Objects.requireNonNull(path, "path"));
            return this;
        }

        /** {@link #keyFile(String)} of a path. */
        public Builder keyFile(java.nio.file.Path path) {
            return keyFile(path.toString());
        }

        /**
         * The form check a decrypted serial field (a copy, 32 bytes) must pass under a key for the
         * token to be read under that key; null checks nothing, which only a reader of one key may
         * do. Without it a reader of one key checks nothing and a ring checks {@link #TEXT}.
         */
        public Builder expect(Predicate<byte[]> check) {
            expect = check;
            expectSet = true;
            return this;
        }

        /** {@code expect(Reader.TEXT)}. */
        public Builder expectText() {
            return expect(TEXT);
        }

        /**
         * The most derived-key ciphers the reader keeps, for all its keys together: 0 keeps none;
         * the default is 32,768.
         */
        public Builder cacheSize(int size) {
            if (size < 0) {
                throw new IllegalArgumentException("a cache size is 0 or more, not " + size);
            }
            cacheSize = size;
            return this;
        }

        /**
         * Where a key file's permission warning goes (given even when the file is then refused);
         * by default a line on standard error.
         */
        public Builder onWarning(Consumer<KeyFileWarning> handler) {
            warn = Objects.requireNonNull(handler, "handler");
            return this;
        }

        /**
         * The reader. Every key file is read, and warned about, before the first error is thrown.
         *
         * @throws PzOrvixException a key that is not 16 bytes, a key file that cannot be used
         * @throws IllegalArgumentException no key, or a ring without a form check
         */
        public Reader build() {
            if (keys.isEmpty()) {
                throw new IllegalArgumentException("a reader needs at least one master key");
            }
            Predicate<byte[]> check = expectSet ? expect : keys.size() > 1 ? TEXT : null;
            if (check == null && keys.size() > 1) {
                throw new IllegalArgumentException("a ring of " + keys.size()
                        + " keys needs a form check: without one its first key would read every token");
            }
            byte[][] ring = new byte[keys.size()][];
            try {
                PzOrvixException first = null;
                for (int i = 0; i < ring.length; i++) {
                    try {
                        ring[i] = keys.get(i) != null ? keys.get(i).clone() : KeyFiles.load(keyFiles.get(i), warn);
                    } catch (PzOrvixException e) {
                        if (first == null) {
                            first = e;
                        }
                    }
                }
                if (first != null) {
                    throw first;
                }
                return new Reader(ring, check, cacheSize);
            } finally {
                for (byte[] key : ring) {
                    if (key != null) {
                        Arrays.fill(key, (byte) 0);
                    }
                }
            }
        }
    }

    /** A builder of a reader: its keys, its form check, its cache size. */
    public static Builder builder() {
        return new Builder();
    }

    /** A reader of the 16-byte master key, without a form check. */
    public static Reader of(byte[] key) {
        return builder().key(key).build();
    }

    /** A reader of a ring of 16-byte keys, newest first, with the text form check. */
    public static Reader ofKeys(List<byte[]> keys) {
        Builder b = builder();
        keys.forEach(b::key);
        return b.build();
    }

    /** A reader of the key in a key file; a permission warning goes to standard error. */
    public static Reader fromKeyFile(String path) {
        return builder().keyFile(path).build();
    }

    /** {@link #fromKeyFile(String)} of a path. */
    public static Reader fromKeyFile(java.nio.file.Path path) {
        return builder().keyFile(path).build();
    }

    /**
     * The key of a key file: exactly 32 hex digits (either case), spaces, tabs, CR and LF around
     * them, at most 4096 bytes, in a regular file or a link to one. A file that group or others
     * may use is read, and its warning handed to warn even when the content is then refused.
     */
    public static byte[] loadKeyFile(String path, Consumer<KeyFileWarning> warn) {
        return KeyFiles.load(path, warn);
    }

    @SuppressWarnings({"unchecked", "rawtypes"})
    private Reader(byte[][] keys, Predicate<byte[]> expect, int cacheSize) {
        Cipher[] masters = new Cipher[keys.length];
        String[] ids = new String[keys.length];
        AtomicReferenceArray<Cipher>[] slots = cacheSize > 0 ? new AtomicReferenceArray[keys.length] : null;
        for (int i = 0; i < keys.length; i++) {
            if (keys[i].length != KEY_SIZE) {
                throw PzOrvixException.of(ErrorCode.ERR_KEY_SIZE,
                        "the master key is " + keys[i].length + " bytes; it must be 16");
            }
            masters[i] = cipher(Cipher.ENCRYPT_MODE, keys[i]);
            byte[] check = new byte[16];
            try {
                masters[i].doFinal(check, 0, 16, check, 0);
            } catch (GeneralSecurityException e) {
                throw new IllegalStateException(e);
            }
            ids[i] = HexFormat.of().withUpperCase().formatHex(check, 0, 3);
            if (slots != null) {
                slots[i] = new AtomicReferenceArray<>(NONCES);
            }
        }
        int all = keys.length * NONCES;
        this.cacheSize = Math.min(cacheSize, all);
        this.bounded = this.cacheSize > 0 && this.cacheSize < all;
        this.fifo = bounded ? new int[this.cacheSize] : null;
        this.state = new State(masters, ids, slots, expect);
    }

    private static Cipher cipher(int mode, byte[] key) {
        try {
            Cipher c = Cipher.getInstance(TRANSFORMATION);
            c.init(mode, new SecretKeySpec(key, "AES"));
            return c;
        } catch (GeneralSecurityException e) {
            throw new IllegalStateException("the JDK has no " + TRANSFORMATION, e);
        }
    }

    private State open() {
        State st = state;
        if (st == null) {
            throw PzOrvixException.closed();
        }
        return st;
    }

    /** The most derived-key ciphers the reader keeps. */
    public int cacheSize() {
        return cacheSize;
    }

    /** The number of derived-key ciphers the reader holds now. */
    public int cached() {
        synchronized (lock) {
            return cached;
        }
    }

    /** Whether {@link #close()} was called. */
    public boolean isClosed() {
        return state == null;
    }

    /** Drops the master keys' ciphers and every cached cipher; later calls throw. */
    @Override
    public void close() {
        State st = state;
        state = null;
        synchronized (lock) {
            if (st != null) {
                Arrays.fill(st.masters, null);
                if (st.slots != null) {
                    for (AtomicReferenceArray<Cipher> s : st.slots) {
                        for (int n = 0; n < NONCES; n++) {
                            s.set(n, null);
                        }
                    }
                }
            }
            cached = 0;
            fifo = null;
            head = 0;
        }
    }

    /** The cipher of key k and the nonce whose block is at body[at]. */
    private Cipher cipherOf(State st, int k, int nonce, byte[] body, int at) {
        AtomicReferenceArray<Cipher> slots = st.slots == null ? null : st.slots[k];
        if (slots != null) {
            Cipher c = slots.get(nonce);
            if (c != null) {
                return c;
            }
        }
        byte[] derived = new byte[16];
        Cipher master = st.masters[k];
        Cipher c;
        try {
            synchronized (master) {
                master.doFinal(body, at, 16, derived, 0);
            }
            c = cipher(Cipher.DECRYPT_MODE, derived);
        } catch (GeneralSecurityException e) {
            throw new IllegalStateException(e);
        } finally {
            Arrays.fill(derived, (byte) 0);
        }
        if (slots == null) {
            return c;
        }
        synchronized (lock) {
            if (state != st) {
                return c; // closed meanwhile: nothing is kept
            }
            Cipher there = slots.get(nonce);
            if (there != null) {
                return there;
            }
            if (bounded) {
                if (cached == cacheSize) {
                    int old = fifo[head];
                    st.slots[old / NONCES].set(old % NONCES, null);
                    head = (head + 1) % cacheSize;
                    cached--;
                }
                fifo[(head + cached) % cacheSize] = k * NONCES + nonce;
            }
            slots.set(nonce, c);
            cached++;
        }
        return c;
    }

    private static void decrypt(Cipher c, byte[] in, int inOff, int len, byte[] out, int outOff) {
        try {
            synchronized (c) {
                c.update(in, inOff, len, out, outOff);
            }
        } catch (ShortBufferException e) {
            throw new IllegalStateException(e);
        }
    }

    /** A single token's work: its body, then its serial field, which its Decoded keeps. */
    private static final int WORK = Tokens.BODY + Tokens.SERIAL;

    /** The token whose body is at body[0, 48) under the ring, or the error (with a stack trace when trace). */
    private Object decodeBody(State st, byte[] body, int nonce, boolean trace) {
        // body is WORK bytes: the token's 48, then the serial field each key gives.
        for (int k = 0; k < st.masters.length; k++) {
            Cipher c = cipherOf(st, k, nonce, body, Tokens.SERIAL);
            decrypt(c, body, 0, Tokens.SERIAL, body, Tokens.BODY);
            if (st.passes(body, Tokens.BODY)) {
                return new Decoded(nonce, body, Tokens.BODY, st.ids[k]);
            }
        }
        return PzOrvixException.token(ErrorCode.ERR_TOKEN_KEY, NO_KEY, trace);
    }

    private Object decodeRange(byte[] t, int off, int len, boolean trace) {
        State st = open();
        byte[] body = new byte[WORK];
        int nonce = Tokens.parse(t, off, len, body, 0);
        if (nonce < 0) {
            return Tokens.failure(t, off, len, trace);
        }
        return decodeBody(st, body, nonce, trace);
    }

    private static Decoded orThrow(Object outcome) {
        if (outcome instanceof PzOrvixException e) {
            throw e;
        }
        return (Decoded) outcome;
    }

    private static Result resultOf(long line, Object outcome) {
        if (outcome instanceof PzOrvixException e) {
            return new Result(line, null, e);
        }
        return new Result(line, (Decoded) outcome, null);
    }

    private Object decodeString(String token, boolean trace) {
        State st = open();
        byte[] body = new byte[WORK];
        int nonce = Tokens.parse(token, body, 0);
        if (nonce < 0) {
            return Tokens.failure(token, trace);
        }
        return decodeBody(st, body, nonce, trace);
    }

    /**
     * Reads a token (its UTF-8 bytes). Spaces and tabs around it are ignored.
     *
     * @throws PzOrvixException a token that cannot be read (an {@code ERR_TOKEN_...} code), or
     *     {@code ERR_READER_CLOSED} after {@link #close()}, whatever the token
     */
    public Decoded decode(String token) {
        return orThrow(decodeString(Objects.requireNonNull(token, "token"), true));
    }

    /** {@link #decode(String)} of a token given as bytes. */
    public Decoded decode(byte[] token) {
        return orThrow(decodeRange(token, 0, token.length, true));
    }

    /**
     * Reads a token and gives its result, never throwing for the token: the form for a parallel
     * stream of tokens ({@code tokens.parallel().map(reader::tryDecode)}).
     *
     * @throws PzOrvixException {@code ERR_READER_CLOSED} after {@link #close()}
     */
    public Result tryDecode(String token) {
        return resultOf(0, decodeString(Objects.requireNonNull(token, "token"), false));
    }

    /** Whether the token carries the serial (its UTF-8 bytes), compared in constant time. */
    public boolean verify(String token, String serial) {
        return verify(token, serial.getBytes(StandardCharsets.UTF_8));
    }

    /**
     * Whether the token carries the serial, zero-filled to 32 bytes, compared in constant time.
     *
     * @throws PzOrvixException an empty serial or one over 32 bytes ({@code ERR_SERIAL_...}), a
     *     token that cannot be read, a closed reader
     */
    public boolean verify(String token, byte[] serial) {
        if (serial.length == 0) {
            throw PzOrvixException.of(ErrorCode.ERR_SERIAL_EMPTY,
                    "serial number is empty; give the all-zero field as 32 zero bytes");
        }
        if (serial.length > Tokens.SERIAL) {
            throw PzOrvixException.of(ErrorCode.ERR_SERIAL_TOO_LONG,
                    "serial number is " + serial.length + " bytes; at most 32 fit");
        }
        return decode(token).carries(Arrays.copyOf(serial, Tokens.SERIAL));
    }

    /**
     * The key check value of the reader's newest key: six uppercase hex digits, the first three
     * bytes of AES-128 of the all-zero block under the key.
     */
    public String keyId() {
        return open().ids[0];
    }

    /** The key check value of each of the reader's keys, newest first. */
    public List<String> keyIds() {
        return List.of(open().ids);
    }

    /**
     * Reads many tokens: for each, in order, its result. A malformed token is its error, never a
     * failure of the whole call. The tokens that share a nonce are decrypted together, in one
     * cipher call for all their fields under each key they need.
     *
     * @throws PzOrvixException {@code ERR_READER_CLOSED} after {@link #close()}
     */
    public List<Result> decodeMany(List<String> tokens) {
        State st = open();
        int n = tokens.size();
        byte[] bodies = new byte[n * Tokens.BODY];
        int[] nonces = new int[n];
        Result[] results = new Result[n];
        int i = 0;
        for (String token : tokens) {
            Objects.requireNonNull(token, "a token of the list is null");
            nonces[i] = Tokens.parse(token, bodies, i * Tokens.BODY);
            if (nonces[i] < 0) {
                results[i] = new Result(0, null, Tokens.failure(token, false));
            }
            i++;
        }
        return many(st, bodies, nonces, results);
    }

    /** {@link #decodeMany(List)} of an array. */
    public List<Result> decodeMany(String[] tokens) {
        return decodeMany(Arrays.asList(tokens));
    }

    /** {@link #decodeMany(List)} of tokens given as bytes. */
    public List<Result> decodeManyBytes(List<byte[]> tokens) {
        State st = open();
        int n = tokens.size();
        byte[] bodies = new byte[n * Tokens.BODY];
        int[] nonces = new int[n];
        Result[] results = new Result[n];
        int i = 0;
        for (byte[] token : tokens) {
            Objects.requireNonNull(token, "a token of the list is null");
            nonces[i] = Tokens.parse(token, 0, token.length, bodies, i * Tokens.BODY);
            if (nonces[i] < 0) {
                results[i] = new Result(0, null, Tokens.failure(token, 0, token.length, false));
            }
            i++;
        }
        return many(st, bodies, nonces, results);
    }

    /** The batch of the parsed bodies, whose malformed tokens (nonce -1) have their result already. */
    private List<Result> many(State st, byte[] bodies, int[] nonces, Result[] results) {
        int n = nonces.length;
        int[] start = new int[NONCES + 1];
        for (int i = 0; i < n; i++) {
            if (nonces[i] >= 0) {
                start[nonces[i] + 1]++;
            }
        }
        for (int v = 1; v <= NONCES; v++) {
            start[v] += start[v - 1];
        }
        int good = start[NONCES];
        int[] order = new int[good];
        int[] next = start.clone();
        for (int i = 0; i < n; i++) {
            if (nonces[i] >= 0) {
                order[next[nonces[i]]++] = i;
            }
        }
        // The fields in nonce order, so that a nonce's are one run for one cipher call.
        byte[] in = new byte[good * Tokens.SERIAL];
        byte[] out = new byte[good * Tokens.SERIAL];
        for (int j = 0; j < good; j++) {
            System.arraycopy(bodies, order[j] * Tokens.BODY, in, j * Tokens.SERIAL, Tokens.SERIAL);
        }
        for (int v = 0; v < NONCES; v++) {
            int from = start[v];
            int pending = start[v + 1] - from;
            for (int k = 0; k < st.masters.length && pending > 0; k++) {
                Cipher c = cipherOf(st, k, v, bodies, order[from] * Tokens.BODY + Tokens.SERIAL);
                // The first key's fields go to the nonce's run of out; a later key's to a buffer
                // of their own, as the results read under an earlier key hold views into out.
                byte[] dst = k == 0 ? out : new byte[pending * Tokens.SERIAL];
                int base = k == 0 ? from * Tokens.SERIAL : 0;
                decrypt(c, in, from * Tokens.SERIAL, pending * Tokens.SERIAL, dst, base);
                int left = 0;
                for (int j = 0; j < pending; j++) {
                    int at = base + j * Tokens.SERIAL;
                    int i = order[from + j];
                    if (st.passes(dst, at)) {
                        results[i] = new Result(v, dst, at, st.ids[k]);
                    } else {
                        // Kept for the next key, at the front of the nonce's run.
                        order[from + left] = i;
                        System.arraycopy(in, (from + j) * Tokens.SERIAL, in, (from + left) * Tokens.SERIAL,
                                Tokens.SERIAL);
                        left++;
                    }
                }
                pending = left;
            }
            for (int j = 0; j < pending; j++) {
                results[order[from + j]] = new Result(0, null,
                        PzOrvixException.token(ErrorCode.ERR_TOKEN_KEY, NO_KEY, false));
            }
        }
        return Arrays.asList(results);
    }

    /**
     * The tokens of an input, one a line, each line's result in order with its number. A line
     * ends at LF, one CR just before the LF belonging to the ending; a last line without LF is a
     * line. A line over {@link #MAX_LINE} bytes, its ending aside, is
     * {@code ERR_TOKEN_LINE_TOO_LONG} and is skipped as it is read, never gathered; any other is
     * read as one token, so a blank line is {@code ERR_TOKEN_EMPTY}. Reading goes on after a
     * line's error, in constant memory whatever the input. The stream is sequential and reads
     * the input as it is consumed; it does not close the input.
     *
     * <p>The stream throws {@link UncheckedIOException} when reading fails and
     * {@link PzOrvixException} ({@code ERR_READER_CLOSED}) once the reader is closed.
     */
    public Stream<Result> decodeLines(InputStream in) {
        Objects.requireNonNull(in, "in");
        open();
        return StreamSupport.stream(new ByteLines(in), false);
    }

    /**
     * The tokens of a text input, one a line: {@link BufferedReader#readLine()} splits the lines
     * (at LF, CR or CRLF, so a lone CR ends a line here) and gathers each whole before it is
     * judged; each line's characters are then read as the UTF-8 bytes of a token, a line over
     * {@link #MAX_LINE} characters being {@code ERR_TOKEN_LINE_TOO_LONG}. Line numbers count
     * readLine's lines. For the one byte rule of every reader, give the {@link InputStream}.
     */
    public Stream<Result> decodeLines(BufferedReader in) {
        Objects.requireNonNull(in, "in");
        open();
        return StreamSupport.stream(new Spliterators.AbstractSpliterator<Result>(Long.MAX_VALUE,
                Spliterator.ORDERED | Spliterator.NONNULL) {
            private long line;

            @Override
            public boolean tryAdvance(Consumer<? super Result> action) {
                String text;
                try {
                    text = in.readLine();
                } catch (IOException e) {
                    throw new UncheckedIOException(e);
                }
                if (text == null) {
                    return false;
                }
                line++;
                byte[] bytes = Tokens.bytesOf(text);
                if (bytes == null || bytes.length > MAX_LINE) {
                    open();
                    action.accept(new Result(line, null, Tokens.tooLong(ErrorCode.ERR_TOKEN_LINE_TOO_LONG, false)));
                } else {
                    action.accept(resultOf(line, decodeRange(bytes, 0, bytes.length, false)));
                }
                return true;
            }
        }, false);
    }

    /** The byte line rule over an InputStream, on a buffer well over a line and its ending. */
    private final class ByteLines extends Spliterators.AbstractSpliterator<Result> {
        private static final int BUFFER = 64 << 10;
        private final InputStream in;
        private final byte[] buf = new byte[BUFFER];
        private int pos;
        private int limit;
        private boolean eof;
        private long line;

        ByteLines(InputStream in) {
            super(Long.MAX_VALUE, Spliterator.ORDERED | Spliterator.NONNULL);
            this.in = in;
        }

        /** Reads more after what is left in the buffer; false at the end of input. */
        private boolean fill() {
            if (eof) {
                return false;
            }
            if (pos > 0) {
                System.arraycopy(buf, pos, buf, 0, limit - pos);
                limit -= pos;
                pos = 0;
            }
            try {
                int n = in.read(buf, limit, buf.length - limit);
                if (n < 0) {
                    eof = true;
                    return false;
                }
                limit += n;
                return true;
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            }
        }

        private int lf(int from) {
            for (int i = from; i < limit; i++) {
                if (buf[i] == '\n') {
                    return i;
                }
            }
            return -1;
        }

        @Override
        public boolean tryAdvance(Consumer<? super Result> action) {
            State st = open();
            int scanned = pos;
            while (true) {
                int at = lf(scanned);
                if (at >= 0) {
                    int end = at > pos && buf[at - 1] == '\r' ? at - 1 : at;
                    Result r = lineOf(st, pos, end - pos);
                    pos = at + 1;
                    action.accept(r);
                    return true;
                }
                if (limit - pos > MAX_LINE + 1) {
                    // Too long whatever follows: drop it up to its LF, or the end of input.
                    line++;
                    skipLine();
                    action.accept(new Result(line, null, Tokens.tooLong(ErrorCode.ERR_TOKEN_LINE_TOO_LONG, false)));
                    return true;
                }
                scanned = limit - pos;
                if (!fill()) {
                    if (limit == pos) {
                        return false;
                    }
                    Result r = lineOf(st, pos, limit - pos); // a last line without LF
                    pos = limit;
                    action.accept(r);
                    return true;
                }
                scanned = pos + scanned;
            }
        }

        private void skipLine() {
            while (true) {
                int at = lf(pos);
                if (at >= 0) {
                    pos = at + 1;
                    return;
                }
                pos = limit;
                if (!fill()) {
                    return;
                }
            }
        }

        private Result lineOf(State st, int from, int len) {
            line++;
            if (len > MAX_LINE) {
                return new Result(line, null, Tokens.tooLong(ErrorCode.ERR_TOKEN_LINE_TOO_LONG, false));
            }
            byte[] body = new byte[WORK];
            int nonce = Tokens.parse(buf, from, len, body, 0);
            if (nonce < 0) {
                return new Result(line, null, Tokens.failure(buf, from, len, false));
            }
            return resultOf(line, decodeBody(st, body, nonce, false));
        }
    }

    @Override
    public String toString() {
        State st = state;
        return st == null ? "Reader[closed]" : "Reader[keys=" + String.join(",", st.ids) + ", cacheSize=" + cacheSize + "]";
    }

    private void writeObject(ObjectOutputStream out) throws IOException {
        throw new NotSerializableException(
                "an org.pzorvix.reader.Reader holds a master key and is not serialized; open one in each task from a key file");
    }

    private void readObject(ObjectInputStream in) throws IOException {
        throw new InvalidObjectException("an org.pzorvix.reader.Reader is never serialized");
    }

    private void readObjectNoData() throws InvalidObjectException {
        throw new InvalidObjectException("an org.pzorvix.reader.Reader is never serialized");
    }
}
