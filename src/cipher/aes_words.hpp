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
#include "cipher/aes_bitsliced.hpp"

namespace pzorvix {
namespace aes {

// Round constants: x^(i-1) in GF(2^8) in the first byte, zero in the other
// three. Entry 0 is never used.
constexpr std::uint32_t Rcon[11] = {
    0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36,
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

// The state as a context keeps it, row by row (CipherContext::State), from
// the block written column by column at `block`.
inline void StoreRows(std::uint8_t* state, const std::uint8_t* block) {
    for (std::size_t r = 0; r < 4; ++r) {
        for (std::size_t c = 0; c < 4; ++c) {
            state[4 * r + c] = block[r + 4 * c];
        }
    }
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
// fill it. FIPS-197's KeyExpansion: w[i] = w[i-4] ^ temp, where temp is
// w[i-1], through RotWord, SubWord and Rcon when i is a multiple of 4, with
// SubWord the S-box circuit; then each round key in bitsliced form. Also
// callable at run time, in constant time like the cipher (no table, no
// branch on the key), which the tests do to compare it with every
// implementation's KeyExpansion. The bytes are the same on every host.
constexpr KeySchedule128 ExpandKey128(const Block& key) {
    KeySchedule128 schedule{};
    std::uint8_t* const w = schedule.RoundKeys;
    for (std::size_t i = 0; i < 16; ++i) {
        w[i] = key[i];
    }
    for (std::size_t i = 4; i < RoundKeyBytes(4) / 4; ++i) {
        std::uint32_t temp = LoadLittleEndian32(w + 4 * i - 4);
        if (i % 4 == 0) {
            temp = SubWord((temp >> 8) | (temp << 24)) ^ Rcon[i / 4];
        }
        StoreLittleEndian32(w + 4 * i, LoadLittleEndian32(w + 4 * i - 16) ^ temp);
    }
    for (std::size_t round = 0; round <= 10; ++round) {
        StorePlanes(schedule.BitslicedRoundKeys + 64 * round,
                    FromBlockInEverySlot(schedule.RoundKeys + 16 * round));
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
