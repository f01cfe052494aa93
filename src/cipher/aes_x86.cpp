// The AES instructions of x86-64 and 32-bit x86 (AES-NI) as an
// implementation of the cipher.
#include "cipher/aes_impl.hpp"

#if defined(PZORVIX_HARDWARE_AES)

#if !(defined(__x86_64__) || defined(__i386__)) || !defined(__GNUC__)
#error "this file needs an x86 target and GCC or Clang"
#endif

#include <immintrin.h>

#include <cstddef>
#include <utility>

#include "cipher/aes_words.hpp"

// Only the functions marked PZORVIX_AES_TARGET may use AES instructions, and
// the SSE2 ones they imply; the rest of the file, and of the library, is
// built for baseline x86-64 or i686.
#define PZORVIX_AES_TARGET __attribute__((target("aes")))

namespace pzorvix {
namespace {

PZORVIX_AES_TARGET inline __m128i Load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

PZORVIX_AES_TARGET inline void Store(std::uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// One step of the 128-bit schedule: the next four words from the last four.
// AESKEYGENASSIST gives RotWord(SubWord(w[i-1])) XOR Rcon in its top word;
// the shifts and XORs make w[i-4], w[i-4]^w[i-3], ... up to all four.
template <std::uint32_t RconValue>
PZORVIX_AES_TARGET inline __m128i NextRoundKey128(__m128i k) {
    const __m128i assist =
        _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k, static_cast<int>(RconValue)), 0xff);
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    k = _mm_xor_si128(k, _mm_slli_si128(k, 8));
    return _mm_xor_si128(k, assist);
}

// The ten steps, one per round key, unrolled: the round constant is an
// immediate operand.
template <std::size_t... Step>
PZORVIX_AES_TARGET inline void NextRoundKeys128(std::uint8_t* w, __m128i k,
                                                std::index_sequence<Step...>) {
    ((k = NextRoundKey128<aes::Rcon[Step + 1]>(k), Store(w + 16 * (Step + 1), k)), ...);
}

PZORVIX_AES_TARGET void KeyExpansion128(std::uint8_t* w, const std::uint8_t* key) {
    const __m128i k = Load(key);
    Store(w, k);
    NextRoundKeys128(w, k, std::make_index_sequence<10>());
}

// SubWord by AESKEYGENASSIST, whose lowest result word is SubWord of the
// source's second word.
PZORVIX_AES_TARGET inline std::uint32_t SubWord(std::uint32_t w) {
    const __m128i v = _mm_shuffle_epi32(_mm_cvtsi32_si128(static_cast<int>(w)), 0);
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_aeskeygenassist_si128(v, 0)));
}

// The state as the context keeps it, row by row, from the block's column
// order: two rounds of byte interleaving transpose the 4 x 4 bytes.
PZORVIX_AES_TARGET inline __m128i RowsOf(__m128i columns) {
    const __m128i a = _mm_unpacklo_epi8(columns, _mm_srli_si128(columns, 8));
    return _mm_unpacklo_epi8(a, _mm_srli_si128(a, 8));
}

PZORVIX_AES_TARGET void EncryptRounds(const std::uint8_t* roundKeys, std::size_t rounds,
                                      const std::uint8_t* in, std::uint8_t* out,
                                      std::uint8_t* state) {
    __m128i s = _mm_xor_si128(Load(in), Load(roundKeys));
    // Every key length has at least ten rounds; the first nine unroll.
    for (std::size_t round = 1; round < 10; ++round) {
        s = _mm_aesenc_si128(s, Load(roundKeys + 16 * round));
    }
    for (std::size_t round = 10; round < rounds; ++round) {
        s = _mm_aesenc_si128(s, Load(roundKeys + 16 * round));
    }
    s = _mm_aesenclast_si128(s, Load(roundKeys + 16 * rounds));
    Store(out, s);
    if (state != nullptr) {
        Store(state, RowsOf(s));
    }
}

// Two streams of AESENC, one round key loaded for both: the AES unit is
// pipelined, so the second block's round issues while the first's is still
// in flight, and the pair takes little longer than one block.
PZORVIX_AES_TARGET void EncryptTwoBlocks(const CipherContext& keys, const std::uint8_t* in1,
                                         std::uint8_t* out1, const std::uint8_t* in2,
                                         std::uint8_t* out2, std::uint8_t* state) {
    const std::uint8_t* const roundKeys = keys.RoundKeys;
    const auto rounds = static_cast<std::size_t>(keys.Rounds);
    const __m128i first = Load(roundKeys);
    __m128i a = _mm_xor_si128(Load(in1), first);
    __m128i b = _mm_xor_si128(Load(in2), first);
    for (std::size_t round = 1; round < 10; ++round) {
        const __m128i k = Load(roundKeys + 16 * round);
        a = _mm_aesenc_si128(a, k);
        b = _mm_aesenc_si128(b, k);
    }
    for (std::size_t round = 10; round < rounds; ++round) {
        const __m128i k = Load(roundKeys + 16 * round);
        a = _mm_aesenc_si128(a, k);
        b = _mm_aesenc_si128(b, k);
    }
    const __m128i last = Load(roundKeys + 16 * rounds);
    a = _mm_aesenclast_si128(a, last);
    b = _mm_aesenclast_si128(b, last);
    Store(out1, a);
    Store(out2, b);
    if (state != nullptr) {
        Store(state, RowsOf(b));
    }
}

PZORVIX_AES_TARGET void ExpandKey(CipherContext& ctx) {
    aes::KeyExpansionByLength(ctx, KeyExpansion128, SubWord);
}

constexpr AesImplementation kAesNi =
    HardwareImplementation<ExpandKey, EncryptRounds, EncryptTwoBlocks>("aes-ni");

}  // namespace

const AesImplementation& AesInstructions() {
    return kAesNi;
}

}  // namespace pzorvix

#endif
