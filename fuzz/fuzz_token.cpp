// The token encoder against a composition of OpenSSL's AES and Base64 (the
// tests' oracle) with the nonce rule written out again here, over the whole
// signed 64-bit clock.
//
// Input: 8 bytes of clock (little-endian, signed), the 16-byte master key
// and the 32-byte serial field; missing bytes are zero.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "oracle.hpp"
#include "token/token.hpp"

namespace {

constexpr std::size_t kInput = 8 + 16 + 32;

void Aes128(const std::uint8_t* key, const std::uint8_t* in, std::uint8_t* out) {
    if (!testing_support::OracleEncryptBlock(key, 16, in, out)) std::abort();
}

// The nonce block for clock reading `t`: one draw of the generator seeded
// with t modulo 2^32, printed in decimal into a zeroed block. Computed in
// 64-bit arithmetic and reduced explicitly, unlike the library.
void Nonce(std::int64_t t, std::uint8_t block[16]) {
    const std::uint64_t seed = static_cast<std::uint64_t>(t) % 4294967296u;
    const std::uint64_t state = (seed * 214013u + 2531011u) % 4294967296u;
    const long value = static_cast<long>((state / 65536u) % 32768u);
    char text[16] = {};
    // The oracle itself failing is a finding too.
    const int printed = std::snprintf(text, sizeof text, "%ld", value);
    if (printed <= 0 || static_cast<std::size_t>(printed) >= sizeof text) std::abort();
    std::memcpy(block, text, 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t input[kInput] = {};
    std::memcpy(input, data, size < kInput ? size : kInput);

    std::uint64_t raw = 0;
    for (int i = 7; i >= 0; --i) {
        raw = raw << 8 | input[i];
    }
    std::int64_t seconds = 0;
    std::memcpy(&seconds, &raw, sizeof seconds);
    pzorvix::Block masterKey;
    std::memcpy(masterKey.data(), input + 8, 16);

    // The serial field and the output in buffers of exactly their size.
    auto* sn = static_cast<std::uint8_t*>(std::malloc(32));
    auto* out = static_cast<char*>(std::malloc(65));
    if (sn == nullptr || out == nullptr) std::abort();
    std::memcpy(sn, input + 24, 32);
    std::memset(out, '#', 65);

    const std::int32_t count = pzorvix::EncodeToken(masterKey, sn, out, seconds);

    std::uint8_t body[48];
    std::uint8_t derived[16];
    Nonce(seconds, body + 32);
    Aes128(masterKey.data(), body + 32, derived);
    Aes128(derived, input + 24, body);
    Aes128(derived, input + 40, body + 16);
    std::string expected;
    if (!testing_support::OracleBase64(body, sizeof body, expected)) std::abort();

    if (count != 64) std::abort();
    if (expected.size() != 64 || std::memcmp(out, expected.c_str(), 65) != 0) std::abort();
    // The serial field is only read.
    if (std::memcmp(sn, input + 24, 32) != 0) std::abort();

    std::free(sn);
    std::free(out);
    return 0;
}
