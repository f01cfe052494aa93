// The AES instructions of ARMv8 as an implementation of the cipher: the
// Cryptography Extension of 64-bit ARM, and the same instructions in the
// AArch32 state of ARMv8 processors running 32-bit ARM code, whose
// intrinsics are the same.
//
// AESE is AddRoundKey, then SubBytes and ShiftRows, in one instruction, and
// AESMC is MixColumns, so a FIPS-197 round (SubBytes, ShiftRows,
// MixColumns, AddRoundKey) starts with the round key before it: round key
// r goes into the AESE of round r + 1, and the last one is XORed in after
// the final AESE.
#include "cipher/aes_impl.hpp"

#if defined(PZORVIX_HARDWARE_AES)

#if !((defined(__aarch64__) && !defined(__AARCH64EB__)) || \
      (defined(__arm__) && !defined(__ARMEB__))) ||        \
    !defined(__GNUC__)
#error "this file needs a little-endian aarch64 or 32-bit ARM target and GCC or Clang"
#endif

#include <arm_neon.h>

#include <cstddef>

#include "cipher/aes_words.hpp"

// Only the functions marked PZORVIX_AES_TARGET may use AES instructions;
// the rest of the file, and of the library, is built for baseline ARMv8-A,
// or for ARMv7 with no Advanced SIMD (Debian's armhf), where the target
// also brings the SIMD registers.
#if defined(__clang__)
#define PZORVIX_AES_TARGET __attribute__((target("aes")))
#elif defined(__aarch64__)
#define PZORVIX_AES_TARGET __attribute__((target("+crypto")))
#else
#define PZORVIX_AES_TARGET __attribute__((target("fpu=crypto-neon-fp-armv8")))
#endif

namespace pzorvix {
namespace {

// SubWord by AESE with a zero round key: the word in all four columns, so
// that ShiftRows, which only moves bytes between columns, changes nothing,
// and each column comes out as SubWord of the word.
PZORVIX_AES_TARGET inline std::uint32_t SubWord(std::uint32_t w) {
    const uint8x16_t v = vreinterpretq_u8_u32(vdupq_n_u32(w));
    return vgetq_lane_u32(vreinterpretq_u32_u8(vaeseq_u8(v, vdupq_n_u8(0))), 0);
}

// One step of the 128-bit schedule: the next four words from the last four.
// The shifts and XORs make w[i-4], w[i-4]^w[i-3], ... up to all four, and
// each is XORed with SubWord(RotWord(w[i-1])) ^ Rcon.
PZORVIX_AES_TARGET inline uint8x16_t NextRoundKey128(uint8x16_t k, std::uint32_t rcon) {
    const std::uint32_t temp =
        SubWord(aes::RotWord(vgetq_lane_u32(vreinterpretq_u32_u8(k), 3))) ^ rcon;
    const uint8x16_t zero = vdupq_n_u8(0);
    k = veorq_u8(k, vextq_u8(zero, k, 12));
    k = veorq_u8(k, vextq_u8(zero, k, 8));
    return veorq_u8(k, vreinterpretq_u8_u32(vdupq_n_u32(temp)));
}

PZORVIX_AES_TARGET void KeyExpansion128(std::uint8_t* w, const std::uint8_t* key) {
    uint8x16_t k = vld1q_u8(key);
    vst1q_u8(w, k);
    for (std::size_t round = 1; round <= 10; ++round) {
        k = NextRoundKey128(k, aes::Rcon[round]);
        vst1q_u8(w + 16 * round, k);
    }
}

PZORVIX_AES_TARGET void ExpandKey(CipherContext& ctx) {
    aes::KeyExpansionByLength(ctx, KeyExpansion128, SubWord);
}

// The state as the context keeps it, row by row, from the block's column
// order: one table lookup on aarch64, two rounds of byte interleaving
// (VZIP) on 32-bit ARM, which has no 16-byte lookup.
PZORVIX_AES_TARGET inline uint8x16_t RowsOf(uint8x16_t columns) {
#if defined(__aarch64__)
    static constexpr std::uint8_t kTranspose[16] = {0, 4, 8,  12, 1, 5, 9,  13,
                                                    2, 6, 10, 14, 3, 7, 11, 15};
    return vqtbl1q_u8(columns, vld1q_u8(kTranspose));
#else
    const uint8x8x2_t a = vzip_u8(vget_low_u8(columns), vget_high_u8(columns));
    const uint8x8x2_t b = vzip_u8(a.val[0], a.val[1]);
    return vcombine_u8(b.val[0], b.val[1]);
#endif
}

PZORVIX_AES_TARGET void EncryptRounds(const std::uint8_t* roundKeys, std::size_t rounds,
                                      const std::uint8_t* in, std::uint8_t* out,
                                      std::uint8_t* state) {
    uint8x16_t s = vld1q_u8(in);
    for (std::size_t round = 0; round + 1 < rounds; ++round) {
        s = vaesmcq_u8(vaeseq_u8(s, vld1q_u8(roundKeys + 16 * round)));
    }
    s = veorq_u8(vaeseq_u8(s, vld1q_u8(roundKeys + 16 * (rounds - 1))),
                 vld1q_u8(roundKeys + 16 * rounds));
    vst1q_u8(out, s);
    if (state != nullptr) {
        vst1q_u8(state, RowsOf(s));
    }
}

// The two blocks' rounds interleaved, one round key loaded for both: each
// AESE/AESMC pair of one block starts while the other's is in flight,
// rather than waiting on its own previous round.
PZORVIX_AES_TARGET void EncryptTwoBlocks(const CipherContext& keys, const std::uint8_t* in1,
                                         std::uint8_t* out1, const std::uint8_t* in2,
                                         std::uint8_t* out2, std::uint8_t* state) {
    const std::uint8_t* const roundKeys = keys.RoundKeys;
    const auto rounds = static_cast<std::size_t>(keys.Rounds);
    uint8x16_t a = vld1q_u8(in1);
    uint8x16_t b = vld1q_u8(in2);
    for (std::size_t round = 0; round + 1 < rounds; ++round) {
        const uint8x16_t k = vld1q_u8(roundKeys + 16 * round);
        a = vaesmcq_u8(vaeseq_u8(a, k));
        b = vaesmcq_u8(vaeseq_u8(b, k));
    }
    const uint8x16_t k = vld1q_u8(roundKeys + 16 * (rounds - 1));
    const uint8x16_t last = vld1q_u8(roundKeys + 16 * rounds);
    a = veorq_u8(vaeseq_u8(a, k), last);
    b = veorq_u8(vaeseq_u8(b, k), last);
    vst1q_u8(out1, a);
    vst1q_u8(out2, b);
    if (state != nullptr) {
        vst1q_u8(state, RowsOf(b));
    }
}

constexpr AesImplementation kArmCe =
    HardwareImplementation<ExpandKey, EncryptRounds, EncryptTwoBlocks>("armv8-ce");

}  // namespace

const AesImplementation& AesInstructions() {
    return kArmCe;
}

}  // namespace pzorvix

#endif
