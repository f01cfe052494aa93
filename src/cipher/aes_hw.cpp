#include "cipher/aes_hw.hpp"

#if defined(PZORVIX_HARDWARE_AES)

#if !defined(__x86_64__) || !defined(__GNUC__)
#error "PZORVIX_HARDWARE_AES needs an x86-64 target and GCC or Clang"
#endif

#include <cpuid.h>
#include <immintrin.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include "cipher/wipe.hpp"

// Only the functions marked PZORVIX_AES_TARGET may use AES instructions;
// the rest of the file, and of the library, is built for baseline x86-64.
#define PZORVIX_AES_TARGET __attribute__((target("aes")))

namespace pzorvix {
namespace {

// What the CPU check found: unknown until the first key setup or block asks.
// A relaxed atomic is enough: every thread that looks computes the same
// answer, and a thread that reads "unknown" just asks the CPU itself.
enum : int { kUnknown = 0, kPortable = 1, kHardware = 2 };
std::atomic<int> g_implementation{kUnknown};

bool CpuHasAes() {
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    return (ecx & bit_AES) != 0;
}

int Implementation() {
    int impl = g_implementation.load(std::memory_order_relaxed);
    if (impl == kUnknown) {
        impl = CpuHasAes() ? kHardware : kPortable;
        g_implementation.store(impl, std::memory_order_relaxed);
    }
    return impl;
}

PZORVIX_AES_TARGET inline __m128i Load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

PZORVIX_AES_TARGET inline void Store(std::uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// One step of the 128-bit schedule: the next four words from the last four.
// AESKEYGENASSIST gives RotWord(SubWord(w[i-1])) XOR Rcon in its top word;
// the shifts and XORs make w[i-4], w[i-4]^w[i-3], ... up to all four.
template <int RconValue>
PZORVIX_AES_TARGET inline __m128i NextRoundKey128(__m128i k) {
    const __m128i assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k, RconValue), 0xff);
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    k = _mm_xor_si128(k, _mm_slli_si128(k, 8));
    return _mm_xor_si128(k, assist);
}

PZORVIX_AES_TARGET void KeyExpansion128(std::uint8_t* w, const std::uint8_t* key) {
    __m128i k = Load(key);
    Store(w, k);
    k = NextRoundKey128<0x01>(k);
    Store(w + 16, k);
    k = NextRoundKey128<0x02>(k);
    Store(w + 32, k);
    k = NextRoundKey128<0x04>(k);
    Store(w + 48, k);
    k = NextRoundKey128<0x08>(k);
    Store(w + 64, k);
    k = NextRoundKey128<0x10>(k);
    Store(w + 80, k);
    k = NextRoundKey128<0x20>(k);
    Store(w + 96, k);
    k = NextRoundKey128<0x40>(k);
    Store(w + 112, k);
    k = NextRoundKey128<0x80>(k);
    Store(w + 128, k);
    k = NextRoundKey128<0x1b>(k);
    Store(w + 144, k);
    k = NextRoundKey128<0x36>(k);
    Store(w + 160, k);
}

// SubWord by AESKEYGENASSIST, whose lowest result word is SubWord of the
// source's second word.
PZORVIX_AES_TARGET inline std::uint32_t SubWord(std::uint32_t w) {
    const __m128i v = _mm_shuffle_epi32(_mm_cvtsi32_si128(static_cast<int>(w)), 0);
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_aeskeygenassist_si128(v, 0)));
}

inline std::uint32_t LoadWord(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

inline void StoreWord(std::uint8_t* p, std::uint32_t w) {
    p[0] = static_cast<std::uint8_t>(w);
    p[1] = static_cast<std::uint8_t>(w >> 8);
    p[2] = static_cast<std::uint8_t>(w >> 16);
    p[3] = static_cast<std::uint8_t>(w >> 24);
}

constexpr std::uint32_t Rcon[11] = {
    0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36,
};

// The 192- and 256-bit schedules word by word, as in aes.cpp, with SubWord
// done by the AES unit; the array is zero after the last word.
template <int Nk>
PZORVIX_AES_TARGET void KeyExpansionWords(std::uint8_t* w, const std::uint8_t* key) {
    constexpr std::size_t kNk = Nk;
    constexpr std::size_t kWords = 4 * (kNk + 7);
    for (std::size_t i = 0; i < 4 * kNk; ++i) {
        w[i] = key[i];
    }
    std::uint32_t temp = LoadWord(w + 4 * (kNk - 1));
    for (std::size_t i = kNk; i < kWords; ++i) {
        if (i % kNk == 0) {
            temp = SubWord((temp >> 8) | (temp << 24)) ^ Rcon[i / kNk];
        } else if (kNk > 6 && i % kNk == 4) {
            temp = SubWord(temp);
        }
        temp ^= LoadWord(w + 4 * (i - kNk));
        StoreWord(w + 4 * i, temp);
    }
    std::memset(w + 4 * kWords, 0, 240 - 4 * kWords);
}

#if !defined(__OPTIMIZE__)
// An unoptimised build keeps every operand and result of the intrinsics in
// stack slots, round keys among them, and the first round key is the key
// itself. Called right after the hardware code, this overwrites the stack
// it used. An optimised build keeps those values in registers.
__attribute__((noinline)) void ScrubStack() {
    unsigned char area[4096];
    SecureWipe(area, sizeof area);
}
#endif

// The state as the context keeps it, row by row, from the block's column
// order: two rounds of byte interleaving transpose the 4 x 4 bytes.
inline __m128i RowsOf(__m128i columns) {
    const __m128i a = _mm_unpacklo_epi8(columns, _mm_srli_si128(columns, 8));
    return _mm_unpacklo_epi8(a, _mm_srli_si128(a, 8));
}

PZORVIX_AES_TARGET void EncryptBlock(CipherContext& ctx, const std::uint8_t* in,
                                     std::uint8_t* out) {
    const std::uint8_t* const roundKeys = ctx.RoundKeys;
    const auto rounds = static_cast<std::size_t>(ctx.Rounds);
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
    Store(ctx.State, RowsOf(s));
}

}  // namespace

bool AesHardwareSupported() {
    return CpuHasAes();
}

AesImplementation AesActiveImplementation() {
    return Implementation() == kHardware ? AesImplementation::Hardware
                                         : AesImplementation::Portable;
}

bool AesUseImplementation(AesImplementation impl) {
    if (impl == AesImplementation::Hardware && !CpuHasAes()) {
        return false;
    }
    g_implementation.store(impl == AesImplementation::Hardware ? kHardware : kPortable,
                           std::memory_order_relaxed);
    return true;
}

bool HardwareKeyExpansion(CipherContext& ctx) {
    if (Implementation() != kHardware) {
        return false;
    }
    switch (ctx.KeyWords) {
        case 4:
            KeyExpansion128(ctx.RoundKeys, ctx.KeyBytes);
            std::memset(ctx.RoundKeys + 176, 0, sizeof ctx.RoundKeys - 176);
            break;
        case 6:
            KeyExpansionWords<6>(ctx.RoundKeys, ctx.KeyBytes);
            break;
        default:
            KeyExpansionWords<8>(ctx.RoundKeys, ctx.KeyBytes);
            break;
    }
#if !defined(__OPTIMIZE__)
    ScrubStack();
#endif
    return true;
}

bool HardwareEncryptBlock(CipherContext& ctx, const std::uint8_t* in, std::uint8_t* out) {
    if (Implementation() != kHardware) {
        return false;
    }
    EncryptBlock(ctx, in, out);
#if !defined(__OPTIMIZE__)
    ScrubStack();
#endif
    return true;
}

}  // namespace pzorvix

#else  // no hardware path in this build

namespace pzorvix {

bool AesHardwareSupported() {
    return false;
}

AesImplementation AesActiveImplementation() {
    return AesImplementation::Portable;
}

bool AesUseImplementation(AesImplementation impl) {
    return impl == AesImplementation::Portable;
}

}  // namespace pzorvix

#endif
