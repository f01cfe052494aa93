// The frame of a Java fragment of the pages: the fragment's imports go on
// top, the rest is the body of a method that is given a token, a key file
// and a log to read.
@IMPORTS@
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Map;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.pzorvix.reader.Decoded;
import org.pzorvix.reader.Reader;

final class Snippet {
    private Snippet() {}

    static void snippet(String token, Path keyFile, Path log) throws Exception {
@BLOCK@
    }

    public static void main(String[] args) throws Exception {
        snippet(args[0], Path.of(args[1]), Path.of(args[2]));
    }
}
