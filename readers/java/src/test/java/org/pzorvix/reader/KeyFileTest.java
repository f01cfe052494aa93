package org.pzorvix.reader;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Every row of the shared key-file table, through loadKeyFile and the builder. */
class KeyFileTest {
    @TempDir
    Path temp;

    private static String modeText(int mode) {
        StringBuilder s = new StringBuilder();
        for (int shift = 6; shift >= 0; shift -= 3) {
            int bits = mode >> shift & 7;
            s.append((bits & 4) != 0 ? 'r' : '-').append((bits & 2) != 0 ? 'w' : '-').append((bits & 1) != 0 ? 'x' : '-');
        }
        return s.toString();
    }

    private Path make(String kind, int mode, byte[] content, Path dir) throws IOException, InterruptedException {
        Path path = dir.resolve("master.key");
        switch (kind) {
            case "file" -> Files.write(path, content);
            case "symlink" -> {
                Path target = Files.write(dir.resolve("target.key"), content);
                Files.setPosixFilePermissions(target, PosixFilePermissions.fromString(modeText(mode)));
                return Files.createSymbolicLink(path, target);
            }
            case "missing" -> {
                return path;
            }
            case "directory" -> Files.createDirectory(path);
            case "fifo" -> {
                Process p = new ProcessBuilder("mkfifo", path.toString()).inheritIO().start();
                assertEquals(0, p.waitFor(), "mkfifo");
            }
            case "device" -> {
                return Path.of("/dev/null");
            }
            default -> throw new AssertionError("unknown kind " + kind);
        }
        Files.setPosixFilePermissions(path, PosixFilePermissions.fromString(modeText(mode)));
        return path;
    }

    @Test
    void keyFileTable() throws Exception {
        List<TestData.Row> rows = TestData.rows("key_file_cases.tsv",
                "name", "kind", "mode", "content", "size", "outcome", "code", "warns");
        for (TestData.Row row : rows) {
            String name = row.get(0);
            int mode = row.get(2).equals("-") ? 0600 : Integer.parseInt(row.get(2), 8);
            byte[] content = TestData.unescape(row.get(3));
            if (!row.get(4).equals("-")) {
                byte[] sized = new byte[Integer.parseInt(row.get(4))];
                java.util.Arrays.fill(sized, (byte) ' ');
                System.arraycopy(content, 0, sized, 0, content.length);
                content = sized;
            }
            Path dir = Files.createDirectory(temp.resolve("case" + row.line()));
            String path = make(row.get(1), mode, content, dir).toString();
            List<KeyFileWarning> loadWarnings = new ArrayList<>();
            List<KeyFileWarning> builderWarnings = new ArrayList<>();
            // A FIFO nobody writes must be refused at once, never waited on.
            Object outcome = assertTimeoutPreemptively(Duration.ofSeconds(20), () -> {
                try {
                    return Reader.loadKeyFile(path, loadWarnings::add);
                } catch (PzOrvixException e) {
                    return e;
                }
            }, name);
            if (row.get(5).equals("ok")) {
                assertArrayEquals(TestData.TABLE_KEY, (byte[]) outcome, name);
                try (Reader reader = Reader.builder().keyFile(path).onWarning(builderWarnings::add).build()) {
                    assertEquals(TestData.TABLE_KEY_ID, reader.keyId(), name);
                }
            } else {
                PzOrvixException e = (PzOrvixException) outcome;
                assertEquals(row.get(6), e.code().name(), name);
                assertTrue(e.getMessage().startsWith("key file '" + path + "': "), name + ": " + e.getMessage());
                PzOrvixException again = assertThrows(PzOrvixException.class,
                        () -> Reader.builder().keyFile(path).onWarning(builderWarnings::add).build(), name);
                assertEquals(e.getMessage(), again.getMessage(), name);
            }
            assertEquals(row.get(7).equals("yes") ? 1 : 0, loadWarnings.size(), name);
            assertEquals(loadWarnings.toString(), builderWarnings.toString(), name);
            for (KeyFileWarning w : loadWarnings) {
                assertTrue(w.message().startsWith("key file '" + path + "': group or others have access"), w.message());
            }
        }
    }

    /** A refused file's mode is warned about too; every file of a ring is read before the throw. */
    @Test
    void warningOfARefusedFileAndOfARing() throws IOException {
        Path bad = Files.writeString(temp.resolve("bad.key"), "not a key\n");
        Path good = Files.writeString(temp.resolve("good.key"), TestData.hex(TestData.TABLE_KEY));
        Files.setPosixFilePermissions(bad, PosixFilePermissions.fromString("rw-r--r--"));
        Files.setPosixFilePermissions(good, PosixFilePermissions.fromString("rw-rw----"));
        List<KeyFileWarning> warnings = new ArrayList<>();
        PzOrvixException e = assertThrows(PzOrvixException.class,
                () -> Reader.builder().keyFile(bad).keyFile(good).onWarning(warnings::add).build());
        assertEquals(ErrorCode.ERR_KEY_FILE_CHARACTER, e.code());
        assertEquals(2, warnings.size());
        assertTrue(warnings.get(0).message().contains("(mode 0644)"), warnings.get(0).message());
        assertTrue(warnings.get(1).message().contains("(mode 0660)"), warnings.get(1).message());
        assertTrue(!e.getMessage().contains("not a key"), "the message shows no content");
    }

    @Test
    void pathsNoFileCanHave() {
        for (String path : List.of("a\0b", temp.resolve("absent").resolve("x.key").toString(),
                temp.resolve("file").resolve("x.key").toString())) {
            if (path.contains("file")) {
                try {
                    Files.writeString(temp.resolve("file"), "x");
                } catch (IOException e) {
                    throw new AssertionError(e);
                }
            }
            PzOrvixException e = assertThrows(PzOrvixException.class, () -> Reader.loadKeyFile(path, w -> {}));
            assertEquals(ErrorCode.ERR_KEY_FILE_MISSING, e.code(), path);
        }
    }
}
