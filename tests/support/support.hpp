// Helpers shared by the tests, the fuzzers and the benchmarks, free of any
// test framework: hex text, key files and the nonce of a clock reading.
#ifndef PZORVIX_TESTS_SUPPORT_HPP
#define PZORVIX_TESTS_SUPPORT_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

// Hex digits in pairs, either case, white space anywhere ignored. False on
// any other character or an odd number of digits.
bool ParseHex(std::string_view text, Bytes& out);
std::string ToHex(const std::uint8_t* data, std::size_t size);
inline std::string ToHex(const Bytes& b) {
    return ToHex(b.data(), b.size());
}

// What reading a key file came to. `code` is "" when the key was read,
// else the ERR_KEY_FILE_... code of the rule the file breaks, with
// `problem` saying what is wrong (never the file's content). `warning` is
// set when group or others may access the file, which is still read.
struct KeyFileResult {
    std::string code;
    std::string problem;
    std::string warning;
};

// The 16 bytes of the key file at `path`, by the rules every reader of key
// files keeps: exactly 32 hex digits with only spaces, tabs, CRs and LFs
// around them, in at most 4096 bytes of a regular file. A FIFO, a device
// or a directory is refused without ever waiting for a writer.
KeyFileResult ReadKeyFileChecked(const std::string& path, std::array<std::uint8_t, 16>& key);

// The same, false with `problem` set when the file cannot be used; a
// warning goes to standard error.
bool LoadKeyFile(const std::string& path, std::array<std::uint8_t, 16>& key, std::string& problem);

// A call made between the clock readings `before` and `after` (whole
// seconds) read the clock at one of the seconds between them: the first of
// those whose nonce block is the 16 bytes at `nonce`, or none.
std::optional<std::int64_t> SecondWithNonce(const std::uint8_t* nonce, std::int64_t before,
                                            std::int64_t after);

}  // namespace testing_support

#endif
