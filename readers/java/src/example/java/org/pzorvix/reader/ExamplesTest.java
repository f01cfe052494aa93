package org.pzorvix.reader;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.pzorvix.example.LogPipeline;
import org.pzorvix.example.TokenService;

/** The examples the docs show, run against tokens made here (built with the suite by CMake). */
class ExamplesTest {
    @TempDir
    Path temp;

    private Path keyFile(String name, byte[] key) throws java.io.IOException {
        Path path = temp.resolve(name);
        Files.createFile(path, PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------")));
        return Files.writeString(path, TestData.hex(key) + "\n");
    }

    @Test
    void logPipeline() throws Exception {
        List<String> lines = new ArrayList<>();
        for (int i = 0; i < 10000; i++) {
            lines.add(ModuleTokensTest.token(TestData.TABLE_KEY, i % Reader.NONCES * 3 % Reader.NONCES,
                    ("SN-" + i % 7).getBytes(StandardCharsets.US_ASCII)) + (i % 2 == 0 ? "\r" : ""));
        }
        lines.add("");
        lines.add("not a token");
        Path log = Files.write(temp.resolve("tokens.log"), lines);
        Map<String, Long> counts = LogPipeline.count(keyFile("master.key", TestData.TABLE_KEY), log);
        assertEquals(1429L, counts.get("SN-0"));
        assertEquals(1428L, counts.get("SN-6"));
        assertEquals(1L, counts.get("ERR_TOKEN_EMPTY"));
        assertEquals(1L, counts.get("ERR_TOKEN_LENGTH"));
        assertEquals(9, counts.size());
    }

    @Test
    void serviceWithARotation() throws Exception {
        byte[] newKey = ReaderTest.K2;
        try (TokenService service = new TokenService(keyFile("new.key", newKey).toString(),
                keyFile("old.key", TestData.TABLE_KEY).toString())) {
            assertEquals(Optional.of("SN-NEW"), service.serialOf(ModuleTokensTest.token(newKey, 7, "SN-NEW".getBytes())));
            assertEquals(Optional.of("SN-0001"), service.serialOf(ReaderTest.T));
            assertEquals(Optional.empty(), service.serialOf("x"));
            assertEquals(Optional.empty(), service.serialOf(ModuleTokensTest.token(new byte[16], 7, "SN-X".getBytes())));
        }
    }
}
