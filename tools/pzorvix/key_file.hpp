// Master key files: 32 hexadecimal digits (16 bytes) with only spaces,
// tabs, CRs and LFs around them, at most 4096 bytes; the format the build
// reads its key from.
#ifndef PZORVIX_TOOL_KEY_FILE_HPP
#define PZORVIX_TOOL_KEY_FILE_HPP

#include <array>
#include <string>

namespace pzorvix::tool {

// A master key in memory, wiped when it goes out of scope. It is never
// copied, so the one wipe reaches every copy the tool made.
class MasterKey {
  public:
    MasterKey() = default;
    ~MasterKey();
    MasterKey(const MasterKey&) = delete;
    MasterKey& operator=(const MasterKey&) = delete;

    const unsigned char* data() const {
        return bytes_.data();
    }

  private:
    friend void LoadKeyFile(const std::string& path, MasterKey& key);
    std::array<unsigned char, 16> bytes_{};
};

// Reads the key file at `path` into `key`. The file is a regular file, or
// a pipe the user names as /dev/stdin or /dev/fd/N; a FIFO path, a device
// or a directory is refused without waiting for a writer. Throws
// UsageError naming the file and what is wrong with it, never its content;
// warns on standard error when group or others may access the file.
void LoadKeyFile(const std::string& path, MasterKey& key);

// Keeps the key material this process will hold out of core dumps: sets
// its core size limit to 0 and, on Linux, makes it not dumpable (which also
// keeps other processes of the user from attaching to it). Every command
// calls it before it opens a key file or a module. Throws UsageError if
// the limit cannot be set.
void KeepOutOfCoreDumps();

// Whether `path` names standard input: /dev/stdin or /dev/fd/0.
bool IsStandardInputPath(const std::string& path);

// Writes a fresh random key to a new file at `path`, readable and writable
// by its owner only, and returns its key check value. Throws UsageError if
// the file exists.
std::string WriteNewKeyFile(const std::string& path);

}  // namespace pzorvix::tool

#endif
