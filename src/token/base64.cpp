#include "token/base64.hpp"

#include <cstdint>

namespace pzorvix {
namespace {

constexpr char kAlphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The character for bits `shift` to `shift + 5` of `group`.
inline char Sextet(std::uint32_t group, unsigned shift) {
    return kAlphabet[(group >> shift) & 0x3f];
}

}  // namespace

std::int32_t Base64Encode(const std::uint8_t* data, char* out, std::int32_t n) {
    std::int32_t i = 0;
    std::int32_t o = 0;
    // Two groups of three bytes at a time while eight bytes can be read:
    // the first six, most significant first, are 48 bits, eight characters.
    for (; n - i >= 8; i += 6, o += 8) {
        const std::uint8_t* const p = data + i;
        const std::uint64_t bits = std::uint64_t{p[0]} << 56 | std::uint64_t{p[1]} << 48 |
                                   std::uint64_t{p[2]} << 40 | std::uint64_t{p[3]} << 32 |
                                   std::uint64_t{p[4]} << 24 | std::uint64_t{p[5]} << 16 |
                                   std::uint64_t{p[6]} << 8 | std::uint64_t{p[7]};
        for (unsigned k = 0; k < 8; ++k) {
            out[o + static_cast<std::int32_t>(k)] = kAlphabet[(bits >> (58 - 6 * k)) & 0x3f];
        }
    }
    // Each remaining full group of three bytes is a 24-bit number.
    for (; n - i >= 3; i += 3, o += 4) {
        const std::uint32_t group = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 |
                                    std::uint32_t{data[i + 2]};
        out[o] = Sextet(group, 18);
        out[o + 1] = Sextet(group, 12);
        out[o + 2] = Sextet(group, 6);
        out[o + 3] = Sextet(group, 0);
    }
    const std::int32_t left = n - i;
    if (left > 0) {
        // One or two bytes, zero-extended to a group; '=' for each missing byte.
        const std::uint32_t group =
            std::uint32_t{data[i]} << 16 | (left == 2 ? std::uint32_t{data[i + 1]} << 8 : 0);
        out[o] = Sextet(group, 18);
        out[o + 1] = Sextet(group, 12);
        out[o + 2] = left == 2 ? Sextet(group, 6) : '=';
        out[o + 3] = '=';
        o += 4;
    }
    out[o] = '\0';
    return o;
}

}  // namespace pzorvix
