// The four-byte words of AES key schedules and states, and the parts of
// KeyExpansion that do not depend on how SubWord is computed. Shared by every
// implementation of the cipher.
//
// Four bytes are held in a 32-bit word with byte k in bits 8k to 8k + 7: the
// word is its bytes read as a little-endian number, whatever the machine's
// byte order. A round-key word and a column of the state (row r in byte r)
// are both words of this kind.
#ifndef PZORVIX_CIPHER_AES_WORDS_HPP
#define PZORVIX_CIPHER_AES_WORDS_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cipher/aes.hpp"

namespace pzorvix {
namespace aes {

// Round constants: x^(i-1) in GF(2^8) in the first byte, zero in the other
// three. Entry 0 is never used.
constexpr std::uint32_t Rcon[11] = {
    0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36,
};

// The S-box: the inverse in GF(2^8), 0 for 0, through the affine map of
// FIPS-197 section 5.1.1.
inline constexpr std::uint8_t kSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// Bytes of the round-key array that a key of `keyWords` words fills:
// 4 * (Rounds + 1) words of four bytes, with Rounds = keyWords + 6.
constexpr std::size_t RoundKeyBytes(std::size_t keyWords) {
    return 16 * (keyWords + 7);
}

inline std::uint32_t LoadWord(const std::uint8_t* p) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap32(w);
#endif
    return w;
}

inline void StoreWord(std::uint8_t* p, std::uint32_t w) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap32(w);
#endif
    std::memcpy(p, &w, sizeof w);
}

// Byte k of the result is byte (k + n) mod 4 of `w`.
inline std::uint32_t RotateBytes(std::uint32_t w, unsigned n) {
    return (w >> (8 * n)) | (w << (32 - 8 * n));
}

// (a0, a1, a2, a3) to (a1, a2, a3, a0).
inline std::uint32_t RotWord(std::uint32_t w) {
    return RotateBytes(w, 1);
}

// KeyExpansion for a key of Nk words, which has Nk + 6 rounds and so
// 4 * (Nk + 7) words of round key, with `subWord` replacing each byte of a
// word by its S-box entry. The words come in groups of Nk: the first of a
// group is the word before it through RotWord, SubWord and Rcon, the fifth
// of a group of eight through SubWord, and each is then XORed with the word
// Nk places back, which is read from the array again. Beyond the array, the
// only copy of key material is the one word `temp`. The array is zero after
// the last word, so that every byte of it is written.
template <std::size_t Nk, typename SubWordFn>
inline void KeyExpansionWords(std::uint8_t (&w)[240], const std::uint8_t* key, SubWordFn subWord) {
    static_assert(Nk == 4 || Nk == 6 || Nk == 8, "AES keys are 4, 6 or 8 words");
    constexpr std::size_t kWords = RoundKeyBytes(Nk) / 4;
    for (std::size_t i = 0; i < 4 * Nk; ++i) {
        w[i] = key[i];
    }
    std::uint32_t temp = LoadWord(w + 4 * (Nk - 1));
    for (std::size_t i = Nk; i < kWords; i += Nk) {
        temp = subWord(RotWord(temp)) ^ Rcon[i / Nk];
        for (std::size_t j = 0; j < Nk && i + j < kWords; ++j) {
            if (Nk > 6 && j == 4) {
                temp = subWord(temp);
            }
            temp ^= LoadWord(w + 4 * (i + j - Nk));
            StoreWord(w + 4 * (i + j), temp);
        }
    }
    for (std::size_t i = 4 * kWords; i < sizeof w; ++i) {
        w[i] = 0;
    }
}

// KeyExpansion of ctx.KeyBytes into all 240 bytes of ctx.RoundKeys, by the
// key's length in words: `expand128` writes the 176 bytes of a 4-word key's
// schedule from the key, KeyExpansionWords with `subWord` serves 6 and 8
// words, and any other length leaves the array zero.
template <typename Expand128Fn, typename SubWordFn>
inline void KeyExpansionByLength(CipherContext& ctx, Expand128Fn expand128, SubWordFn subWord) {
    switch (ctx.KeyWords) {
        case 4:
            expand128(ctx.RoundKeys, ctx.KeyBytes);
            std::memset(ctx.RoundKeys + RoundKeyBytes(4), 0,
                        sizeof ctx.RoundKeys - RoundKeyBytes(4));
            break;
        case 6:
            KeyExpansionWords<6>(ctx.RoundKeys, ctx.KeyBytes, subWord);
            break;
        case 8:
            KeyExpansionWords<8>(ctx.RoundKeys, ctx.KeyBytes, subWord);
            break;
        default:
            std::memset(ctx.RoundKeys, 0, sizeof ctx.RoundKeys);
            break;
    }
}

// The schedule of the 128-bit `key` as a constant expression: a key fixed
// when the program is built can have its schedule computed by the compiler
// and kept in read-only data, where nothing writes it and nothing runs to
// fill it. FIPS-197's KeyExpansion byte by byte: w[i] = w[i-4] ^ temp,
// where temp is w[i-1], through RotWord, SubWord and Rcon when i is a
// multiple of 4. Also callable at run time, which the tests do to compare it
// with every implementation's KeyExpansion.
constexpr KeySchedule128 ExpandKey128(const Block& key) {
    KeySchedule128 schedule{};
    std::uint8_t* const w = schedule.RoundKeys;
    for (std::size_t i = 0; i < 16; ++i) {
        w[i] = key[i];
    }
    for (std::size_t i = 4; i < RoundKeyBytes(4) / 4; ++i) {
        std::uint8_t temp[4] = {w[4 * i - 4], w[4 * i - 3], w[4 * i - 2], w[4 * i - 1]};
        if (i % 4 == 0) {
            const std::uint8_t first = temp[0];
            temp[0] = static_cast<std::uint8_t>(kSbox[temp[1]] ^ Rcon[i / 4]);
            temp[1] = kSbox[temp[2]];
            temp[2] = kSbox[temp[3]];
            temp[3] = kSbox[first];
        }
        for (std::size_t k = 0; k < 4; ++k) {
            w[4 * i + k] = static_cast<std::uint8_t>(w[4 * i - 16 + k] ^ temp[k]);
        }
    }
    return schedule;
}

// The context that AesSetKey gives for the 128-bit `key`, as a constant
// expression, from its schedule above.
constexpr CipherContext ExpandedKey128(const Block& key) {
    const KeySchedule128 schedule = ExpandKey128(key);
    CipherContext ctx{};
    ctx.BlockWords = 4;
    ctx.KeyWords = 4;
    ctx.Rounds = 10;
    for (std::size_t i = 0; i < 16; ++i) {
        ctx.KeyBytes[i] = key[i];
    }
    for (std::size_t i = 0; i < sizeof schedule.RoundKeys; ++i) {
        ctx.RoundKeys[i] = schedule.RoundKeys[i];
    }
    return ctx;
}

}  // namespace aes
}  // namespace pzorvix

#endif
