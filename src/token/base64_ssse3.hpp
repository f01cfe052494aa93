// The Base64 alphabet in SSSE3 vector instructions, with no table in
// memory: the sextets of twelve bytes and the sixteen characters they
// become. The functions carry their own target attribute, so a file built
// for baseline x86 may include this and call them from functions marked for
// SSSE3 (or more) only when the CPU has it.
#ifndef PZORVIX_TOKEN_BASE64_SSSE3_HPP
#define PZORVIX_TOKEN_BASE64_SSSE3_HPP

#if !(defined(__x86_64__) || defined(__i386__)) || !defined(__GNUC__)
#error "this header needs an x86 target and GCC or Clang"
#endif

#include <tmmintrin.h>

#include <cstdint>

#define PZORVIX_SSSE3_TARGET __attribute__((target("ssse3")))

namespace pzorvix {
namespace ssse3 {

// The 64 characters' sextets for the twelve bytes starting at byte `first`
// of `block`, one sextet in each byte of the result, in text order.
//
// Each group of three bytes b0 b1 b2 goes into one 32-bit lane as the
// bytes b1 b0 b2 b1, so that its low 16-bit half reads b0:b1 and its high
// half b1:b2. Then the sextets sit at bits 10 and 4 of the low half and
// bits 6 and 0 of the high half; a multiply-high moves the first and third
// down to bits 0 of their halves and a multiply-low the second and fourth up
// to bits 8, which leaves them in bytes 0, 1, 2 and 3 of the lane.
template <int First>
PZORVIX_SSSE3_TARGET inline __m128i Sextets(__m128i block) {
    const __m128i groups = _mm_shuffle_epi8(
        block, _mm_setr_epi8(First + 1, First, First + 2, First + 1, First + 4, First + 3,
                             First + 5, First + 4, First + 7, First + 6, First + 8, First + 7,
                             First + 10, First + 9, First + 11, First + 10));
    const __m128i firstThird = _mm_mulhi_epu16(_mm_and_si128(groups, _mm_set1_epi32(0x0fc0fc00)),
                                               _mm_set1_epi32(0x04000040));
    const __m128i secondFourth = _mm_mullo_epi16(_mm_and_si128(groups, _mm_set1_epi32(0x003f03f0)),
                                                 _mm_set1_epi32(0x01000010));
    return _mm_or_si128(firstThird, secondFourth);
}

// Sixteen byte-wise sums, written with the compilers' vector types (PADDB).
PZORVIX_SSSE3_TARGET inline __m128i AddBytes(__m128i a, __m128i b) {
    using Bytes = std::uint8_t __attribute__((vector_size(16)));
    return reinterpret_cast<__m128i>(reinterpret_cast<Bytes>(a) + reinterpret_cast<Bytes>(b));
}

// The alphabet as offsets: a sextet v is 'A' + v below 26, 'a' + v - 26
// below 52, '0' + v - 52 below 62, then '+' and '/'. Each byte is mapped to
// the index of its range in a 16-byte table of offsets: 13 for the capitals,
// 0 for the small letters, 1 to 10 for the digits (v - 51), 11 for '+' and 12
// for '/'; one shuffle looks the offsets up and an add applies them.
PZORVIX_SSSE3_TARGET inline __m128i Characters(__m128i sextets) {
    __m128i range = _mm_subs_epu8(sextets, _mm_set1_epi8(51));
    const __m128i capital = _mm_cmpgt_epi8(_mm_set1_epi8(26), sextets);
    range = _mm_or_si128(range, _mm_and_si128(capital, _mm_set1_epi8(13)));
    const __m128i offsets =
        _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    return AddBytes(_mm_shuffle_epi8(offsets, range), sextets);
}

}  // namespace ssse3
}  // namespace pzorvix

#endif
