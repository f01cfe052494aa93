package org.pzorvix.reader;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.function.Predicate;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import org.junit.jupiter.api.Test;

/** Every row of the shared token, key ring and line tables, through every way in. */
class TablesTest {
    private static String outcome(Result r) {
        if (r.isOk()) {
            return "ok " + r.decoded().nonce() + " " + r.decoded().serialHex();
        }
        return "error " + r.code() + " " + r.error().reason();
    }

    private static Result caught(java.util.function.Supplier<Decoded> call) {
        try {
            return new Result(0, call.get(), null);
        } catch (PzOrvixException e) {
            return new Result(0, null, e);
        }
    }

    @Test
    void tokenTable() {
        List<TestData.Row> rows = TestData.rows("token_cases.tsv", "kind", "token", "expect", "code");
        try (Reader reader = Reader.of(TestData.TABLE_KEY);
                Reader uncached = Reader.builder().key(TestData.TABLE_KEY).cacheSize(0).build()) {
            List<String> strings = new ArrayList<>();
            List<byte[]> bytes = new ArrayList<>();
            for (TestData.Row row : rows) {
                byte[] token = TestData.unescape(row.get(1));
                bytes.add(token);
                strings.add(new String(token, StandardCharsets.UTF_8));
            }
            List<Result> many = reader.decodeMany(strings);
            List<Result> manyBytes = reader.decodeManyBytes(bytes);
            for (int i = 0; i < rows.size(); i++) {
                TestData.Row row = rows.get(i);
                String want = row.get(0).equals("ok") ? "ok " + row.get(2) : "error " + row.get(3) + " " + row.get(2);
                byte[] token = bytes.get(i);
                String string = strings.get(i);
                Map<String, Result> got = new java.util.LinkedHashMap<>();
                got.put("decode(byte[])", caught(() -> reader.decode(token)));
                got.put("decode(byte[]) uncached", caught(() -> uncached.decode(token)));
                got.put("decodeManyBytes", manyBytes.get(i));
                // A string is read as its UTF-8 bytes: the rows that are UTF-8 go in as strings too.
                if (java.util.Arrays.equals(string.getBytes(StandardCharsets.UTF_8), token)) {
                    got.put("decodeMany", many.get(i));
                    got.put("decode(String)", caught(() -> reader.decode(string)));
                    got.put("tryDecode", reader.tryDecode(string));
                }
                for (Map.Entry<String, Result> e : got.entrySet()) {
                    assertEquals(want, outcome(e.getValue()), "line " + row.line() + ": " + e.getKey());
                }
                // As a line the same, but that a token over the line limit is a line too long.
                String asLine = want.replace("error ERR_TOKEN_LENGTH is longer than",
                        "error ERR_TOKEN_LINE_TOO_LONG is longer than");
                Result line = reader.decodeLines(new ByteArrayInputStream(withLf(token))).findFirst().orElseThrow();
                assertEquals(asLine, outcome(line), "line " + row.line() + ": decodeLines");
                assertEquals(1, line.line());
                Result r = manyBytes.get(i);
                if (r.isOk()) {
                    assertEquals(TestData.TABLE_KEY_ID, r.decoded().keyId());
                    assertEquals(r.decoded(), reader.decode(token));
                    assertTrue(reader.verify(string, r.decoded().serial()), "line " + row.line());
                } else {
                    PzOrvixException e = assertThrows(PzOrvixException.class, () -> reader.decode(token));
                    assertEquals("token " + row.get(2), e.getMessage(), "line " + row.line());
                    assertTrue(e.getStackTrace().length > 0, "a thrown error has its stack trace");
                }
            }
        }
    }

    private static byte[] withLf(byte[] token) {
        byte[] line = java.util.Arrays.copyOf(token, token.length + 1);
        line[token.length] = '\n';
        return line;
    }

    /** A token far longer than any line is refused by its length alone, before any copy. */
    @Test
    void hugeTokenRefusedByLength() {
        try (Reader reader = Reader.of(TestData.TABLE_KEY)) {
            byte[] huge = new byte[100 << 20];
            java.util.Arrays.fill(huge, (byte) 0xff);
            String longString = "\u00e9".repeat(Reader.MAX_LINE + 1);
            String justOver = "A".repeat(600) + "\u00e9".repeat(300); // 900 chars, 1,200 bytes
            for (Result r : List.of(caught(() -> reader.decode(huge)), caught(() -> reader.decode(longString)),
                    caught(() -> reader.decode(justOver)), reader.decodeManyBytes(List.of(huge)).get(0),
                    reader.decodeMany(List.of(longString)).get(0))) {
                assertEquals("error ERR_TOKEN_LENGTH is longer than 1024 bytes; a token is 64", outcome(r));
            }
        }
    }

    private static Map<String, byte[]> ringKeys() {
        Map<String, byte[]> keys = new HashMap<>();
        Pattern p = Pattern.compile("^# (K[0-9]+): ([0-9a-f]{32})$");
        for (String line : TestData.lines("key_ring_cases.tsv")) {
            Matcher m = p.matcher(line);
            if (m.matches()) {
                keys.put(m.group(1), java.util.HexFormat.of().parseHex(m.group(2)));
            }
        }
        return keys;
    }

    /** The table's form check: - none, text, text:RE over the text, hex:RE over the hex form. */
    private static Reader.Builder withExpect(Reader.Builder b, String expect) {
        if (expect.equals("-")) {
            return b;
        }
        if (expect.equals("text")) {
            return b.expectText();
        }
        if (expect.startsWith("text:")) {
            Pattern re = Pattern.compile(expect.substring(5));
            return b.expect(field -> new Decoded(0, field, "").text().map(t -> re.matcher(t).matches()).orElse(false));
        }
        if (expect.startsWith("hex:")) {
            Pattern re = Pattern.compile(expect.substring(4));
            Predicate<byte[]> check = field -> re.matcher(TestData.hex(field)).matches();
            return b.expect(check);
        }
        throw new AssertionError("unknown form check " + expect);
    }

    @Test
    void keyRingTable() {
        Map<String, byte[]> keys = ringKeys();
        for (TestData.Row row : TestData.rows("key_ring_cases.tsv", "ring", "token", "expect", "outcome", "code")) {
            Reader.Builder b = Reader.builder();
            for (String name : row.get(0).split(",")) {
                b.key(keys.get(name));
            }
            try (Reader reader = withExpect(b, row.get(2)).build()) {
                String want = row.get(3).equals("error") ? "error " + row.get(4) : row.get(3) + " " + row.get(4);
                List<Result> many = reader.decodeMany(List.of(row.get(1), row.get(1)));
                for (Result r : List.of(caught(() -> reader.decode(row.get(1))), many.get(0), many.get(1),
                        reader.decodeLines(new ByteArrayInputStream(row.get(1).getBytes(StandardCharsets.US_ASCII)))
                                .findFirst().orElseThrow())) {
                    String got = r.isOk()
                            ? "ok " + r.decoded().keyId() + " " + r.decoded().nonce() + " " + r.decoded().serialHex() + " -"
                            : "error " + r.code();
                    assertEquals(want, got, "line " + row.line());
                    if (r.code() == ErrorCode.ERR_TOKEN_KEY) {
                        assertEquals("no key gives a serial of the expected form", r.error().reason());
                    }
                }
            }
        }
    }

    /** {T}, {U} and {A*N} as the table's comments define them. */
    private static byte[] lineInput(String text, Map<String, String> names) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        Matcher m = Pattern.compile("\\{(A\\*([0-9]+)|[A-Z])\\}").matcher(text);
        int at = 0;
        while (m.find()) {
            out.writeBytes(TestData.unescape(text.substring(at, m.start())));
            if (m.group(2) != null) {
                out.writeBytes("A".repeat(Integer.parseInt(m.group(2))).getBytes(StandardCharsets.US_ASCII));
            } else {
                out.writeBytes(names.get(m.group(1)).getBytes(StandardCharsets.US_ASCII));
            }
            at = m.end();
        }
        out.writeBytes(TestData.unescape(text.substring(at)));
        return out.toByteArray();
    }

    private static String records(java.util.stream.Stream<Result> results) {
        String got = results.map(r -> r.isOk()
                ? r.line() + ":" + r.decoded().nonce() + ":" + r.decoded().text().orElse("?")
                : r.line() + ":" + r.code()).collect(Collectors.joining(" "));
        return got.isEmpty() ? "-" : got;
    }

    /** An input that gives a few bytes at a time, so lines straddle reads. */
    private static InputStream trickle(byte[] data, int step) {
        return new ByteArrayInputStream(data) {
            @Override
            public synchronized int read(byte[] b, int off, int len) {
                return super.read(b, off, Math.min(len, step));
            }
        };
    }

    @Test
    void lineTable() {
        Map<String, String> names = new HashMap<>();
        String comments = TestData.lines("line_cases.tsv").stream().filter(l -> l.startsWith("# "))
                .map(l -> l.substring(2)).collect(Collectors.joining(" "));
        Matcher m = Pattern.compile("\\{([TU])\\} is ([A-Za-z0-9+/]{64})").matcher(comments);
        while (m.find()) {
            names.put(m.group(1), m.group(2));
        }
        assertEquals(2, names.size(), "the table names {T} and {U}");
        try (Reader reader = Reader.of(TestData.TABLE_KEY)) {
            for (TestData.Row row : TestData.rows("line_cases.tsv", "input", "records")) {
                byte[] input = lineInput(row.get(0), names);
                assertEquals(row.get(1), records(reader.decodeLines(new ByteArrayInputStream(input))),
                        "line " + row.line());
                for (int step : new int[] {1, 7, 1025}) {
                    assertEquals(row.get(1), records(reader.decodeLines(trickle(input, step))),
                            "line " + row.line() + ", read " + step + " bytes at a time");
                }
            }
        }
    }

    @Test
    void linesOfAClosedReader() {
        Reader reader = Reader.of(TestData.TABLE_KEY);
        var lines = reader.decodeLines(new ByteArrayInputStream("a\nb\n".getBytes(StandardCharsets.US_ASCII))).iterator();
        assertEquals(ErrorCode.ERR_TOKEN_LENGTH, lines.next().code());
        reader.close();
        PzOrvixException e = assertThrows(PzOrvixException.class, lines::next);
        assertEquals(ErrorCode.ERR_READER_CLOSED, e.code());
    }

    @Test
    void textLinesFollowReadLine() {
        String t = "0WebqtjPoOmFpKrq2k80L7XWqebtw8Ktqq0GfXP0poszOAAAAAAAAAAAAAAAAAAA";
        try (Reader reader = Reader.of(TestData.TABLE_KEY)) {
            // readLine ends a line at a lone CR too; a long line is gathered, then refused.
            String input = t + "\r" + t + "\r\n\n" + "A".repeat(2000) + "\n" + t;
            assertEquals("1:38:SN-0001 2:38:SN-0001 3:ERR_TOKEN_EMPTY 4:ERR_TOKEN_LINE_TOO_LONG 5:38:SN-0001",
                    records(reader.decodeLines(new java.io.BufferedReader(new java.io.StringReader(input)))));
        } catch (RuntimeException e) {
            fail(e);
        }
    }
}
