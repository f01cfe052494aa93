// The scalar AES instructions of 64-bit RISC-V (the Zkne extension:
// aes64es, aes64esm, aes64ks1i, aes64ks2) as an implementation of the
// cipher, written as inline assembly: GCC 12 has no intrinsics for them.
//
// The state is two 64-bit registers, bytes 0 to 7 of the block and bytes 8
// to 15, little-endian. aes64esm gives one half of SubBytes, ShiftRows and
// MixColumns of the whole state (the half its first operand holds), so a
// round is two of them with the operands swapped, then the round key's XOR;
// aes64es the same without MixColumns, for the last round.
//
// The CPU check (cpu_linux.cpp) chooses this file's code where Linux's
// riscv_hwprobe reports Zkne and Zkt, the extension that makes these
// instructions' timing independent of their operands; without both, the
// portable cipher runs.
#include "cipher/aes_impl.hpp"

#if defined(PZORVIX_HARDWARE_AES)

#if !defined(__riscv) || __riscv_xlen != 64 || !defined(__GNUC__) || \
    __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "this file needs a little-endian 64-bit RISC-V target and GCC or Clang"
#endif

#include <cstddef>
#include <cstring>
#include <utility>

#include "cipher/aes_words.hpp"

// Each instruction is assembled with the extension enabled for it alone;
// the rest of the library is built for the target's baseline.
#define PZORVIX_ZKNE_INSTRUCTION(text) ".option push\n.option arch, +zkne\n" text "\n.option pop"

namespace pzorvix {
namespace {

inline std::uint64_t Aes64Es(std::uint64_t low, std::uint64_t high) {
    std::uint64_t result;
    __asm__(PZORVIX_ZKNE_INSTRUCTION("aes64es %0, %1, %2") : "=r"(result) : "r"(low), "r"(high));
    return result;
}

inline std::uint64_t Aes64Esm(std::uint64_t low, std::uint64_t high) {
    std::uint64_t result;
    __asm__(PZORVIX_ZKNE_INSTRUCTION("aes64esm %0, %1, %2") : "=r"(result) : "r"(low), "r"(high));
    return result;
}

// SubWord(RotWord(w)) ^ Rcon[RoundNumber + 1] of the high word w of
// `words`, in both halves of the result; round number 10 leaves out RotWord
// and Rcon, which gives SubWord alone.
template <unsigned RoundNumber>
inline std::uint64_t Aes64Ks1i(std::uint64_t words) {
    static_assert(RoundNumber <= 10, "aes64ks1i takes round numbers 0 to 10");
    std::uint64_t result;
    __asm__(PZORVIX_ZKNE_INSTRUCTION("aes64ks1i %0, %1, %2")
            : "=r"(result)
            : "r"(words), "i"(RoundNumber));
    return result;
}

// The next two words of a schedule from `temp` (its high word) and the two
// words four places back: low t ^ w0, high t ^ w0 ^ w1.
inline std::uint64_t Aes64Ks2(std::uint64_t temp, std::uint64_t back) {
    std::uint64_t result;
    __asm__(PZORVIX_ZKNE_INSTRUCTION("aes64ks2 %0, %1, %2") : "=r"(result) : "r"(temp), "r"(back));
    return result;
}

inline std::uint64_t Load(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void Store(std::uint8_t* p, std::uint64_t v) {
    std::memcpy(p, &v, sizeof v);
}

inline std::uint32_t SubWord(std::uint32_t w) {
    return static_cast<std::uint32_t>(Aes64Ks1i<10>(std::uint64_t{w} << 32));
}

// One round key of the 128-bit schedule from the last: words 0 and 1 in
// `low`, 2 and 3 in `high`.
template <unsigned RoundNumber>
inline void NextRoundKey128(std::uint64_t& low, std::uint64_t& high, std::uint8_t* roundKey) {
    low = Aes64Ks2(Aes64Ks1i<RoundNumber>(high), low);
    high = Aes64Ks2(low, high);
    Store(roundKey, low);
    Store(roundKey + 8, high);
}

template <unsigned... RoundNumber>
inline void NextRoundKeys128(std::uint8_t* w, std::uint64_t low, std::uint64_t high,
                             std::integer_sequence<unsigned, RoundNumber...>) {
    (NextRoundKey128<RoundNumber>(low, high, w + std::size_t{16} * (RoundNumber + 1)), ...);
}

void KeyExpansion128(std::uint8_t* w, const std::uint8_t* key) {
    const std::uint64_t low = Load(key);
    const std::uint64_t high = Load(key + 8);
    Store(w, low);
    Store(w + 8, high);
    NextRoundKeys128(w, low, high, std::make_integer_sequence<unsigned, 10>());
}

void ExpandKey(CipherContext& ctx) {
    aes::KeyExpansionByLength(ctx, KeyExpansion128, SubWord);
}

struct State {
    std::uint64_t low;
    std::uint64_t high;
};

inline State LoadState(const std::uint8_t* p, const std::uint8_t* roundKey) {
    return State{Load(p) ^ Load(roundKey), Load(p + 8) ^ Load(roundKey + 8)};
}

inline void Round(State& s, const std::uint8_t* roundKey) {
    const std::uint64_t low = Aes64Esm(s.low, s.high) ^ Load(roundKey);
    s.high = Aes64Esm(s.high, s.low) ^ Load(roundKey + 8);
    s.low = low;
}

inline void LastRound(State& s, const std::uint8_t* roundKey) {
    const std::uint64_t low = Aes64Es(s.low, s.high) ^ Load(roundKey);
    s.high = Aes64Es(s.high, s.low) ^ Load(roundKey + 8);
    s.low = low;
}

inline void StoreState(std::uint8_t* p, const State& s) {
    Store(p, s.low);
    Store(p + 8, s.high);
}

void EncryptRounds(const std::uint8_t* roundKeys, std::size_t rounds, const std::uint8_t* in,
                   std::uint8_t* out, std::uint8_t* state) {
    State s = LoadState(in, roundKeys);
    for (std::size_t round = 1; round < rounds; ++round) {
        Round(s, roundKeys + 16 * round);
    }
    LastRound(s, roundKeys + 16 * rounds);
    StoreState(out, s);
    if (state != nullptr) {
        aes::StoreRows(state, out);
    }
}

// The two blocks' rounds interleaved, so that the instructions of one
// block fill the time the other waits on its own previous round.
void EncryptTwoBlocks(const CipherContext& keys, const std::uint8_t* in1, std::uint8_t* out1,
                      const std::uint8_t* in2, std::uint8_t* out2, std::uint8_t* state) {
    const std::uint8_t* const roundKeys = keys.RoundKeys;
    const auto rounds = static_cast<std::size_t>(keys.Rounds);
    State a = LoadState(in1, roundKeys);
    State b = LoadState(in2, roundKeys);
    for (std::size_t round = 1; round < rounds; ++round) {
        Round(a, roundKeys + 16 * round);
        Round(b, roundKeys + 16 * round);
    }
    LastRound(a, roundKeys + 16 * rounds);
    LastRound(b, roundKeys + 16 * rounds);
    StoreState(out1, a);
    StoreState(out2, b);
    if (state != nullptr) {
        aes::StoreRows(state, out2);
    }
}

constexpr AesImplementation kZkne =
    HardwareImplementation<ExpandKey, EncryptRounds, EncryptTwoBlocks>("zkne");

}  // namespace

const AesImplementation& AesInstructions() {
    return kZkne;
}

}  // namespace pzorvix

#endif
