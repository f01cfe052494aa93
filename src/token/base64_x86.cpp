// The token body's Base64 text with SSSE3: twelve bytes become sixteen
// characters in a few vector instructions, with no table in memory.
#include "token/base64.hpp"

#if defined(PZORVIX_HARDWARE_AES) && (defined(__x86_64__) || defined(__i386__))

#include <tmmintrin.h>

#include <cstdint>

#include "token/base64_ssse3.hpp"

// Only the functions marked PZORVIX_SSSE3_TARGET use SSSE3; the caller
// reaches them only when the CPU check found it.
namespace pzorvix {
namespace {

PZORVIX_SSSE3_TARGET inline __m128i Load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

PZORVIX_SSSE3_TARGET inline void Store(char* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

}  // namespace

// The body is read as the three 16-byte blocks it is made of, which the
// cipher and the nonce have just stored whole: a load across two of those
// stores would have to wait for both to reach the cache. The twelve bytes
// from byte 12 and from byte 24 are put together from two blocks each in
// registers (PALIGNR).
PZORVIX_SSSE3_TARGET void Base64EncodeBodySsse3(const std::uint8_t* body, char* text) {
    const __m128i c1 = Load(body);
    const __m128i c2 = Load(body + 16);
    const __m128i nonce = Load(body + 32);
    Store(text, ssse3::Characters(ssse3::Sextets<0>(c1)));
    Store(text + 16, ssse3::Characters(ssse3::Sextets<0>(_mm_alignr_epi8(c2, c1, 12))));
    Store(text + 32, ssse3::Characters(ssse3::Sextets<0>(_mm_alignr_epi8(nonce, c2, 8))));
    Store(text + 48, ssse3::Characters(ssse3::Sextets<4>(nonce)));
    text[64] = '\0';
}

}  // namespace pzorvix

#endif
