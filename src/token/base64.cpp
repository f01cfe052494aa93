#include "token/base64.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pzorvix {
namespace {

constexpr char kAlphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The character for bits `shift` to `shift + 5` of `group`.
inline char Sextet(std::uint32_t group, unsigned shift) {
    return kAlphabet[(group >> shift) & 0x3f];
}

// The eight bytes at `p` as a number, the first the most significant.
inline std::uint64_t LoadBigEndian64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
#elif !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_BIG_ENDIAN__
    v = std::uint64_t{p[0]} << 56 | std::uint64_t{p[1]} << 48 | std::uint64_t{p[2]} << 40 |
        std::uint64_t{p[3]} << 32 | std::uint64_t{p[4]} << 24 | std::uint64_t{p[5]} << 16 |
        std::uint64_t{p[6]} << 8 | std::uint64_t{p[7]};
#endif
    return v;
}

// Eight characters for the 48 bits at the top of `bits`, most significant first.
inline void EncodeTop48(std::uint64_t bits, char* out) {
    for (unsigned k = 0; k < 8; ++k) {
        out[k] = kAlphabet[(bits >> (58 - 6 * k)) & 0x3f];
    }
}

}  // namespace

void Base64EncodeBody(const std::uint8_t* body, char* text) {
    // Six bytes at a time from eight-byte loads; the last six end the 48,
    // so they are the low six of the eight bytes before the end.
    for (std::size_t i = 0; i < 7; ++i) {
        EncodeTop48(LoadBigEndian64(body + 6 * i), text + 8 * i);
    }
    EncodeTop48(LoadBigEndian64(body + 40) << 16, text + 56);
    text[64] = '\0';
}

std::int32_t Base64Encode(const std::uint8_t* data, char* out, std::int32_t n) {
    std::int32_t i = 0;
    std::int32_t o = 0;
    // Two groups of three bytes at a time while eight bytes can be read:
    // the first six, most significant first, are 48 bits, eight characters.
    for (; n - i >= 8; i += 6, o += 8) {
        EncodeTop48(LoadBigEndian64(data + i), out + o);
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
