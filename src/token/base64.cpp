#include "token/base64.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pzorvix {
namespace {

// The alphabet computed rather than looked up, so that no address depends
// on the data. A sextet v is 'A' + v below 26; from 26 on 6 more ('a' + v -
// 26); from 52 on 75 less ('0' + v - 52); from 62 on 15 less ('+'); and
// from 63 on 3 more ('/'). Applied in that order, no step takes a value
// below 0 or above 255. Whether v is t or more is bit 7 of v + 128 - t.
constexpr std::uint64_t kBytes = 0x0101010101010101;

// A byte of all ones where the byte of `v` (0 to 63) is `t` or more, of
// zeros elsewhere.
inline std::uint64_t AtLeast(std::uint64_t v, std::uint64_t t) {
    const std::uint64_t bit = ((v + (128 - t) * kBytes) >> 7) & kBytes;
    return (bit << 8) - bit;
}

// The characters of eight sextets at once, one in each byte of `v`.
inline std::uint64_t Characters(std::uint64_t v) {
    std::uint64_t c = v + 'A' * kBytes;
    c += AtLeast(v, 26) & (6 * kBytes);
    c -= AtLeast(v, 52) & (75 * kBytes);
    c -= AtLeast(v, 62) & (15 * kBytes);
    c += AtLeast(v, 63) & (3 * kBytes);
    return c;
}

// The character for bits `shift` to `shift + 5` of `group`.
inline char Sextet(std::uint32_t group, unsigned shift) {
    return static_cast<char>(Characters((group >> shift) & 0x3f) & 0xff);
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

// Eight characters for the 48 bits at the top of `bits`, most significant
// first: the 48 bits split in halves, quarters and eighths, each part moved
// into its own half, quarter and byte of a word, which puts sextet k in
// byte k; then all eight characters at once, stored a byte at a time.
inline void EncodeTop48(std::uint64_t bits, char* out) {
    std::uint64_t x = (bits >> 40) | ((bits >> 16) & 0xffffff) << 32;
    x = ((x >> 12) & 0x00000fff00000fff) | (x & 0x00000fff00000fff) << 16;
    x = ((x >> 6) & 0x003f003f003f003f) | (x & 0x003f003f003f003f) << 8;
    const std::uint64_t text = Characters(x);
    for (unsigned k = 0; k < 8; ++k) {
        out[k] = static_cast<char>((text >> (8 * k)) & 0xff);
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
