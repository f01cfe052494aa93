package org.pzorvix.reader;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.NotSerializableException;
import java.io.ObjectOutputStream;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import org.junit.jupiter.api.Test;

/** The reader's settings, close, serialization and threads. */
class ReaderTest {
    static final String T = "0WebqtjPoOmFpKrq2k80L7XWqebtw8Ktqq0GfXP0poszOAAAAAAAAAAAAAAAAAAA";
    static final byte[] K2 = HexFormat.of().parseHex("2b7e151628aed2a6abf7158809cf4f3c");

    /** A closed reader refuses every call with its code, well-formed token or not, and holds nothing. */
    @Test
    void closeDropsEverythingAndRefuses() {
        Reader reader = Reader.of(TestData.TABLE_KEY);
        assertEquals("SN-0001", reader.decode(T).text().orElseThrow());
        assertEquals(1, reader.cached());
        reader.close();
        reader.close();
        assertTrue(reader.isClosed());
        assertEquals(0, reader.cached());
        List<org.junit.jupiter.api.function.Executable> calls = List.of(() -> reader.decode(T),
                () -> reader.decode("x"), () -> reader.decode(T.getBytes()), () -> reader.tryDecode(T),
                () -> reader.tryDecode("A".repeat(5000)), () -> reader.verify(T, "SN-0001"), reader::keyId,
                reader::keyIds, () -> reader.decodeMany(List.of(T)), () -> reader.decodeManyBytes(List.of()),
                () -> reader.decodeLines(new ByteArrayInputStream(new byte[0])));
        for (var call : calls) {
            PzOrvixException e = assertThrows(PzOrvixException.class, call);
            assertEquals(ErrorCode.ERR_READER_CLOSED, e.code());
            assertEquals("the reader is closed", e.getMessage());
        }
        assertEquals("Reader[closed]", reader.toString());
    }

    @Test
    void refusesSerialization() {
        try (Reader reader = Reader.of(TestData.TABLE_KEY)) {
            NotSerializableException e = assertThrows(NotSerializableException.class,
                    () -> new ObjectOutputStream(new ByteArrayOutputStream()).writeObject(reader));
            assertTrue(e.getMessage().contains("holds a master key"), e.getMessage());
            assertFalse(reader.toString().contains("0001020304"), reader.toString());
            assertEquals("Reader[keys=C6A13B, cacheSize=32768]", reader.toString());
        }
    }

    @Test
    void keysAndSettings() {
        PzOrvixException e = assertThrows(PzOrvixException.class, () -> Reader.of(new byte[15]));
        assertEquals(ErrorCode.ERR_KEY_SIZE, e.code());
        assertEquals("the master key is 15 bytes; it must be 16", e.getMessage());
        assertThrows(IllegalArgumentException.class, () -> Reader.builder().build());
        assertThrows(IllegalArgumentException.class,
                () -> Reader.builder().key(K2).key(TestData.TABLE_KEY).expect(null).build());
        assertThrows(IllegalArgumentException.class, () -> Reader.builder().cacheSize(-1));
        byte[] key = TestData.TABLE_KEY.clone();
        try (Reader reader = Reader.ofKeys(List.of(K2, key))) {
            key[0] = 9; // the reader took its own copy
            assertEquals(List.of("7DF76B", "C6A13B"), reader.keyIds());
            assertEquals("7DF76B", reader.keyId());
            assertEquals("C6A13B", reader.decode(T).keyId());
            assertEquals(2 * Reader.NONCES, Reader.builder().key(K2).key(K2).cacheSize(1 << 20).build().cacheSize());
        }
        try (Reader reader = Reader.builder().key(TestData.TABLE_KEY).expect(null).build()) {
            assertEquals("C6A13B", reader.decode(T).keyId());
        }
    }

    @Test
    void verifyAndSerials() {
        try (Reader reader = Reader.of(TestData.TABLE_KEY)) {
            assertTrue(reader.verify(T, "SN-0001"));
            assertFalse(reader.verify(T, "SN-0002"));
            assertFalse(reader.verify(T, "SN-0001\0\1"));
            assertTrue(reader.verify(T, new byte[] {'S', 'N', '-', '0', '0', '0', '1', 0, 0}));
            PzOrvixException e = assertThrows(PzOrvixException.class, () -> reader.verify(T, ""));
            assertEquals(ErrorCode.ERR_SERIAL_EMPTY, e.code());
            e = assertThrows(PzOrvixException.class, () -> reader.verify(T, new byte[33]));
            assertEquals(ErrorCode.ERR_SERIAL_TOO_LONG, e.code());
            assertEquals("serial number is 33 bytes; at most 32 fit", e.getMessage());
            e = assertThrows(PzOrvixException.class, () -> reader.verify("x", "SN-0001"));
            assertEquals(ErrorCode.ERR_TOKEN_LENGTH, e.code());
        }
    }

    /** A bounded cache keeps at most its bound, for all the keys together, and still reads right. */
    @Test
    void cacheBound() {
        List<String> tokens = ModuleTokensTest.tokensOverNonces(TestData.TABLE_KEY, 3000, 7);
        try (Reader reader = Reader.builder().key(K2).key(TestData.TABLE_KEY).cacheSize(100).build();
                Reader none = Reader.builder().key(TestData.TABLE_KEY).cacheSize(0).build()) {
            for (int round = 0; round < 2; round++) {
                for (String t : tokens) {
                    assertEquals(none.decode(t), reader.decode(t));
                }
                List<Result> many = reader.decodeMany(tokens);
                for (int i = 0; i < tokens.size(); i++) {
                    assertEquals(none.decode(tokens.get(i)), many.get(i).decoded());
                }
                assertEquals(100, reader.cached());
            }
            assertEquals(0, none.cached());
        }
    }

    /** A batch whose nonces hold tokens under each key of a ring, and under none, mixed. */
    @Test
    void ringBatchOfMixedKeys() {
        byte[] k3 = HexFormat.of().parseHex("3c4fcf098815f7aba6d2ae2816157e2b");
        List<String> tokens = new ArrayList<>();
        List<String> want = new ArrayList<>();
        byte[][] keys = {TestData.TABLE_KEY, K2, k3};
        for (int i = 0; i < 600; i++) {
            byte[] key = keys[i * 7 % 3];
            tokens.add(ModuleTokensTest.token(key, i % 5, ("SN-" + i).getBytes()));
            want.add(key == k3 ? "ERR_TOKEN_KEY" : "SN-" + i + " " + (key == K2 ? "7DF76B" : "C6A13B"));
        }
        try (Reader reader = Reader.builder().key(K2).key(TestData.TABLE_KEY).build()) {
            List<Result> many = reader.decodeMany(tokens);
            for (int i = 0; i < tokens.size(); i++) {
                Result r = many.get(i);
                String got = r.isOk() ? r.decoded().text().orElseThrow() + " " + r.decoded().keyId() : r.code().name();
                assertEquals(want.get(i), got, "token " + i);
                assertEquals(r.isOk() ? r.decoded() : null, reader.tryDecode(tokens.get(i)).decoded());
            }
        }
    }

    /** Many threads on one reader (and its close): every result is its own token's. */
    @Test
    void threadsShareAReader() throws Exception {
        int threads = 8;
        List<String> tokens = ModuleTokensTest.tokensOverNonces(TestData.TABLE_KEY, 4000, 11);
        try (Reader reference = Reader.builder().key(TestData.TABLE_KEY).cacheSize(0).build()) {
            List<Decoded> want = new ArrayList<>();
            for (String t : tokens) {
                want.add(reference.decode(t));
            }
            for (int cache : new int[] {Reader.NONCES, 500}) {
                try (Reader shared = Reader.builder().key(K2).key(TestData.TABLE_KEY).cacheSize(cache).build()) {
                    ExecutorService pool = Executors.newFixedThreadPool(threads);
                    try {
                        List<Future<Integer>> done = new ArrayList<>();
                        for (int w = 0; w < threads; w++) {
                            int offset = w * 331;
                            boolean batch = w % 2 == 1;
                            done.add(pool.submit(() -> {
                                int bad = 0;
                                for (int round = 0; round < 5; round++) {
                                    List<Result> many = batch ? shared.decodeMany(tokens) : null;
                                    for (int j = 0; j < tokens.size(); j++) {
                                        int i = (j + offset) % tokens.size();
                                        Decoded d = batch ? many.get(i).decoded() : shared.decode(tokens.get(i));
                                        if (!want.get(i).equals(d)) {
                                            bad++;
                                        }
                                    }
                                }
                                return bad;
                            }));
                        }
                        for (Future<Integer> f : done) {
                            assertEquals(0, f.get());
                        }
                    } finally {
                        pool.shutdown();
                    }
                }
            }
        }
    }
}
