package org.pzorvix.reader;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Base64;
import java.util.HashSet;
import java.util.HexFormat;
import java.util.List;
import java.util.Random;
import java.util.Set;
import javax.crypto.Cipher;
import javax.crypto.spec.SecretKeySpec;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.Test;

/** Tokens the build's module makes at the real clock, read back; and tokens made here. */
class ModuleTokensTest {
    static byte[] aes(byte[] key, byte[] data) {
        try {
            Cipher c = Cipher.getInstance("AES/ECB/NoPadding");
            c.init(Cipher.ENCRYPT_MODE, new SecretKeySpec(key, "AES"));
            return c.doFinal(data);
        } catch (java.security.GeneralSecurityException e) {
            throw new AssertionError(e);
        }
    }

    /** A token of the serial under key and nonce, made from the token's definition. */
    static String token(byte[] key, int nonce, byte[] serial) {
        byte[] block = Arrays.copyOf(Integer.toString(nonce).getBytes(StandardCharsets.US_ASCII), 16);
        byte[] body = Arrays.copyOf(aes(aes(key, block), Arrays.copyOf(serial, 32)), 48);
        System.arraycopy(block, 0, body, 32, 16);
        return Base64.getEncoder().encodeToString(body);
    }

    /** count tokens of text serials "SN-i" over nonces spread across the whole range. */
    static List<String> tokensOverNonces(byte[] key, int count, long seed) {
        Random random = new Random(seed);
        List<String> tokens = new ArrayList<>();
        for (int i = 0; i < count; i++) {
            tokens.add(token(key, random.nextInt(Reader.NONCES), ("SN-" + i).getBytes(StandardCharsets.US_ASCII)));
        }
        return tokens;
    }

    @Test
    void moduleTokens() throws IOException, InterruptedException {
        String tool = System.getenv("PZORVIX_TOOL");
        String module = System.getenv("PZORVIX_MODULE");
        String keyFile = System.getenv("PZORVIX_KEY_FILE");
        Assumptions.assumeTrue(tool != null && module != null && keyFile != null,
                "PZORVIX_TOOL, PZORVIX_MODULE and PZORVIX_KEY_FILE are not set: give a build's pzorvix tool, "
                        + "module and key file (ctest sets them) to read back the module's own tokens");
        Random random = new Random();
        List<String> serials = new ArrayList<>(List.of(HexFormat.of().formatHex("SN-0001".getBytes()), "00"));
        for (int i = 0; i < 100; i++) {
            byte[] b = new byte[1 + i % 32];
            random.nextBytes(b);
            serials.add(HexFormat.of().formatHex(b));
        }
        List<String> command = new ArrayList<>(List.of(tool, "encode", "--hex", "--library", module, "--"));
        command.addAll(serials);
        long before = System.currentTimeMillis() / 1000;
        Process p = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.US_ASCII);
        assertEquals(0, p.waitFor(), "pzorvix encode");
        long after = System.currentTimeMillis() / 1000;
        // The module reads the C library's time(), a coarse clock that may run a tick behind
        // Java's just after a second begins: the second before counts too.
        Set<Integer> nonces = new HashSet<>();
        for (long s = before - 1; s <= after; s++) {
            int state = (int) s * 214013 + 2531011;
            nonces.add(state >>> 16 & 0x7fff);
        }
        List<String> tokens = List.of(out.trim().split("\\s+"));
        assertEquals(serials.size(), tokens.size());
        try (Reader reader = Reader.fromKeyFile(keyFile)) {
            List<Result> many = reader.decodeMany(tokens);
            for (int i = 0; i < tokens.size(); i++) {
                byte[] field = Arrays.copyOf(HexFormat.of().parseHex(serials.get(i)), 32);
                Decoded d = reader.decode(tokens.get(i));
                assertEquals(HexFormat.of().formatHex(field), d.serialHex(), "token " + i);
                assertTrue(nonces.contains(d.nonce()), "token " + i + ": nonce " + d.nonce());
                assertEquals(d, many.get(i).decoded(), "token " + i);
            }
            assertTrue(reader.verify(tokens.get(0), "SN-0001"));
        }
    }

    /** Tokens made here from the definition, over the whole nonce range, single and batch. */
    @Test
    void tokensMadeHere() {
        List<String> tokens = tokensOverNonces(TestData.TABLE_KEY, 20000, 3);
        try (Reader reader = Reader.of(TestData.TABLE_KEY)) {
            List<Result> many = reader.decodeMany(tokens);
            for (int i = 0; i < tokens.size(); i++) {
                assertEquals("SN-" + i, reader.decode(tokens.get(i)).text().orElseThrow());
                assertEquals("SN-" + i, many.get(i).decoded().text().orElseThrow());
            }
        }
    }
}
