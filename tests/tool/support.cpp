/*
 * Runs the tool with the build's paths, manages scratch files and makes tokens independently of
 * the module. Byte strings travel as std::string and are converted to the byte vectors of
 * testing_support where its functions are called. MakeToken builds on Aes128, and its callers
 * prepare the field and the nonce block at full size first.
 */
#include "support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testing.hpp"

namespace pzorvix::tool_tests {

Outcome Tool(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv{kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, input);
}

ScratchDir::ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pzorvix-tool-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a mutable buffer.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& content, unsigned mode) {
    // O_EXCL makes an existing path an error. The final mode is set by fchmod, which the umask
    // does not affect.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    const bool ok =
        write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
        fchmod(fd, static_cast<mode_t>(mode)) == 0;
    // Closes before throwing, so a failed write leaks no descriptor.
    close(fd);
    if (!ok) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

namespace {

testing_support::Bytes AsBytes(const std::string& text) {
    return testing_support::Bytes(text.begin(), text.end());
}

std::string AsString(const testing_support::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

std::string ToHex(const std::string& bytes) {
    return testing_support::ToHex(AsBytes(bytes));
}

std::string FromHex(const std::string& hex) {
    return AsString(testing_support::FromHex(hex));
}

std::string KeyFromFile(const std::string& path) {
    return AsString(testing_support::ReadKeyFile(path));
}

std::string Aes128(const std::string& key, const std::string& block) {
    return AsString(testing_support::OracleEncryptBlock(AsBytes(key), AsBytes(block)));
}

std::string MakeToken(const std::string& masterKey, const std::string& field,
                      const std::string& nonce) {
    // The nonce block encrypted under the master key is the key for both halves of the field. The
    // body is 16 + 16 + 16 = 48 bytes, which Base64 turns into 64 characters without padding.
    const std::string derivedKey = Aes128(masterKey, nonce);
    const std::string body =
        Aes128(derivedKey, field.substr(0, 16)) + Aes128(derivedKey, field.substr(16)) + nonce;
    return testing_support::OracleBase64(AsBytes(body));
}

std::string Field(const std::string& text) {
    std::string field = text;
    // Text longer than 32 bytes would be cut here.
    field.resize(32, '\0');
    return field;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty line, and empty text gives no lines.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace pzorvix::tool_tests
