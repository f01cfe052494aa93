// The tool's token reader on arbitrary text. It must accept exactly the
// well-formed tokens, as a separate check written here decides them, read
// those back to the serial field that re-encrypts to the token, and refuse
// everything else with a one-line message.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "key_file.hpp"
#include "oracle.hpp"
#include "token_reader.hpp"

namespace {

int Sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// What a well-formed token holds: 64 characters of the standard alphabet
// (48 bytes) whose bytes 32-47 are the decimal digits of 0..32767, without
// leading zeros, then zero bytes. Spaces and tabs around it are not part of
// it, and an input longer than a line may be (1024 bytes) is refused whole.
bool WellFormed(std::string_view text, std::array<std::uint8_t, 48>& body, unsigned& nonce) {
    if (text.size() > 1024) return false;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    if (text.size() != 64) return false;
    for (std::size_t group = 0; group < 16; ++group) {
        std::uint32_t bits = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int v = Sextet(text[4 * group + k]);
            if (v < 0) return false;
            bits = bits << 6 | static_cast<std::uint32_t>(v);
        }
        body[3 * group] = static_cast<std::uint8_t>(bits >> 16);
        body[3 * group + 1] = static_cast<std::uint8_t>(bits >> 8);
        body[3 * group + 2] = static_cast<std::uint8_t>(bits);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < 16 && body[32 + digits] >= '0' && body[32 + digits] <= '9') {
        value = value * 10 + static_cast<unsigned>(body[32 + digits] - '0');
        ++digits;
        if (digits > 5) return false;
    }
    if (digits == 0 || (digits > 1 && body[32] == '0') || value > 32767) return false;
    for (std::size_t i = 32 + digits; i < 48; ++i) {
        if (body[i] != 0) return false;
    }
    nonce = value;
    return true;
}

// AES-128 in ECB mode over `size` bytes, a multiple of 16.
void Aes128(const std::uint8_t* key, const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
    for (std::size_t at = 0; at < size; at += 16) {
        if (!testing_support::OracleEncryptBlock(key, 16, in + at, out + at)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The key of a fresh MasterKey: all zero.
    static const pzorvix::tool::MasterKey key;
    // One reader for every input, as decode keeps one for a whole stream.
    static pzorvix::tool::TokenReader reader(key);
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    pzorvix::tool::TokenContent content;
    pzorvix::tool::TokenProblem problem;
    try {
        problem = reader.Read(text, content);
    } catch (...) {
        std::abort();
    }

    std::array<std::uint8_t, 48> body{};
    unsigned nonce = 0;
    const bool wellFormed = WellFormed(text, body, nonce);
    if (!wellFormed) {
        // Refused, with a code and a message of one line.
        if (!problem || problem.reason.empty()) std::abort();
        for (const char c : problem.reason) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
        }
        return 0;
    }
    if (problem || !problem.reason.empty()) std::abort();
    if (content.nonce != nonce) std::abort();

    // The serial read back encrypts to the token's first 32 bytes.
    std::uint8_t zero[16] = {};
    std::uint8_t derived[16];
    std::uint8_t again[32];
    Aes128(zero, body.data() + 32, 16, derived);
    Aes128(derived, content.serial.data(), 32, again);
    if (std::memcmp(again, body.data(), 32) != 0) std::abort();
    return 0;
}
