/*
 * Converts between hex text and bytes, loads a 16-byte key from a key file under strict rules, and
 * searches a span of seconds for the one that gives a known nonce. Key loading runs in layers:
 * ReadKeyFileText opens the file and reads a bounded amount, ReadKeyFileChecked judges and decodes
 * that text, and LoadKeyFile reduces the outcome to a bool and prints the warning. A non-empty
 * `code` is what marks a refusal in all of them; a warning alone does not stop the key from being
 * used.
 */
#include "support.hpp"

#if defined(_WIN32)
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "token/token.hpp"

namespace testing_support {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsSpace(char c) {
    // The cast is needed because std::isspace is undefined for negative values, which a plain char
    // above 127 can have.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

bool ParseHex(std::string_view text, Bytes& out) {
    out.clear();
    // `high` holds the first digit of a pair and is -1 between pairs, so white space may even
    // split a pair: "4 1" gives 0x41. A digit still waiting at the end means an odd count. On
    // failure `out` keeps the pairs decoded so far.
    int high = -1;
    for (char c : text) {
        if (IsSpace(c)) continue;
        const int v = HexValue(c);
        if (v < 0) return false;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return high < 0;
}

std::string ToHex(const std::uint8_t* data, std::size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

namespace {

constexpr std::size_t kMaxKeyFileSize = 4096;

bool IsKeyFileSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

KeyFileResult Refused(const char* code, const std::string& path, const std::string& what) {
    return {code, "key file " + path + ": " + what, ""};
}

// Reads at most kMaxKeyFileSize + 1 bytes of the key file into `text`.
KeyFileResult ReadKeyFileText(const std::string& path, std::string& text) {
    KeyFileResult result;
#if defined(_WIN32)
    struct _stat64 info {};
    // The kind of file is checked before it is opened. This branch looks at no permission bits, so
    // it never sets a warning.
    if (_stat64(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return Refused("ERR_KEY_FILE_MISSING", path, "no such file");
        return Refused("ERR_KEY_FILE_UNREADABLE", path, std::strerror(errno));
    }
    if ((info.st_mode & _S_IFMT) != _S_IFREG) {
        return Refused("ERR_KEY_FILE_NOT_REGULAR", path, "not a regular file");
    }
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return Refused("ERR_KEY_FILE_UNREADABLE", path, std::strerror(errno));
    // Asking for one byte more than the limit tells a file of exactly 4096 bytes from a larger one
    // without reading the larger one whole.
    text.resize(kMaxKeyFileSize + 1);
    text.resize(std::fread(&text[0], 1, text.size(), file));
    // A short count can mean the end of the file or an error; ferror tells them apart and must be
    // asked before the file is closed.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return Refused("ERR_KEY_FILE_UNREADABLE", path, "read error");
#else
    // Without O_NONBLOCK, opening a FIFO nobody writes to would wait.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return Refused("ERR_KEY_FILE_MISSING", path, "no such file");
        return Refused("ERR_KEY_FILE_UNREADABLE", path, std::strerror(errno));
    }
    struct stat info {};
    // Asks about the open descriptor, not the path, so the file judged here is the one read below
    // even if the path is changed in between.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return Refused("ERR_KEY_FILE_NOT_REGULAR", path,
                       "not a regular file (a directory, a FIFO or a device)");
    }
    // Any permission bit for group or others sets the warning: mode 0640 does, 0600 does not.
    // Reading goes on either way.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        result.warning = "key file " + path + " is accessible by group or others (mode " + mode +
                         "); make it owner-only with chmod 600";
    }
    text.resize(kMaxKeyFileSize + 1);
    std::size_t size = 0;
    // A read may return fewer bytes than asked for, so the loop goes on until the buffer is full
    // or a read returns 0 at the end of the file. A read interrupted by a signal is tried again.
    while (size < text.size()) {
        const ssize_t got = read(fd, &text[size], text.size() - size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Saved first because close may change errno.
            const int error = errno;
            close(fd);
            return Refused("ERR_KEY_FILE_UNREADABLE", path, std::strerror(error));
        }
        if (got == 0) break;
        size += static_cast<std::size_t>(got);
    }
    close(fd);
    text.resize(size);
#endif
    return result;
}

}  // namespace

KeyFileResult ReadKeyFileChecked(const std::string& path, std::array<std::uint8_t, 16>& key) {
    std::string text;
    KeyFileResult result = ReadKeyFileText(path, text);
    if (!result.code.empty()) return result;
    // Refused builds a result with an empty warning, so the warning is kept aside and put back at
    // the end. A file that is both open to others and malformed then reports both.
    const std::string warning = result.warning;
    if (text.size() > kMaxKeyFileSize) {
        result = Refused("ERR_KEY_FILE_TOO_LARGE", path, "larger than 4096 bytes");
    } else {
        std::size_t first = 0;
        std::size_t last = text.size();
        while (first < last && IsKeyFileSpace(text[first]))
            ++first;
        while (last > first && IsKeyFileSpace(text[last - 1]))
            --last;
        // Only the ends have been trimmed, so a space between two digits counts as a wrong
        // character. A blank file leaves `hex` true, and the test for emptiness below comes first
        // to catch it. Characters are judged before the count, so the count in the message is one
        // of hex digits.
        bool hex = true;
        for (std::size_t i = first; i < last; ++i)
            hex = hex && HexValue(text[i]) >= 0;
        if (first == last) {
            result = Refused("ERR_KEY_FILE_EMPTY", path, "holds no hexadecimal digits");
        } else if (!hex) {
            result = Refused("ERR_KEY_FILE_CHARACTER", path,
                             "holds a character other than hexadecimal digits with spaces, "
                             "tabs, CR and LF around them");
        } else if (last - first != 2 * key.size()) {
            result =
                Refused("ERR_KEY_FILE_DIGITS", path,
                        "holds " + std::to_string(last - first) + " hexadecimal digits, not 32");
        } else {
            // The key is written only after every check has passed, so a refusal leaves the
            // caller's array as it was. Byte i comes from the digits at first + 2 * i and the one
            // after: "1f" gives 1 << 4 | 15 = 31.
            for (std::size_t i = 0; i < key.size(); ++i) {
                key[i] = static_cast<std::uint8_t>(HexValue(text[first + 2 * i]) << 4 |
                                                   HexValue(text[first + 2 * i + 1]));
            }
        }
    }
    result.warning = warning;
    std::fill(text.begin(), text.end(), '\0');
    return result;
}

bool LoadKeyFile(const std::string& path, std::array<std::uint8_t, 16>& key, std::string& problem) {
    const KeyFileResult result = ReadKeyFileChecked(path, key);
    if (!result.warning.empty()) std::fprintf(stderr, "warning: %s\n", result.warning.c_str());
    problem = result.problem;
    return result.code.empty();
}

std::optional<std::int64_t> SecondWithNonce(const std::uint8_t* nonce, std::int64_t before,
                                            std::int64_t after) {
    // Both ends are included, and a `before` later than `after` gives none.
    for (std::int64_t t = before; t <= after; ++t) {
        pzorvix::Block block;
        pzorvix::MakeNonce(block, t);
        if (std::memcmp(block.data(), nonce, block.size()) == 0) return t;
    }
    return std::nullopt;
}

}  // namespace testing_support
