#include "key_file.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "errors.hpp"
#include "files.hpp"
#include "token_reader.hpp"

namespace pzorvix::tool {
namespace {

// The build refuses larger key files too; anything near this size is not a key.
constexpr std::size_t kMaxKeyFileSize = 4096;

// Key text in transit: wiped on every way out of the function that holds it.
template <std::size_t N>
struct Scratch {
    std::array<char, N> bytes{};
    Scratch() = default;
    ~Scratch() {
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

// The white space a key file may hold around its digits; a form feed or a
// vertical tab is not among it.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Describe(const std::string& path) {
    return "key file '" + path + "'";
}

// True for /dev/stdin and /dev/fd/N: a descriptor the user opened on
// purpose, such as bash's --key-file <(command), which may well be a pipe.
bool IsDescriptorPath(const std::string& path) {
    static constexpr char kPrefix[] = "/dev/fd/";
    const std::size_t n = sizeof kPrefix - 1;
    return path == "/dev/stdin" || (path.size() > n && path.compare(0, n, kPrefix) == 0 &&
                                    path.find_first_not_of("0123456789", n) == std::string::npos);
}

const char* KindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

}  // namespace

void KeepOutOfCoreDumps() {
    const struct rlimit none {};
    if (setrlimit(RLIMIT_CORE, &none) != 0) {
        throw UsageError(std::string("cannot turn off core dumps: ") + std::strerror(errno));
    }
#if defined(__linux__)
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        throw UsageError(std::string("cannot make the process not dumpable: ") +
                         std::strerror(errno));
    }
#endif
}

bool IsStandardInputPath(const std::string& path) {
    return path == "/dev/stdin" || path == "/dev/fd/0";
}

MasterKey::~MasterKey() {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

void LoadKeyFile(const std::string& path, MasterKey& key) {
    const std::string what = Describe(path);
    // O_NONBLOCK: opening a FIFO nobody writes to would otherwise wait forever
    // before fstat could tell it is not a file.
    const Descriptor file{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (file.get() < 0) {
        if (errno == ENOENT) throw KeyFileError("ERR_KEY_FILE_MISSING", what + ": no such file");
        throw KeyFileError("ERR_KEY_FILE_UNREADABLE",
                           what + ": cannot be opened: " + std::strerror(errno));
    }
    struct stat info {};
    if (fstat(file.get(), &info) != 0) {
        throw KeyFileError("ERR_KEY_FILE_UNREADABLE",
                           what + ": cannot be examined: " + std::strerror(errno));
    }
    if (S_ISDIR(info.st_mode)) {
        throw KeyFileError("ERR_KEY_FILE_NOT_REGULAR", what + ": is a directory, not a key file");
    }
    // A pipe counts only where the user names a descriptor: a FIFO's path
    // is anybody's to write to, and a device is no file of keys.
    const bool pipe = S_ISFIFO(info.st_mode) && IsDescriptorPath(path);
    if (!S_ISREG(info.st_mode) && !pipe) {
        throw KeyFileError("ERR_KEY_FILE_NOT_REGULAR",
                           what + ": is not a regular file but " + KindOf(info.st_mode) +
                               "; a key file is a regular file, or a pipe named /dev/stdin or "
                               "/dev/fd/N");
    }
    // A pipe given on purpose is read as it comes, waiting for its writer.
    if (!S_ISREG(info.st_mode)) {
        const int flags = fcntl(file.get(), F_GETFL);
        if (flags < 0 || fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
            throw KeyFileError("ERR_KEY_FILE_UNREADABLE",
                               what + ": cannot be read: " + std::strerror(errno));
        }
    }
    if (S_ISREG(info.st_mode) && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        // The permission bits as chmod takes them: four octal digits.
        const auto bits = static_cast<unsigned>(info.st_mode & 07777);
        const char mode[] = {
            static_cast<char>('0' + (bits >> 9)), static_cast<char>('0' + ((bits >> 6) & 7)),
            static_cast<char>('0' + ((bits >> 3) & 7)), static_cast<char>('0' + (bits & 7)), '\0'};
        std::cerr << "pzorvix: warning: " << what << " is accessible by group or others (mode "
                  << mode << "); make it owner-only with chmod 600\n";
    }

    // One byte more than a key file may hold tells a file that is too large.
    Scratch<kMaxKeyFileSize + 1> text;
    std::size_t size = 0;
    while (size < text.bytes.size()) {
        const ssize_t got = read(file.get(), text.bytes.data() + size, text.bytes.size() - size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            throw KeyFileError("ERR_KEY_FILE_UNREADABLE",
                               what + ": cannot be read: " + std::strerror(errno));
        }
        if (got == 0) break;
        size += static_cast<std::size_t>(got);
    }
    if (size > kMaxKeyFileSize) {
        throw KeyFileError("ERR_KEY_FILE_TOO_LARGE",
                           what + ": is too large: over " + std::to_string(kMaxKeyFileSize) +
                               " bytes, where a key file holds 32 hexadecimal digits");
    }

    std::size_t begin = 0;
    std::size_t end = size;
    while (begin < end && IsSpace(text.bytes[begin])) {
        ++begin;
    }
    while (end > begin && IsSpace(text.bytes[end - 1])) {
        --end;
    }
    if (begin == end) {
        throw KeyFileError("ERR_KEY_FILE_EMPTY",
                           what + ": is empty; it must hold 32 hexadecimal digits");
    }
    bool spaceInside = false;
    bool other = false;
    for (std::size_t i = begin; i < end; ++i) {
        if (IsSpace(text.bytes[i])) {
            spaceInside = true;
        } else if (HexValue(text.bytes[i]) < 0) {
            other = true;
        }
    }
    if (spaceInside && !other) {
        throw KeyFileError(
            "ERR_KEY_FILE_CHARACTER",
            what +
                ": holds more than one group of hexadecimal digits (two keys, or a key "
                "split by white space); it must hold exactly one key of 32 digits");
    }
    for (std::size_t i = begin; i < end; ++i) {
        if (HexValue(text.bytes[i]) < 0) {
            throw KeyFileError(
                "ERR_KEY_FILE_CHARACTER",
                what +
                    ": holds characters that are not hexadecimal digits; it must hold "
                    "exactly 32 hexadecimal digits with only spaces, tabs, CR and LF "
                    "around them");
        }
    }
    if (end - begin != 2 * key.bytes_.size()) {
        throw KeyFileError("ERR_KEY_FILE_DIGITS",
                           what + ": holds " + std::to_string(end - begin) +
                               " hexadecimal digits; it must hold exactly 32");
    }
    for (std::size_t i = 0; i < key.bytes_.size(); ++i) {
        key.bytes_[i] = static_cast<unsigned char>(HexValue(text.bytes[begin + 2 * i]) * 16 +
                                                   HexValue(text.bytes[begin + 2 * i + 1]));
    }
}

std::string WriteNewKeyFile(const std::string& path) {
    const std::string what = Describe(path);
    Scratch<16> key;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.bytes.data()),
                   static_cast<int>(key.bytes.size())) != 1) {
        throw Error(kExitUsage, "the system's random source gave no key");
    }
    Scratch<33> text;
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < key.bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(key.bytes[i]);
        text.bytes[2 * i] = kDigits[b >> 4];
        text.bytes[2 * i + 1] = kDigits[b & 0xf];
    }
    text.bytes[32] = '\n';

    // O_EXCL refuses an existing file and a symbolic link alike, and the file
    // is owner-only from the moment it exists.
    const Descriptor file{
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600)};
    if (file.get() < 0) {
        const int error = errno;
        struct stat info {};
        if (error == EEXIST && lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            throw UsageError(what + ": is a directory; give the path of a new file in it");
        }
        if (error == EEXIST) {
            throw UsageError(what + ": already exists; keygen never overwrites a key file");
        }
        throw UsageError(what + ": cannot be created: " + std::strerror(error));
    }
    std::size_t written = 0;
    while (written < text.bytes.size()) {
        const ssize_t put =
            write(file.get(), text.bytes.data() + written, text.bytes.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        written += static_cast<std::size_t>(put);
    }
    if (written != text.bytes.size() || fsync(file.get()) != 0) {
        const std::string reason = std::strerror(errno);
        unlink(path.c_str());
        throw UsageError(what + ": cannot be written: " + reason);
    }
    return KeyCheckValue(reinterpret_cast<const unsigned char*>(key.bytes.data()));
}

}  // namespace pzorvix::tool
