// The POWER8 vector cipher instructions (ISA 2.07's VCIPHER, VCIPHERLAST
// and VSBOX) as an implementation of the cipher, on big-endian 64-bit
// POWER.
//
// VCIPHER is a whole FIPS-197 round, SubBytes, ShiftRows and MixColumns
// followed by the XOR of its second operand, the round key; VCIPHERLAST
// leaves out MixColumns. The instructions number a register's bytes from
// its most significant end and take the state column by column, which is
// the block's byte order in memory: on a big-endian target a block and a
// round key load as they lie, with no byte reordering.
#include "cipher/aes_impl.hpp"

#if defined(PZORVIX_HARDWARE_AES)

#if !defined(__powerpc64__) || !defined(__BIG_ENDIAN__) || !defined(__GNUC__)
#error "this file needs a big-endian 64-bit POWER target and GCC or Clang"
#endif

#include <cstddef>
#include <cstring>

#include "cipher/aes_words.hpp"

// Only the functions marked PZORVIX_AES_TARGET may use POWER8 instructions;
// the rest of the file, and of the library, is built for the target's
// baseline, which has no vector unit at all.
#define PZORVIX_AES_TARGET __attribute__((target("cpu=power8")))

// GCC's names for the instructions, and Clang's.
#if defined(__clang__)
#define PZORVIX_VCIPHER __builtin_altivec_crypto_vcipher
#define PZORVIX_VCIPHERLAST __builtin_altivec_crypto_vcipherlast
#define PZORVIX_VSBOX __builtin_altivec_crypto_vsbox
#else
#define PZORVIX_VCIPHER __builtin_crypto_vcipher
#define PZORVIX_VCIPHERLAST __builtin_crypto_vcipherlast
#define PZORVIX_VSBOX __builtin_crypto_vsbox
#endif

namespace pzorvix {
namespace {

// One vector register, as the crypto built-ins take it, and as four words.
using Vector = unsigned long long __attribute__((vector_size(16)));
using Words = unsigned int __attribute__((vector_size(16)));

PZORVIX_AES_TARGET inline Vector Load(const std::uint8_t* p) {
    Vector v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

PZORVIX_AES_TARGET inline void Store(std::uint8_t* p, Vector v) {
    std::memcpy(p, &v, sizeof v);
}

// SubWord by VSBOX, which substitutes each of the sixteen bytes on its own:
// the word in every lane, and any lane of the result.
PZORVIX_AES_TARGET inline std::uint32_t SubWord(std::uint32_t w) {
    const Words v = {w, w, w, w};
    const Words s = reinterpret_cast<Words>(PZORVIX_VSBOX(reinterpret_cast<Vector>(v)));
    return s[0];
}

// The 128-bit schedule, four words at a time: each new word is the one
// four places back XORed with the one before it, the first with
// SubWord(RotWord(w[i-1])) ^ Rcon.
PZORVIX_AES_TARGET void KeyExpansion128(std::uint8_t* w, const std::uint8_t* key) {
    std::memcpy(w, key, 16);
    std::uint32_t w0 = aes::LoadWord(w);
    std::uint32_t w1 = aes::LoadWord(w + 4);
    std::uint32_t w2 = aes::LoadWord(w + 8);
    std::uint32_t w3 = aes::LoadWord(w + 12);
    for (std::size_t round = 1; round <= 10; ++round) {
        w0 ^= SubWord(aes::RotWord(w3)) ^ aes::Rcon[round];
        w1 ^= w0;
        w2 ^= w1;
        w3 ^= w2;
        std::uint8_t* const roundKey = w + 16 * round;
        aes::StoreWord(roundKey, w0);
        aes::StoreWord(roundKey + 4, w1);
        aes::StoreWord(roundKey + 8, w2);
        aes::StoreWord(roundKey + 12, w3);
    }
}

PZORVIX_AES_TARGET void ExpandKey(CipherContext& ctx) {
    aes::KeyExpansionByLength(ctx, KeyExpansion128, SubWord);
}

PZORVIX_AES_TARGET void EncryptRounds(const std::uint8_t* roundKeys, std::size_t rounds,
                                      const std::uint8_t* in, std::uint8_t* out,
                                      std::uint8_t* state) {
    Vector s = Load(in) ^ Load(roundKeys);
    for (std::size_t round = 1; round < rounds; ++round) {
        s = PZORVIX_VCIPHER(s, Load(roundKeys + 16 * round));
    }
    s = PZORVIX_VCIPHERLAST(s, Load(roundKeys + 16 * rounds));
    Store(out, s);
    if (state != nullptr) {
        aes::StoreRows(state, out);
    }
}

// The two blocks' rounds interleaved, one round key loaded for both, so
// that each VCIPHER of one block issues while the other's is in flight.
PZORVIX_AES_TARGET void EncryptTwoBlocks(const CipherContext& keys, const std::uint8_t* in1,
                                         std::uint8_t* out1, const std::uint8_t* in2,
                                         std::uint8_t* out2, std::uint8_t* state) {
    const std::uint8_t* const roundKeys = keys.RoundKeys;
    const auto rounds = static_cast<std::size_t>(keys.Rounds);
    const Vector first = Load(roundKeys);
    Vector a = Load(in1) ^ first;
    Vector b = Load(in2) ^ first;
    for (std::size_t round = 1; round < rounds; ++round) {
        const Vector k = Load(roundKeys + 16 * round);
        a = PZORVIX_VCIPHER(a, k);
        b = PZORVIX_VCIPHER(b, k);
    }
    const Vector last = Load(roundKeys + 16 * rounds);
    a = PZORVIX_VCIPHERLAST(a, last);
    b = PZORVIX_VCIPHERLAST(b, last);
    Store(out1, a);
    Store(out2, b);
    if (state != nullptr) {
        aes::StoreRows(state, out2);
    }
}

constexpr AesImplementation kPower8 =
    HardwareImplementation<ExpandKey, EncryptRounds, EncryptTwoBlocks>("power8");

}  // namespace

const AesImplementation& AesInstructions() {
    return kPower8;
}

}  // namespace pzorvix

#endif
