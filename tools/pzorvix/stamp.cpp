// pzorvix stamp: a copy of a PzOrvix module keyed with a master key.
//
// The module keeps its key as the key block of src/token/key_block.hpp, in
// a section of its own. The stamp finds that section in the file's own
// tables (ELF of either class and byte order, or PE), checks that what is
// there is a block of the layout it knows, unkeyed or holding a schedule
// that agrees with its round key 0, and writes a copy of the file with the
// block of the new key in its place, computed by the library's own
// aes::ExpandKey128, so that the copy is byte for byte the module a build
// with that key makes. A PE image's checksum is recomputed; a signed one is
// refused, since the stamp would break its signature (sign after stamping).
// The module is read as a file, never loaded, so one tool stamps the
// module of any target.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "commands.hpp"
#include "errors.hpp"
#include "io.hpp"
#include "key_file.hpp"
#include "token/key_block.hpp"
#include "token_reader.hpp"

namespace pzorvix::tool {
namespace {

// Far more than any module; a larger file is not one.
constexpr std::size_t kMaxModuleSize = std::size_t{64} << 20;

// File contents that may hold key material: wiped when they go.
struct Bytes {
    std::vector<unsigned char> data;
    Bytes() = default;
    ~Bytes() {
        if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
    }
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
};

struct Descriptor {
    int fd;
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

// Where a file's key block section lies, and the checksum field of a PE
// image (none for ELF).
struct Section {
    std::size_t offset = 0;
    std::size_t size = 0;
    bool pe = false;
    std::size_t checksumOffset = 0;
};

class Reader {
  public:
    Reader(const std::vector<unsigned char>& data, const std::string& what)
        : data_(data), what_(what) {}

    void Require(std::uint64_t offset, std::uint64_t size) const {
        if (offset > data_.size() || size > data_.size() - offset) {
            throw UsageError(what_ + ": is truncated: its headers point past its end");
        }
    }
    std::uint64_t Get(std::uint64_t offset, unsigned size, bool big) const {
        Require(offset, size);
        std::uint64_t value = 0;
        for (unsigned i = 0; i < size; ++i) {
            const unsigned shift = 8 * (big ? size - 1 - i : i);
            value |= std::uint64_t{data_[static_cast<std::size_t>(offset) + i]} << shift;
        }
        return value;
    }
    // At most `max` bytes from `offset`, up to a zero byte or the end of the
    // file.
    std::string Name(std::uint64_t offset, std::uint64_t max) const {
        std::string name;
        for (std::uint64_t i = 0; i < max && offset + i < data_.size(); ++i) {
            const char c = static_cast<char>(data_[static_cast<std::size_t>(offset + i)]);
            if (c == '\0') return name;
            name += c;
        }
        return name;
    }

  private:
    const std::vector<unsigned char>& data_;
    const std::string& what_;
};

Section FindElfSection(const std::vector<unsigned char>& data, const std::string& what) {
    const Reader r(data, what);
    r.Require(0, 16);
    const unsigned elfClass = data[4];
    const unsigned order = data[5];
    if ((elfClass != 1 && elfClass != 2) || (order != 1 && order != 2)) {
        throw UsageError(what + ": is an ELF file of an unknown class or byte order");
    }
    const bool wide = elfClass == 2;
    const bool big = order == 2;
    const unsigned word = wide ? 8 : 4;
    // The ELF header: e_shoff, e_shentsize, e_shnum, e_shstrndx.
    const std::uint64_t shoff = r.Get(wide ? 0x28 : 0x20, word, big);
    const std::uint64_t shentsize = r.Get(wide ? 0x3a : 0x2e, 2, big);
    const std::uint64_t shnum = r.Get(wide ? 0x3c : 0x30, 2, big);
    const std::uint64_t shstrndx = r.Get(wide ? 0x3e : 0x32, 2, big);
    if (shoff == 0 || shnum == 0 || shentsize < (wide ? 64u : 40u) || shstrndx >= shnum) {
        throw UsageError(what + ": has no section table; it is not a PzOrvix module");
    }
    r.Require(shoff, shnum * shentsize);
    // A section header: sh_name, sh_type, then sh_offset and sh_size.
    const auto offsetOf = [&](std::uint64_t index) {
        return r.Get(shoff + index * shentsize + (wide ? 0x18 : 0x10), word, big);
    };
    const auto sizeOf = [&](std::uint64_t index) {
        return r.Get(shoff + index * shentsize + (wide ? 0x20 : 0x14), word, big);
    };
    const std::uint64_t names = offsetOf(shstrndx);
    const std::uint64_t namesSize = sizeOf(shstrndx);
    r.Require(names, namesSize);
    Section found;
    bool seen = false;
    for (std::uint64_t i = 0; i < shnum; ++i) {
        const std::uint64_t name = r.Get(shoff + i * shentsize, 4, big);
        if (name >= namesSize) continue;
        if (r.Name(names + name, namesSize - name) != kKeyBlockSection) continue;
        if (seen) throw UsageError(what + ": has two key block sections");
        const std::uint64_t type = r.Get(shoff + i * shentsize + 4, 4, big);
        if (type != 1) throw UsageError(what + ": its key block section holds no data");
        const std::uint64_t offset = offsetOf(i);
        const std::uint64_t size = sizeOf(i);
        r.Require(offset, size);
        found.offset = static_cast<std::size_t>(offset);
        found.size = static_cast<std::size_t>(size);
        seen = true;
    }
    if (!seen) {
        throw UsageError(what + ": has no " + kKeyBlockSection +
                         " section; it is not a PzOrvix module of a version that can be stamped");
    }
    return found;
}

Section FindPeSection(const std::vector<unsigned char>& data, const std::string& what) {
    const Reader r(data, what);
    const std::uint64_t pe = r.Get(0x3c, 4, false);
    r.Require(pe, 24);
    if (r.Get(pe, 4, false) != 0x4550) {
        throw UsageError(what + ": is not a PE image; it is not a PzOrvix module");
    }
    const std::uint64_t sections = r.Get(pe + 6, 2, false);
    const std::uint64_t optionalSize = r.Get(pe + 20, 2, false);
    const std::uint64_t optional = pe + 24;
    r.Require(optional, optionalSize);
    const std::uint64_t magic = r.Get(optional, 2, false);
    if (magic != 0x10b && magic != 0x20b) {
        throw UsageError(what + ": has a PE optional header of an unknown kind");
    }
    Section found;
    found.pe = true;
    found.checksumOffset = static_cast<std::size_t>(optional + 64);
    // The data directories; entry 4, the certificate table, holds an
    // Authenticode signature.
    const std::uint64_t directories = optional + (magic == 0x20b ? 112 : 96);
    const std::uint64_t count = r.Get(optional + (magic == 0x20b ? 108 : 92), 4, false);
    if (directories > optional + optionalSize ||
        count > (optional + optionalSize - directories) / 8) {
        throw UsageError(what + ": its PE data directories do not fit its optional header");
    }
    if (count > 4 && r.Get(directories + 4 * 8 + 4, 4, false) != 0) {
        throw UsageError(what +
                         ": is signed; a stamp would break its signature. Stamp the unsigned "
                         "module, then sign the stamped copy");
    }
    const std::uint64_t table = optional + optionalSize;
    r.Require(table, sections * 40);
    bool seen = false;
    for (std::uint64_t i = 0; i < sections; ++i) {
        const std::uint64_t header = table + 40 * i;
        if (r.Name(header, 8) != kKeyBlockSection) continue;
        if (seen) throw UsageError(what + ": has two key block sections");
        const std::uint64_t virtualSize = r.Get(header + 8, 4, false);
        const std::uint64_t rawSize = r.Get(header + 16, 4, false);
        found.offset = static_cast<std::size_t>(r.Get(header + 20, 4, false));
        // The raw data is padded to the file alignment; the section's own
        // bytes are the first VirtualSize of it.
        found.size = static_cast<std::size_t>(
            virtualSize != 0 && virtualSize < rawSize ? virtualSize : rawSize);
        r.Require(found.offset, found.size);
        seen = true;
    }
    if (!seen) {
        throw UsageError(what + ": has no " + kKeyBlockSection +
                         " section; it is not a PzOrvix module of a version that can be stamped");
    }
    return found;
}

// The PE checksum: the file's 16-bit little-endian words summed with the
// carries folded back in, the checksum field itself taken as zero, plus
// the file's length.
std::uint32_t PeChecksum(const std::vector<unsigned char>& data, std::size_t checksumOffset) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < data.size(); i += 2) {
        if (i >= checksumOffset && i < checksumOffset + 4) continue;
        std::uint32_t word = data[i];
        if (i + 1 < data.size()) word |= std::uint32_t{data[i + 1]} << 8;
        sum += word;
        sum = (sum & 0xffff) + (sum >> 16);
    }
    sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint32_t>(sum + data.size());
}

// The offset of the key block within `data`, after checking that it is one
// this tool knows: the marker once in the section, this layout, and an
// unkeyed block or a keyed one whose schedule is that of its round key 0.
std::size_t CheckBlock(const std::vector<unsigned char>& data, const Section& section,
                       const std::string& what) {
    const unsigned char* begin = data.data() + section.offset;
    std::size_t at = section.size;
    for (std::size_t i = 0; i + sizeof kKeyBlockMarker <= section.size; ++i) {
        if (std::memcmp(begin + i, kKeyBlockMarker, sizeof kKeyBlockMarker) != 0) continue;
        if (at != section.size) throw UsageError(what + ": holds two key blocks");
        at = i;
    }
    if (at == section.size) {
        throw UsageError(what + ": its " + kKeyBlockSection +
                         " section holds no key block marker; the block was altered");
    }
    const unsigned char* block = begin + at;
    if (section.size - at < kKeyBlockHeaderSize) {
        throw UsageError(what + ": its key block is truncated");
    }
    const std::uint32_t layout = key_block::GetLittle32(block + kKeyBlockLayoutOffset);
    if (layout != kKeyBlockLayout) {
        throw UsageError(what + ": its key block has layout version " + std::to_string(layout) +
                         "; this pzorvix writes version " + std::to_string(kKeyBlockLayout) +
                         ". Stamp it with the pzorvix of the module's own release");
    }
    const std::uint32_t scheduleSize = key_block::GetLittle32(block + kKeyBlockScheduleSizeOffset);
    if (scheduleSize != sizeof(KeySchedule128) || section.size - at < kKeyBlockSize) {
        throw UsageError(what + ": its key block is truncated or of another build of layout " +
                         std::to_string(kKeyBlockLayout) + " (a schedule of " +
                         std::to_string(scheduleSize) + " bytes; this pzorvix writes " +
                         std::to_string(sizeof(KeySchedule128)) + ")");
    }
    for (std::size_t i = kKeyBlockScheduleSizeOffset + 4; i < kKeyBlockHeaderSize; ++i) {
        if (block[i] != 0) throw UsageError(what + ": its key block was altered");
    }
    const std::uint32_t state = key_block::GetLittle32(block + kKeyBlockStateOffset);
    const unsigned char* schedule = block + kKeyBlockHeaderSize;
    bool consistent = false;
    if (state == kKeyBlockUnkeyed) {
        unsigned char any = 0;
        for (std::size_t i = 0; i < sizeof(KeySchedule128); ++i)
            any |= schedule[i];
        consistent = any == 0;
    } else if (state == kKeyBlockKeyed) {
        // Round key 0 is the key: the rest must be what it expands to.
        Block key{};
        std::memcpy(key.data(), schedule, key.size());
        KeySchedule128 expected = aes::ExpandKey128(key);
        consistent = CRYPTO_memcmp(&expected, schedule, sizeof expected) == 0;
        OPENSSL_cleanse(key.data(), key.size());
        OPENSSL_cleanse(&expected, sizeof expected);
    }
    if (!consistent) {
        throw UsageError(what +
                         ": its key block is neither unkeyed nor a key with its schedule; it "
                         "was altered or damaged");
    }
    return section.offset + at;
}

std::string Directory(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Writes `data` to `path` through a new owner-only file in the same
// directory, renamed over `path` once it is whole and on disk: `path` is
// either what it was or the whole new file, never a part of it.
void WriteWhole(const std::string& path, const std::vector<unsigned char>& data) {
    const std::string what = "'" + path + "'";
    std::string temporary = Directory(path) + "/.pzorvix-stamp-XXXXXX";
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    const Descriptor file{mkstemp(name.data())};
    if (file.fd < 0) {
        throw UsageError("cannot write " + what + ": cannot create a file in " + Directory(path) +
                         ": " + std::strerror(errno));
    }
    temporary.assign(name.data());
    const auto fail = [&](const std::string& step) {
        const std::string reason = std::strerror(errno);
        unlink(temporary.c_str());
        throw UsageError("cannot write " + what + ": " + step + ": " + reason);
    };
    if (fchmod(file.fd, 0600) != 0) fail("cannot make it owner-only");
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t put = write(file.fd, data.data() + written, data.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = ENOSPC;
            fail("writing");
        }
        written += static_cast<std::size_t>(put);
    }
    if (fsync(file.fd) != 0) fail("writing");
    if (rename(temporary.c_str(), path.c_str()) != 0) fail("renaming into place");
}

}  // namespace

int Stamp(const Options& options) {
    if (options.keyFile.empty()) throw UsageError("stamp needs --key-file FILE");
    if (options.operands.size() != 2) {
        throw UsageError(
            "stamp takes exactly two arguments, IN and OUT; see 'pzorvix stamp --help'");
    }
    const std::string& in = options.operands[0];
    const std::string& out = options.operands[1];
    const std::string what = "module '" + in + "'";
    MasterKey key;
    LoadKeyFile(options.keyFile, key);

    const Descriptor file{open(in.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (file.fd < 0) {
        if (errno == ENOENT) throw UsageError(what + ": no such file");
        throw UsageError(what + ": cannot be opened: " + std::strerror(errno));
    }
    struct stat inInfo {};
    if (fstat(file.fd, &inInfo) != 0 || !S_ISREG(inInfo.st_mode)) {
        throw UsageError(what + ": is not a regular file");
    }
    // OUT must be a file of its own: the stamp never writes IN.
    struct stat outInfo {};
    if (stat(out.c_str(), &outInfo) == 0 && outInfo.st_dev == inInfo.st_dev &&
        outInfo.st_ino == inInfo.st_ino) {
        throw UsageError("OUT '" + out + "' is the module IN itself; stamp never changes IN, " +
                         "give OUT another name");
    }
    if (inInfo.st_size < 64 || static_cast<std::uint64_t>(inInfo.st_size) > kMaxModuleSize) {
        throw UsageError(what + ": is too " + (inInfo.st_size < 64 ? "small" : "large") +
                         " for a module; it is not a PzOrvix module");
    }
    Bytes bytes;
    std::vector<unsigned char>& data = bytes.data;
    data.resize(static_cast<std::size_t>(inInfo.st_size));
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = read(file.fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw UsageError(what + ": cannot be read: " + std::strerror(errno));
        if (n == 0) throw UsageError(what + ": changed size while it was read");
        got += static_cast<std::size_t>(n);
    }

    Section section;
    if (data[0] == 0x7f && data[1] == 'E' && data[2] == 'L' && data[3] == 'F') {
        section = FindElfSection(data, what);
    } else if (data[0] == 'M' && data[1] == 'Z') {
        section = FindPeSection(data, what);
    } else {
        throw UsageError(what +
                         ": is neither an ELF file nor a PE image; it is not a PzOrvix module");
    }
    const std::size_t at = CheckBlock(data, section, what);

    Block keyBytes{};
    std::memcpy(keyBytes.data(), key.data(), keyBytes.size());
    KeyBlock block = key_block::Keyed(keyBytes);
    std::memcpy(data.data() + at, &block, sizeof block);
    OPENSSL_cleanse(keyBytes.data(), keyBytes.size());
    OPENSSL_cleanse(&block, sizeof block);
    if (section.pe) {
        const std::uint32_t sum = PeChecksum(data, section.checksumOffset);
        for (std::size_t i = 0; i < 4; ++i) {
            data[section.checksumOffset + i] = static_cast<unsigned char>(sum >> (8 * i));
        }
    }
    WriteWhole(out, data);
    Out().Write("stamped " + out + " with the key " + options.keyFile + " holds (key id " +
                KeyCheckValue(key.data()) + ")\n");
    Out().Flush();
    return kExitOk;
}

}  // namespace pzorvix::tool
