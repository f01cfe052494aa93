package org.pzorvix.reader;

import java.io.IOException;
import java.io.InputStream;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.NotDirectoryException;
import java.nio.file.Path;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFilePermission;
import java.util.Arrays;
import java.util.Set;
import java.util.function.Consumer;

/**
 * The key-file rules: exactly 32 hex digits (either case) with only spaces, tabs, CR and LF
 * around them, at most 4096 bytes, in a regular file or a link to one.
 */
final class KeyFiles {
    static final int MAX_SIZE = 4096;

    private KeyFiles() {}

    private static PzOrvixException fail(ErrorCode code, String what, String reason) {
        return PzOrvixException.of(code, what + ": " + reason);
    }

    /**
     * The 16-byte key in the file at path. A warning about the file's mode goes to warn first,
     * whether or not the content is then refused.
     */
    static byte[] load(String path, Consumer<KeyFileWarning> warn) {
        String what = "key file '" + path + "'";
        if (path.indexOf('\0') >= 0) {
            throw fail(ErrorCode.ERR_KEY_FILE_MISSING, what, "no such file");
        }
        Path file;
        try {
            file = Path.of(path);
        } catch (InvalidPathException e) {
            throw fail(ErrorCode.ERR_KEY_FILE_MISSING, what, "no such file");
        }
        byte[] data = read(file, what, warn);
        try {
            return parse(data, what);
        } finally {
            Arrays.fill(data, (byte) 0);
        }
    }

    /**
     * At most MAX_SIZE + 1 bytes of the file. The JDK opens no file without blocking, so the file
     * type is checked before the open: the link is resolved, its target's type read without
     * following links, and that target opened. A FIFO put in its place between the check and the
     * open would block the open.
     */
    private static byte[] read(Path path, String what, Consumer<KeyFileWarning> warn) {
        Path real;
        BasicFileAttributes attributes;
        try {
            real = path.toRealPath();
            attributes = Files.readAttributes(real, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
        } catch (NoSuchFileException | NotDirectoryException e) {
            throw fail(ErrorCode.ERR_KEY_FILE_MISSING, what, "no such file");
        } catch (IOException e) {
            if (e instanceof FileSystemException f && "Not a directory".equals(f.getReason())) {
                throw fail(ErrorCode.ERR_KEY_FILE_MISSING, what, "no such file");
            }
            throw fail(ErrorCode.ERR_KEY_FILE_UNREADABLE, what, "cannot be read: " + reasonOf(e));
        }
        if (attributes.isDirectory()) {
            throw fail(ErrorCode.ERR_KEY_FILE_NOT_REGULAR, what, "is a directory, not a key file");
        }
        if (!attributes.isRegularFile()) {
            throw fail(ErrorCode.ERR_KEY_FILE_NOT_REGULAR, what, "is not a regular file");
        }
        PosixFileAttributeView posix =
                Files.getFileAttributeView(real, PosixFileAttributeView.class, LinkOption.NOFOLLOW_LINKS);
        if (posix != null) {
            try {
                int mode = modeOf(posix.readAttributes().permissions());
                if ((mode & 0077) != 0) {
                    warn.accept(new KeyFileWarning(String.format(
                            "%s: group or others have access to it (mode %04o); "
                                    + "a key file should be the owner's alone (chmod 600)", what, mode)));
                }
            } catch (IOException e) {
                throw fail(ErrorCode.ERR_KEY_FILE_UNREADABLE, what, "cannot be read: " + reasonOf(e));
            }
        }
        byte[] data = new byte[MAX_SIZE + 1];
        int size = 0;
        try (InputStream in = Files.newInputStream(real)) {
            int n;
            while (size < data.length && (n = in.read(data, size, data.length - size)) > 0) {
                size += n;
            }
        } catch (IOException e) {
            Arrays.fill(data, (byte) 0);
            throw fail(ErrorCode.ERR_KEY_FILE_UNREADABLE, what, "cannot be read: " + reasonOf(e));
        }
        byte[] content = Arrays.copyOf(data, size);
        Arrays.fill(data, (byte) 0);
        return content;
    }

    private static String reasonOf(IOException e) {
        if (e instanceof AccessDeniedException) {
            return "permission denied";
        }
        if (e instanceof FileSystemException f && f.getReason() != null) {
            return f.getReason().toLowerCase(java.util.Locale.ROOT);
        }
        return e.getClass().getSimpleName();
    }

    private static int modeOf(Set<PosixFilePermission> permissions) {
        int mode = 0;
        for (PosixFilePermission p : permissions) {
            mode |= 0400 >> p.ordinal(); // OWNER_READ, OWNER_WRITE, ..., OTHERS_EXECUTE
        }
        return mode;
    }

    private static boolean isSpace(byte b) {
        return b == ' ' || b == '\t' || b == '\r' || b == '\n';
    }

    private static int hexValue(byte b) {
        if (b >= '0' && b <= '9') {
            return b - '0';
        }
        if (b >= 'a' && b <= 'f') {
            return b - 'a' + 10;
        }
        if (b >= 'A' && b <= 'F') {
            return b - 'A' + 10;
        }
        return -1;
    }

    static byte[] parse(byte[] data, String what) {
        if (data.length > MAX_SIZE) {
            throw fail(ErrorCode.ERR_KEY_FILE_TOO_LARGE, what,
                    "is too large for a key file of 32 hexadecimal digits");
        }
        int begin = 0;
        int end = data.length;
        while (begin < end && isSpace(data[begin])) {
            begin++;
        }
        while (end > begin && isSpace(data[end - 1])) {
            end--;
        }
        if (begin == end) {
            throw fail(ErrorCode.ERR_KEY_FILE_EMPTY, what, "is empty; it must hold 32 hexadecimal digits");
        }
        for (int i = begin; i < end; i++) {
            if (hexValue(data[i]) < 0) {
                throw fail(ErrorCode.ERR_KEY_FILE_CHARACTER, what,
                        "holds characters that are not hexadecimal digits; "
                                + "it must hold exactly 32 hexadecimal digits and white space around them");
            }
        }
        if (end - begin != 32) {
            throw fail(ErrorCode.ERR_KEY_FILE_DIGITS, what,
                    "holds " + (end - begin) + " hexadecimal digits; it must hold exactly 32");
        }
        byte[] key = new byte[16];
        for (int i = 0; i < 16; i++) {
            key[i] = (byte) (hexValue(data[begin + 2 * i]) << 4 | hexValue(data[begin + 2 * i + 1]));
        }
        return key;
    }
}
