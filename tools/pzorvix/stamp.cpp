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
// module of any target, and key-id --library reads the key id of any.
//
// OUT is written only where a regular file may go: a symbolic link, a
// device, a FIFO, a socket or a directory there is refused and left alone.
// The copy is made in a temporary file beside OUT, given OUT's owner, group
// and mode before its first byte, synced, renamed over OUT and its
// directory synced; a failure or a signal that ends the program before the
// rename removes the temporary. So a non-zero exit status means that OUT is
// as it was.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "cipher/wipe.hpp"
#include "commands.hpp"
#include "errors.hpp"
#include "files.hpp"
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
        SecureWipe(data.data(), data.size());
    }
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
};

// A schedule expanded from a key, written to `out`: the expansion's own
// frame and the schedule it returns are wiped before this returns.
[[gnu::noinline]] void ScrubStack() {
    // Below the caller's frame, where the expansion just ran.
    volatile unsigned char area[16384];
    SecureWipe(const_cast<unsigned char*>(area), sizeof area);
}

[[gnu::noinline]] void ExpandOnce(const Block& key, unsigned char* out) {
    KeySchedule128 schedule = aes::ExpandKey128(key);
    std::memcpy(out, &schedule, sizeof schedule);
    SecureWipe(&schedule, sizeof schedule);
}

void ExpandInto(const Block& key, unsigned char* out) {
    ExpandOnce(key, out);
    ScrubStack();
}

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

// A position-independent executable is of type ET_DYN too: it is told by
// the program interpreter it asks for (PT_INTERP) or by DF_1_PIE among the
// flags of its dynamic section, and the module has neither.
void RefuseElfProgram(const Reader& r, bool wide, bool big, const std::string& what) {
    const unsigned word = wide ? 8 : 4;
    // The ELF header: e_phoff, e_phentsize, e_phnum.
    const std::uint64_t phoff = r.Get(wide ? 0x20 : 0x1c, word, big);
    const std::uint64_t phentsize = r.Get(wide ? 0x36 : 0x2a, 2, big);
    const std::uint64_t phnum = r.Get(wide ? 0x38 : 0x2c, 2, big);
    if (phnum == 0) return;
    if (phentsize < (wide ? 56u : 32u)) {
        throw UsageError(what + ": has a program header table of an unknown layout");
    }
    r.Require(phoff, phnum * phentsize);
    constexpr std::uint64_t kInterpreter = 3;      // PT_INTERP
    constexpr std::uint64_t kDynamic = 2;          // PT_DYNAMIC
    constexpr std::uint64_t kFlags1 = 0x6ffffffb;  // DT_FLAGS_1
    constexpr std::uint64_t kPie = 0x08000000;     // DF_1_PIE
    const std::string refusal =
        ": is an executable (a position-independent one), not a shared object";
    for (std::uint64_t i = 0; i < phnum; ++i) {
        const std::uint64_t header = phoff + i * phentsize;
        const std::uint64_t type = r.Get(header, 4, big);
        if (type == kInterpreter) throw UsageError(what + refusal);
        if (type != kDynamic) continue;
        // A program header: p_type, then p_offset and p_filesz.
        const std::uint64_t offset = r.Get(header + (wide ? 8 : 4), word, big);
        const std::uint64_t size = r.Get(header + (wide ? 0x20 : 0x10), word, big);
        r.Require(offset, size);
        // Each entry is d_tag, then d_val.
        const std::uint64_t entry = std::uint64_t{2} * word;
        for (std::uint64_t at = offset; at + entry <= offset + size; at += entry) {
            const std::uint64_t tag = r.Get(at, word, big);
            if (tag == 0) break;  // DT_NULL
            if (tag == kFlags1 && (r.Get(at + word, word, big) & kPie) != 0) {
                throw UsageError(what + refusal);
            }
        }
    }
}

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
    // e_type: the module is a shared object (ET_DYN), never an object file
    // the link has yet to place, nor an executable (a position-independent
    // one is ET_DYN too: RefuseElfProgram).
    const std::uint64_t type = r.Get(16, 2, big);
    if (type == 1) {
        throw UsageError(what +
                         ": is a relocatable object (ET_REL), not a shared object; stamp the "
                         "module the link made");
    }
    if (type == 2) throw UsageError(what + ": is an executable (ET_EXEC), not a shared object");
    if (type != 3) {
        throw UsageError(what + ": is not a shared object (ELF type " + std::to_string(type) + ")");
    }
    RefuseElfProgram(r, wide, big, what);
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
    // The COFF header's characteristics: IMAGE_FILE_DLL.
    if ((r.Get(pe + 22, 2, false) & 0x2000) == 0) {
        throw UsageError(what + ": is a PE image but not a DLL (an executable)");
    }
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
    if (count > 4 && r.Get(directories + std::uint64_t{4} * 8 + 4, 4, false) != 0) {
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
        for (std::size_t i = 0; i < sizeof(KeySchedule128); ++i) {
            any |= schedule[i];
        }
        consistent = any == 0;
    } else if (state == kKeyBlockKeyed) {
        // Round key 0 is the key: the rest must be what it expands to.
        Block key{};
        std::memcpy(key.data(), schedule, key.size());
        KeySchedule128 expected{};
        ExpandInto(key, reinterpret_cast<unsigned char*>(&expected));
        consistent = CRYPTO_memcmp(&expected, schedule, sizeof expected) == 0;
        SecureWipe(key.data(), key.size());
        SecureWipe(&expected, sizeof expected);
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

const char* KindOf(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// What OUT names before the stamp writes it, looked at without following a
// symbolic link: nothing, or a regular file that the new one replaces.
struct Target {
    bool exists = false;
    struct stat info {};
};

Target ExamineOut(const std::string& out) {
    Target target;
    if (lstat(out.c_str(), &target.info) != 0) {
        if (errno != ENOENT) {
            throw UsageError("OUT '" + out + "' cannot be examined: " + std::strerror(errno));
        }
        return target;
    }
    target.exists = true;
    if (!S_ISREG(target.info.st_mode)) {
        throw UsageError("OUT '" + out + "' is " + KindOf(target.info.st_mode) +
                         "; stamp writes a regular file only, and leaves that as it is");
    }
    return target;
}

// The owner, group and mode OUT is given.
struct Ownership {
    bool chown = false;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0600;
};

gid_t GroupId(const std::string& name) {
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    const int error = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (found != nullptr) return found->gr_gid;
    if (error != 0 && error != ENOENT && error != ESRCH) {
        throw UsageError("group '" + name + "' cannot be looked up: " + std::strerror(error));
    }
    throw UsageError("--group " + name + ": no such group");
}

// --group NAME: root and NAME, 0640, the site's convention for a keyed
// module; otherwise the owner, group and mode of the file OUT replaces; or,
// for a new OUT, its creator and owner-only.
Ownership OwnershipOf(const Options& options, const Target& target) {
    Ownership own;
    if (!options.group.empty()) {
        own.chown = true;
        own.uid = 0;
        own.gid = GroupId(options.group);
        own.mode = 0640;
    } else if (target.exists) {
        own.chown = true;
        own.uid = target.info.st_uid;
        own.gid = target.info.st_gid;
        own.mode = target.info.st_mode & 07777;
    }
    return own;
}

// The temporary file beside OUT that becomes it. Removed on every way out
// but Place, a signal that ends the program included; a signal ignored
// when the program started stays ignored.
class Temporary {
  public:
    explicit Temporary(const std::string& directory) : path_(directory + "/.pzorvix-stamp-XXXXXX") {
        std::vector<char> name(path_.begin(), path_.end());
        name.push_back('\0');
        fd_ = mkostemp(name.data(), O_CLOEXEC);
        if (fd_ < 0) {
            throw UsageError("cannot create a file in " + directory + ": " + std::strerror(errno));
        }
        path_.assign(name.data());
        removed_.Arm(path_.c_str());
    }
    ~Temporary() {
        if (!placed_) {
            removed_.Block();
            unlink(path_.c_str());
        }
        close(fd_);
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    int fd() const {
        return fd_;
    }

    // Renames the file over `out`, with the ending signals blocked from
    // here on. Returns false, errno set, if the rename fails.
    bool Place(const std::string& out) {
        removed_.Block();
        if (rename(path_.c_str(), out.c_str()) != 0) {
            const int error = errno;
            removed_.Unblock();
            errno = error;
            return false;
        }
        placed_ = true;
        removed_.KeepBlocked();
        return true;
    }

  private:
    std::string path_;
    // Holds the signals back from before the file is made.
    RemovedOnEndingSignal removed_;
    int fd_ = -1;
    bool placed_ = false;
};

// Writes `data` to `out` through a temporary file in its directory with the
// owner, group and mode of `own` from its first byte, renamed over `out`
// once it is whole and on disk, its directory synced before and after:
// `out` is either what it was or the whole new file, never a part of it.
void WriteWhole(const std::string& out, const Target& target, const Ownership& own,
                const std::vector<unsigned char>& data) {
    const std::string what = "cannot write '" + out + "': ";
    const std::string directory = Directory(out);
    const Descriptor dir{open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.get() < 0) {
        throw UsageError(what + "cannot open its directory " + directory + ": " +
                         std::strerror(errno));
    }
    Temporary temporary(directory);
    const int fd = temporary.fd();
    const auto fail = [&](const std::string& step) {
        throw UsageError(what + step + ": " + std::strerror(errno));
    };
    if (own.chown && fchown(fd, own.uid, own.gid) != 0) {
        fail("cannot give it the owner " + std::to_string(own.uid) + " and group " +
             std::to_string(own.gid));
    }
    if (fchmod(fd, own.mode) != 0) fail("cannot set its mode");
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t put = write(fd, data.data() + written, data.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = ENOSPC;
            fail("writing");
        }
        written += static_cast<std::size_t>(put);
    }
    if (fsync(fd) != 0) fail("writing");
    // A directory that cannot be synced is found before OUT is replaced.
    if (fsync(dir.get()) != 0) fail("cannot sync its directory " + directory);
    // OUT is still what it was when the stamp looked at it.
    struct stat now {};
    const bool exists = lstat(out.c_str(), &now) == 0;
    if (exists != target.exists ||
        (exists && (now.st_dev != target.info.st_dev || now.st_ino != target.info.st_ino ||
                    !S_ISREG(now.st_mode)))) {
        errno = EBUSY;
        fail("it changed while the stamp ran");
    }
    if (!temporary.Place(out)) fail("renaming into place");
    if (fsync(dir.get()) != 0) {
        throw UsageError("wrote '" + out + "', but its directory " + directory +
                         " could not be synced, so the new OUT may not survive a crash: " +
                         std::strerror(errno));
    }
}

struct ModuleFile {
    Bytes bytes;
    Section section;
    std::size_t at = 0;  // the key block's offset
    struct stat info {};
};

// Reads the module at `in` and finds its key block, checked.
void ReadModule(const std::string& in, ModuleFile& module) {
    const std::string what = "module '" + in + "'";
    const Descriptor file{open(in.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (file.get() < 0) {
        if (errno == ENOENT) throw UsageError(what + ": no such file");
        throw UsageError(what + ": cannot be opened: " + std::strerror(errno));
    }
    struct stat& info = module.info;
    if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw UsageError(what + ": is not a regular file");
    }
    if (info.st_size < 64 || static_cast<std::uint64_t>(info.st_size) > kMaxModuleSize) {
        throw UsageError(what + ": is too " + (info.st_size < 64 ? "small" : "large") +
                         " for a module; it is not a PzOrvix module");
    }
    std::vector<unsigned char>& data = module.bytes.data;
    data.resize(static_cast<std::size_t>(info.st_size));
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = read(file.get(), data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw UsageError(what + ": cannot be read: " + std::strerror(errno));
        if (n == 0) throw UsageError(what + ": changed size while it was read");
        got += static_cast<std::size_t>(n);
    }
    if (data[0] == 0x7f && data[1] == 'E' && data[2] == 'L' && data[3] == 'F') {
        module.section = FindElfSection(data, what);
    } else if (data[0] == 'M' && data[1] == 'Z') {
        module.section = FindPeSection(data, what);
    } else {
        throw UsageError(what +
                         ": is neither an ELF file nor a PE image; it is not a PzOrvix module");
    }
    module.at = CheckBlock(data, module.section, what);
}

// The key id of a checked block, or "unkeyed".
std::string BlockKeyId(const ModuleFile& module) {
    const unsigned char* block = module.bytes.data.data() + module.at;
    if (key_block::GetLittle32(block + kKeyBlockStateOffset) == kKeyBlockUnkeyed) {
        return "unkeyed";
    }
    // Round key 0 is the key.
    return KeyCheckValue(block + kKeyBlockHeaderSize);
}

}  // namespace

int Stamp(const Options& options) {
    const std::string hint = "; see 'pzorvix stamp --help'";
    if (options.clear && !options.keyFile.empty()) {
        throw UsageError("stamp --clear writes the unkeyed module and takes no --key-file" + hint);
    }
    if (!options.clear && options.keyFile.empty()) {
        throw UsageError("stamp needs --key-file FILE, or --clear" + hint);
    }
    if (options.operands.size() != 2) {
        throw UsageError("stamp takes exactly two arguments, IN and OUT" + hint);
    }
    const std::string& in = options.operands[0];
    const std::string& out = options.operands[1];
    // OUT is looked at, and its owner settled, before any key is read.
    const Target target = ExamineOut(out);
    const Ownership own = OwnershipOf(options, target);
    MasterKey key;
    if (!options.clear) LoadKeyFile(options.keyFile, key);

    ModuleFile module;
    ReadModule(in, module);
    // OUT must be a file of its own: the stamp never writes IN.
    if (target.exists && target.info.st_dev == module.info.st_dev &&
        target.info.st_ino == module.info.st_ino) {
        throw UsageError("OUT '" + out + "' is the module IN itself; stamp never changes IN, " +
                         "give OUT another name");
    }
    const std::string held = BlockKeyId(module);

    std::vector<unsigned char>& data = module.bytes.data;
    unsigned char* block = data.data() + module.at;
    KeyBlock header = key_block::Unkeyed();
    if (options.clear) {
        std::memcpy(block, &header, sizeof header);
    } else {
        key_block::PutHeader(header, kKeyBlockKeyed);
        std::memcpy(block, header.Header, sizeof header.Header);
        Block keyBytes{};
        std::memcpy(keyBytes.data(), key.data(), keyBytes.size());
        ExpandInto(keyBytes, block + kKeyBlockHeaderSize);
        SecureWipe(keyBytes.data(), keyBytes.size());
    }
    if (module.section.pe) {
        const std::size_t checksum = module.section.checksumOffset;
        const std::uint32_t sum = PeChecksum(data, checksum);
        for (std::size_t i = 0; i < 4; ++i) {
            data[checksum + i] = static_cast<unsigned char>(sum >> (8 * i));
        }
    }
    if (!options.clear && own.chown && (own.mode & S_IRWXO) != 0) {
        std::cerr << "pzorvix: warning: OUT '" << out
                  << "' keeps the mode of the file it replaces, which others may read; a keyed "
                     "module gives its key to whoever reads it (see --group)\n";
    }
    WriteWhole(out, target, own, data);

    // OUT is written: a report that cannot be printed is only a warning, so
    // that exit status 0 always means OUT was written and anything else
    // that it was not.
    try {
        if (options.clear) {
            Out().Write("wrote " + out + ", the unkeyed module of " + in + " (which was " +
                        (held == "unkeyed" ? held : "keyed, key id " + held) + ")\n");
        } else {
            Out().Write("stamped " + out + " with the key " + options.keyFile + " holds (key id " +
                        KeyCheckValue(key.data()) + ")\n");
        }
        Out().Flush();
    } catch (const std::exception& e) {
        // An Error of the stream, or the memory for the line running out.
        std::cerr << "pzorvix: warning: wrote " << out << ", but could not say so: "
                  << (*e.what() != '\0' ? e.what() : "standard output is a closed pipe") << '\n';
    }
    return kExitOk;
}

std::string ModuleKeyId(const std::string& path) {
    ModuleFile module;
    ReadModule(path, module);
    return BlockKeyId(module);
}

}  // namespace pzorvix::tool
