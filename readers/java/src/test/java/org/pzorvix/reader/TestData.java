package org.pzorvix.reader;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;

/** The shared case tables of tests/data, read as every reader's suite reads them. */
final class TestData {
    static final byte[] TABLE_KEY = HexFormat.of().parseHex("000102030405060708090a0b0c0d0e0f");
    static final String TABLE_KEY_ID = "C6A13B";

    private TestData() {}

    static Path dir() {
        String given = System.getProperty("pzorvix.data");
        return given != null ? Path.of(given) : Path.of("..", "..", "tests", "data");
    }

    /** A table row: its line number in the file and its fields. */
    record Row(int line, String[] fields) {
        String get(int i) {
            return fields[i];
        }
    }

    static List<String> lines(String name) {
        try {
            return Files.readAllLines(dir().resolve(name), StandardCharsets.UTF_8);
        } catch (IOException e) {
            throw new AssertionError("cannot read the table " + name, e);
        }
    }

    /** The rows after the header, which must be header. */
    static List<Row> rows(String name, String... header) {
        List<Row> rows = new ArrayList<>();
        boolean seenHeader = false;
        int n = 0;
        for (String text : lines(name)) {
            n++;
            if (text.startsWith("#") || text.isEmpty()) {
                continue;
            }
            String[] fields = text.split("\t", -1);
            if (!seenHeader) {
                if (!String.join("\t", fields).equals(String.join("\t", header))) {
                    throw new AssertionError(name + ": header " + text);
                }
                seenHeader = true;
                continue;
            }
            if (fields.length != header.length) {
                throw new AssertionError(name + ":" + n + ": " + fields.length + " fields");
            }
            rows.add(new Row(n, fields));
        }
        if (rows.isEmpty()) {
            throw new AssertionError(name + " has no rows");
        }
        return rows;
    }

    /** The tables' escapes: \t \n \r \f \v \\ and \xhh. */
    static byte[] unescape(String text) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        byte[] b = text.getBytes(StandardCharsets.UTF_8);
        for (int i = 0; i < b.length; i++) {
            if (b[i] != '\\') {
                out.write(b[i]);
                continue;
            }
            char c = (char) b[++i];
            switch (c) {
                case 't' -> out.write('\t');
                case 'n' -> out.write('\n');
                case 'r' -> out.write('\r');
                case 'f' -> out.write('\f');
                case 'v' -> out.write(0x0b);
                case '\\' -> out.write('\\');
                case 'x' -> {
                    out.write(Integer.parseInt(new String(b, i + 1, 2, StandardCharsets.US_ASCII), 16));
                    i += 2;
                }
                default -> throw new AssertionError("unknown escape \\" + c + " in " + text);
            }
        }
        return out.toByteArray();
    }

    static String hex(byte[] b) {
        return HexFormat.of().formatHex(b);
    }
}
