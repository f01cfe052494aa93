// The token's chain of dependent steps written as tightly as AES-NI and
// SSSE3 allow, for the floor: every value in registers from the clock's
// second to the text, the derived key's schedule made one round key at a
// time with the two blocks' rounds right behind it, and the body's text
// made from the three blocks in registers. Nothing is wiped and nothing
// is checked: it is a measure, not a token encoder (the benchmark checks
// that it gives the library's text).
#include "floor_x86.hpp"

#if defined(__x86_64__) && defined(__GNUC__)

#include <immintrin.h>

#include <cstring>

#include "token/base64_ssse3.hpp"

#define PZORVIX_FLOOR_TARGET __attribute__((target("aes,ssse3")))

namespace bench {
namespace {

PZORVIX_FLOOR_TARGET inline __m128i Load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The nonce block of `seconds`: the draw's five digits with leading zeros
// as bytes of one word, shifted down past the zeros the count drops.
PZORVIX_FLOOR_TARGET inline __m128i Nonce(std::int64_t seconds) {
    std::uint32_t v = (static_cast<std::uint32_t>(seconds) * 214013u + 2531011u) >> 16 & 0x7fff;
    const unsigned digits = 1u + static_cast<unsigned>(v >= 10) + static_cast<unsigned>(v >= 100) +
                            static_cast<unsigned>(v >= 1000) + static_cast<unsigned>(v >= 10000);
    std::uint64_t text = 0;
    for (int i = 4; i >= 0; --i) {
        text |= std::uint64_t{'0' + v % 10} << (8 * i);
        v /= 10;
    }
    return _mm_cvtsi64_si128(static_cast<long long>(text >> (8 * (5 - digits))));
}

template <int Rcon>
PZORVIX_FLOOR_TARGET inline __m128i Next(__m128i k) {
    const __m128i assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k, Rcon), 0xff);
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    k = _mm_xor_si128(k, _mm_slli_si128(k, 8));
    return _mm_xor_si128(k, assist);
}

}  // namespace

PZORVIX_FLOOR_TARGET void FloorChainAesNi(const std::uint8_t* masterRoundKeys,
                                          const std::uint8_t* sn, char* text,
                                          std::int64_t seconds) {
    const __m128i nonce = Nonce(seconds);
    __m128i s = _mm_xor_si128(nonce, Load(masterRoundKeys));
    for (std::size_t round = 1; round < 10; ++round) {
        s = _mm_aesenc_si128(s, Load(masterRoundKeys + 16 * round));
    }
    __m128i k = _mm_aesenclast_si128(s, Load(masterRoundKeys + 160));
    __m128i a = _mm_xor_si128(Load(sn), k);
    __m128i b = _mm_xor_si128(Load(sn + 16), k);
#define PZORVIX_FLOOR_ROUND(rcon) \
    k = Next<rcon>(k);            \
    a = _mm_aesenc_si128(a, k);   \
    b = _mm_aesenc_si128(b, k);
    PZORVIX_FLOOR_ROUND(0x01)
    PZORVIX_FLOOR_ROUND(0x02)
    PZORVIX_FLOOR_ROUND(0x04)
    PZORVIX_FLOOR_ROUND(0x08)
    PZORVIX_FLOOR_ROUND(0x10)
    PZORVIX_FLOOR_ROUND(0x20)
    PZORVIX_FLOOR_ROUND(0x40)
    PZORVIX_FLOOR_ROUND(0x80)
    PZORVIX_FLOOR_ROUND(0x1b)
#undef PZORVIX_FLOOR_ROUND
    k = Next<0x36>(k);
    a = _mm_aesenclast_si128(a, k);
    b = _mm_aesenclast_si128(b, k);
    using pzorvix::ssse3::Characters;
    using pzorvix::ssse3::Sextets;
    auto* out = reinterpret_cast<__m128i*>(text);
    _mm_storeu_si128(out, Characters(Sextets<0>(a)));
    _mm_storeu_si128(out + 1, Characters(Sextets<0>(_mm_alignr_epi8(b, a, 12))));
    _mm_storeu_si128(out + 2, Characters(Sextets<0>(_mm_alignr_epi8(nonce, b, 8))));
    _mm_storeu_si128(out + 3, Characters(Sextets<4>(nonce)));
    text[64] = '\0';
}

}  // namespace bench

#endif
