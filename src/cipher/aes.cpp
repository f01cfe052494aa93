#include "cipher/aes.hpp"

#include "cipher/wipe.hpp"

namespace pzorvix {
namespace {

constexpr std::uint8_t kSbox[256] = {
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

// Round constants as words: x^(i-1) in GF(2^8) in the first (most
// significant) byte, zero in the other three. Entry 0 is never used.
constexpr std::uint32_t Rcon[11] = {
    0x00000000, 0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
    0x20000000, 0x40000000, 0x80000000, 0x1b000000, 0x36000000,
};

// Multiplication by x in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
inline std::uint8_t xtime(std::uint8_t x) {
    return static_cast<std::uint8_t>((x << 1) ^ ((x >> 7) * 0x1b));
}

inline void RotWord(std::uint8_t* w) {
    const std::uint8_t a0 = w[0];
    w[0] = w[1];
    w[1] = w[2];
    w[2] = w[3];
    w[3] = a0;
}

inline void SubWord(std::uint8_t* w) {
    for (int k = 0; k < 4; ++k) {
        w[k] = kSbox[w[k]];
    }
}

void KeyExpansion(CipherContext& ctx) {
    std::uint8_t* w = ctx.RoundKeys;
    for (std::uint8_t& b : ctx.RoundKeys) {
        b = 0;
    }
    const int nk = ctx.KeyWords;
    const int total = ctx.BlockWords * (ctx.Rounds + 1);
    for (int i = 0; i < 4 * nk; ++i) {
        w[i] = ctx.KeyBytes[i];
    }
    for (int i = nk; i < total; ++i) {
        std::uint8_t temp[4] = {w[4 * i - 4], w[4 * i - 3], w[4 * i - 2], w[4 * i - 1]};
        if (i % nk == 0) {
            RotWord(temp);
            SubWord(temp);
            temp[0] = static_cast<std::uint8_t>(temp[0] ^ (Rcon[i / nk] >> 24));
        } else if (nk > 6 && i % nk == 4) {
            SubWord(temp);
        }
        for (int k = 0; k < 4; ++k) {
            w[4 * i + k] = static_cast<std::uint8_t>(w[4 * (i - nk) + k] ^ temp[k]);
        }
    }
}

// The state is kept row by row: state[r][c] at 4r + c.
inline std::uint8_t& At(CipherContext& ctx, int r, int c) {
    return ctx.State[4 * r + c];
}

// The state always has four columns; a constant bound lets the loops unroll.
constexpr int kNb = 4;

void AddRoundKey(CipherContext& ctx, int round) {
    const std::uint8_t* rk = &ctx.RoundKeys[static_cast<std::size_t>(4 * kNb * round)];
    for (int c = 0; c < kNb; ++c) {
        for (int r = 0; r < 4; ++r) {
            At(ctx, r, c) = static_cast<std::uint8_t>(At(ctx, r, c) ^ rk[4 * c + r]);
        }
    }
}

void SubBytes(CipherContext& ctx) {
    for (std::uint8_t& b : ctx.State) {
        b = kSbox[b];
    }
}

// Row r rotates left by r places; row 0 stays.
void ShiftRows(CipherContext& ctx) {
    std::uint8_t* s = ctx.State;
    std::uint8_t t = s[4];
    s[4] = s[5];
    s[5] = s[6];
    s[6] = s[7];
    s[7] = t;

    t = s[8];
    s[8] = s[10];
    s[10] = t;
    t = s[9];
    s[9] = s[11];
    s[11] = t;

    t = s[15];
    s[15] = s[14];
    s[14] = s[13];
    s[13] = s[12];
    s[12] = t;
}

// One output byte of MixColumns: 2a ^ 3b ^ c ^ d, written as
// xtime(a ^ b) ^ b ^ c ^ d so that it takes a single xtime.
inline std::uint8_t MixByte(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return static_cast<std::uint8_t>(xtime(static_cast<std::uint8_t>(a ^ b)) ^ b ^ c ^ d);
}

void MixColumns(CipherContext& ctx) {
    for (int c = 0; c < kNb; ++c) {
        const std::uint8_t a0 = At(ctx, 0, c);
        const std::uint8_t a1 = At(ctx, 1, c);
        const std::uint8_t a2 = At(ctx, 2, c);
        const std::uint8_t a3 = At(ctx, 3, c);
        At(ctx, 0, c) = MixByte(a0, a1, a2, a3);
        At(ctx, 1, c) = MixByte(a1, a2, a3, a0);
        At(ctx, 2, c) = MixByte(a2, a3, a0, a1);
        At(ctx, 3, c) = MixByte(a3, a0, a1, a2);
    }
}

}  // namespace

bool AesSetKey(CipherContext& ctx, std::int32_t length, const std::uint8_t* key) {
    SecureWipe(&ctx, sizeof ctx);
    std::int32_t keyWords = 0;
    std::int32_t rounds = 0;
    switch (length) {
        case 16:
            keyWords = 4;
            rounds = 10;
            break;
        case 24:
            keyWords = 6;
            rounds = 12;
            break;
        case 32:
            keyWords = 8;
            rounds = 14;
            break;
        default:
            return false;
    }
    ctx.BlockWords = 4;
    ctx.KeyWords = keyWords;
    ctx.Rounds = rounds;
    for (std::int32_t i = 0; i < length; ++i) {
        ctx.KeyBytes[i] = key[i];
    }
    KeyExpansion(ctx);
    return true;
}

void AesEncryptBlock(CipherContext& ctx, const std::uint8_t* in, std::uint8_t* out) {
    for (std::uint8_t& b : ctx.State) {
        b = 0;
    }
    for (int i = 0; i < 16; ++i) {
        At(ctx, i % 4, i / 4) = in[i];
    }
    // Byte stores into the state may alias any field, so the round count is
    // read once rather than after every store.
    const int rounds = ctx.Rounds;
    AddRoundKey(ctx, 0);
    for (int round = 1; round < rounds; ++round) {
        SubBytes(ctx);
        ShiftRows(ctx);
        MixColumns(ctx);
        AddRoundKey(ctx, round);
    }
    // The last round leaves out MixColumns.
    SubBytes(ctx);
    ShiftRows(ctx);
    AddRoundKey(ctx, rounds);
    for (int i = 0; i < 16; ++i) {
        out[i] = At(ctx, i % 4, i / 4);
    }
}

}  // namespace pzorvix
