package org.pzorvix.example;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Map;
import java.util.TreeMap;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.pzorvix.reader.Reader;
import org.pzorvix.reader.Result;

/**
 * A log file's tokens, one a line, decoded by a parallel stream that shares one reader: the count
 * of each serial, and of each error code.
 *
 * <pre>java -cp pzorvix-reader.jar:. org.pzorvix.example.LogPipeline master.key tokens.log</pre>
 */
public final class LogPipeline {
    private LogPipeline() {}

    /** The count of each serial's text (or hex) and of each error code, by name. */
    public static Map<String, Long> count(Path keyFile, Path log) throws IOException {
        // ISO-8859-1 maps each byte to one char, so no line fails to decode, and every byte
        // outside the alphabet is refused by the token rules.
        try (Reader reader = Reader.fromKeyFile(keyFile);
                Stream<String> lines = Files.lines(log, StandardCharsets.ISO_8859_1)) {
            return lines.parallel()
                    .map(reader::tryDecode)
                    .collect(Collectors.groupingByConcurrent(LogPipeline::name, Collectors.counting()));
        }
    }

    private static String name(Result result) {
        if (!result.isOk()) {
            return result.code().name();
        }
        return result.decoded().text().orElseGet(result.decoded()::serialHex);
    }

    public static void main(String[] args) throws IOException {
        if (args.length != 2) {
            System.err.println("usage: LogPipeline KEY_FILE LOG");
            System.exit(2);
        }
        new TreeMap<>(count(Path.of(args[0]), Path.of(args[1])))
                .forEach((name, n) -> System.out.println(n + "\t" + name));
    }
}
