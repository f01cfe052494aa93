package org.pzorvix.bench;

import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.security.GeneralSecurityException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Base64;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.CyclicBarrier;
import java.util.function.ToLongFunction;
import javax.crypto.Cipher;
import javax.crypto.spec.SecretKeySpec;
import org.pzorvix.reader.Decoded;
import org.pzorvix.reader.Reader;
import org.pzorvix.reader.Result;

/**
 * The Java reader's speed beside the loop a Java developer would write (java.util.Base64, one
 * Cipher per nonce in a HashMap, doFinal), over tokens spread across the whole nonce range in
 * shuffled order. Each figure is the median of rounds taken in turn with its baseline, after a
 * warm-up. Prints what it compared and exits 1 when a target is missed; --smoke runs a few
 * iterations of each and gives no verdict.
 *
 * <pre>java -cp pzorvix-reader-bench.jar:pzorvix-reader.jar org.pzorvix.bench.ReaderBench [--smoke]</pre>
 */
public final class ReaderBench {
    private static final byte[] KEY = hex("000102030405060708090a0b0c0d0e0f");
    private static final int NONCES = Reader.NONCES;

    private static byte[] hex(String s) {
        return java.util.HexFormat.of().parseHex(s);
    }

    private static Cipher cipher(int mode, byte[] key) throws GeneralSecurityException {
        Cipher c = Cipher.getInstance("AES/ECB/NoPadding");
        c.init(mode, new SecretKeySpec(key, "AES"));
        return c;
    }

    /** perNonce tokens of every nonce, shuffled, each of a text serial. */
    static List<String> tokens(int perNonce, long seed) throws GeneralSecurityException {
        Cipher master = cipher(Cipher.ENCRYPT_MODE, KEY);
        List<String> tokens = new ArrayList<>(perNonce * NONCES);
        for (int n = 0; n < NONCES; n++) {
            byte[] block = Arrays.copyOf(Integer.toString(n).getBytes(StandardCharsets.US_ASCII), 16);
            Cipher derived = cipher(Cipher.ENCRYPT_MODE, master.doFinal(block));
            for (int i = 0; i < perNonce; i++) {
                byte[] body = Arrays.copyOf(derived.doFinal(Arrays.copyOf(
                        ("SN-" + n + "-" + i).getBytes(StandardCharsets.US_ASCII), 32)), 48);
                System.arraycopy(block, 0, body, 32, 16);
                tokens.add(Base64.getEncoder().encodeToString(body));
            }
        }
        Collections.shuffle(tokens, new Random(seed));
        return tokens;
    }

    /** The loop a Java developer would write from the token's description. */
    static final class Baseline {
        private final Cipher master;
        private final Map<Integer, Cipher> ciphers = new HashMap<>();

        Baseline(byte[] key) throws GeneralSecurityException {
            master = cipher(Cipher.ENCRYPT_MODE, key);
        }

        String decode(String token) throws GeneralSecurityException {
            byte[] body = Base64.getDecoder().decode(token);
            int nonce = Integer.parseInt(new String(body, 32, 16, StandardCharsets.US_ASCII).trim());
            Cipher c = ciphers.get(nonce);
            if (c == null) {
                c = cipher(Cipher.DECRYPT_MODE, master.doFinal(body, 32, 16));
                ciphers.put(nonce, c);
            }
            byte[] serial = c.doFinal(body, 0, 32);
            int end = 0;
            while (end < 32 && serial[end] != 0) {
                end++;
            }
            return new String(serial, 0, end, StandardCharsets.US_ASCII);
        }
    }

    static volatile long sink;

    interface Run {
        long run() throws Exception;
    }

    /** Tokens per second of one run of run over count tokens. */
    static double rate(int count, Run run) throws Exception {
        long start = System.nanoTime();
        sink += run.run();
        return count / ((System.nanoTime() - start) / 1e9);
    }

    static double median(double[] values) {
        double[] v = values.clone();
        Arrays.sort(v);
        return v.length % 2 == 1 ? v[v.length / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
    }

    static long decodeAll(Reader reader, List<String> tokens, int offset) {
        long s = 0;
        int n = tokens.size();
        for (int j = 0; j < n; j++) {
            Decoded d = reader.decode(tokens.get((j + offset) % n));
            s += d.nonce();
        }
        return s;
    }

    static long usedAfterGc() throws InterruptedException {
        Runtime rt = Runtime.getRuntime();
        long used = Long.MAX_VALUE;
        for (int i = 0; i < 5; i++) {
            System.gc();
            Thread.sleep(50);
            used = Math.min(used, rt.totalMemory() - rt.freeMemory());
        }
        return used;
    }

    static long allocated() {
        return ((com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean()).getCurrentThreadAllocatedBytes();
    }

    public static void main(String[] args) throws Exception {
        boolean smoke = Arrays.asList(args).contains("--smoke");
        int rounds = smoke ? 1 : 7;
        int perNonce = smoke ? 1 : 8; // 262,144 tokens
        int batchPerNonce = smoke ? 1 : 31; // about 1M tokens
        int threads = 4;
        int cores = Runtime.getRuntime().availableProcessors();
        List<String> tokens = tokens(perNonce, 1);
        List<String> batch = smoke ? tokens : tokens(batchPerNonce, 2);
        System.out.printf("Java %s, %d CPUs; %,d tokens over all %,d nonces, shuffled; median of %d rounds%n",
                System.getProperty("java.version"), cores, tokens.size(), NONCES, rounds);

        // Cold: a new reader, every nonce a miss.
        double cold;
        List<String> onePerNonce = perNonce == 1 ? tokens : tokens(1, 3);
        try (Reader fresh = Reader.of(KEY)) {
            cold = rate(onePerNonce.size(), () -> decodeAll(fresh, onePerNonce, 0));
        }

        Reader reader = Reader.of(KEY);
        Baseline baseline = new Baseline(KEY);
        ToLongFunction<List<String>> baselineAll = list -> {
            long s = 0;
            try {
                for (String t : list) {
                    s += baseline.decode(t).length();
                }
            } catch (GeneralSecurityException e) {
                throw new IllegalStateException(e);
            }
            return s;
        };
        // Warm-up: both caches full, the JIT done with both loops.
        for (int i = 0; i < (smoke ? 1 : 5); i++) {
            decodeAll(reader, tokens, 0);
            baselineAll.applyAsLong(tokens);
            reader.decodeMany(batch.subList(0, Math.min(batch.size(), 200_000)));
        }
        double[] dec = new double[rounds];
        double[] base = new double[rounds];
        double[] many = new double[rounds];
        // In turn, each first in every other round: the one that runs second finds the ciphers
        // the first brought into the CPU's caches.
        for (int r = 0; r < rounds; r++) {
            if (r % 2 == 0) {
                dec[r] = rate(tokens.size(), () -> decodeAll(reader, tokens, 0));
                base[r] = rate(tokens.size(), () -> baselineAll.applyAsLong(tokens));
            } else {
                base[r] = rate(tokens.size(), () -> baselineAll.applyAsLong(tokens));
                dec[r] = rate(tokens.size(), () -> decodeAll(reader, tokens, 0));
            }
        }
        for (int r = 0; r < rounds; r++) {
            many[r] = rate(batch.size(), () -> {
                List<Result> results = reader.decodeMany(batch);
                return results.get(results.size() - 1).decoded().nonce();
            });
        }

        // Threads: one reader shared by 4, against one thread, rounds taken in turn (the
        // one-thread round after a 4-thread one, each with the caches the other left).
        double[] one = new double[rounds];
        double[] shared = new double[rounds];
        for (int r = 0; r < rounds; r++) {
            one[r] = rate(tokens.size(), () -> decodeAll(reader, tokens, 0));
            CyclicBarrier start = new CyclicBarrier(threads + 1);
            CyclicBarrier end = new CyclicBarrier(threads + 1);
            List<Thread> pool = new ArrayList<>();
            for (int w = 0; w < threads; w++) {
                int offset = w * (tokens.size() / threads);
                Thread t = new Thread(() -> {
                    try {
                        start.await();
                        sink += decodeAll(reader, tokens, offset);
                        end.await();
                    } catch (Exception e) {
                        throw new IllegalStateException(e);
                    }
                });
                t.start();
                pool.add(t);
            }
            start.await();
            long t0 = System.nanoTime();
            end.await();
            shared[r] = (double) threads * tokens.size() / ((System.nanoTime() - t0) / 1e9);
            for (Thread t : pool) {
                t.join();
            }
        }

        // Allocation per decoded token, on this thread.
        long a0 = allocated();
        sink += decodeAll(reader, tokens, 0);
        double perToken = (double) (allocated() - a0) / tokens.size();
        long m0 = allocated();
        reader.decodeMany(batch);
        double perBatchToken = (double) (allocated() - m0) / batch.size();

        // The memory of a full cache: a reader that has read every nonce, against none.
        reader.close();
        long before = usedAfterGc();
        Reader full = Reader.of(KEY);
        decodeAll(full, onePerNonce, 0);
        long fullBytes = usedAfterGc() - before;
        if (full.cached() != onePerNonce.size()) {
            throw new IllegalStateException("the cache holds " + full.cached());
        }
        full.close();

        double d = median(dec);
        double b = median(base);
        double m = median(many);
        double o = median(one);
        double s = median(shared);
        double scaleTarget = 0.75 * Math.min(threads, cores) * o;
        System.out.printf("baseline loop (HashMap of Ciphers, doFinal), warm: %,12.0f tokens/s%n", b);
        System.out.printf("Reader.decode, cold (a new reader):           %,12.0f tokens/s%n", cold);
        System.out.printf("Reader.decode, warm:                          %,12.0f tokens/s  %.2fx the baseline%n", d, d / b);
        System.out.printf("Reader.decodeMany, %,d tokens, warm:     %,12.0f tokens/s%n", batch.size(), m);
        System.out.printf("%d threads, one Reader:                        %,12.0f tokens/s  %.2fx one thread (%,.0f)%n",
                threads, s, s / o, o);
        System.out.printf("full cache (%,d ciphers): %.1f MiB, %.0f bytes a cipher%n",
                onePerNonce.size(), fullBytes / 1048576.0, (double) fullBytes / onePerNonce.size());
        System.out.printf("allocated per token: decode %.0f bytes, decodeMany %.0f bytes%n", perToken, perBatchToken);
        if (smoke) {
            System.out.println("smoke run: no verdict");
            return;
        }
        boolean ok = true;
        ok &= verdict("decode >= 1,000,000 tokens/s", d >= 1_000_000);
        ok &= verdict("decode >= 1.3x the baseline", d >= 1.3 * b);
        ok &= verdict("decodeMany >= 3,000,000 tokens/s", m >= 3_000_000);
        ok &= verdict(String.format("%d threads >= 0.75 x min(%d, %d CPUs) x one thread = %,.0f", threads, threads,
                cores, scaleTarget), s >= scaleTarget);
        if (!ok) {
            System.out.println("target missed");
            System.exit(1);
        }
    }

    static boolean verdict(String what, boolean met) {
        System.out.println((met ? "met:    " : "MISSED: ") + what);
        return met;
    }
}
