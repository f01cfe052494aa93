// What the tool tests share: the files under test, scratch directories and
// tokens made from the format with OpenSSL, without the module.
#ifndef PZORVIX_TESTS_TOOL_SUPPORT_HPP
#define PZORVIX_TESTS_TOOL_SUPPORT_HPP

#include <filesystem>
#include <string>
#include <vector>

#include "process.hpp"

namespace pzorvix::tool_tests {

// The build tree's tool, module and master key file.
inline const std::string kTool = PZORVIX_TOOL;
inline const std::string kModule = PZORVIX_MODULE;
inline const std::string kKeyFile = PZORVIX_KEY_FILE;

// Runs the tool with `args`.
Outcome Tool(const std::vector<std::string>& args, const std::string& input = {});

// A fresh directory, removed with everything in it when the test ends.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string operator/(const std::string& name) const {
        return (path_ / name).string();
    }

  private:
    std::filesystem::path path_;
};

// Writes `content` to a new file at `path` with permissions `mode`.
void WriteFile(const std::string& path, const std::string& content, unsigned mode = 0600);
std::string ReadFile(const std::string& path);

std::string ToHex(const std::string& bytes);
std::string FromHex(const std::string& hex);

// The 16 key bytes of a key file, parsed by the test's own means.
std::string KeyFromFile(const std::string& path);

// AES-128 of one 16-byte block under a 16-byte key, through libcrypto.
std::string Aes128(const std::string& key, const std::string& block);

// A token of the 32-byte `field` under the 16-byte `masterKey` with the
// 16-byte nonce block `nonce`, built from the format with OpenSSL.
std::string MakeToken(const std::string& masterKey, const std::string& field,
                      const std::string& nonce);

// `text` zero-filled to 32 bytes, as the module reads a serial.
std::string Field(const std::string& text);

// The lines of `text`, each without its "\n".
std::vector<std::string> Lines(const std::string& text);

}  // namespace pzorvix::tool_tests

#endif
