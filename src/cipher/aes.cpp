#include "cipher/aes.hpp"

#include <cstring>

#include "cipher/aes_impl.hpp"
#include "cipher/aes_words.hpp"
#include "cipher/wipe.hpp"

#if defined(PZORVIX_HARDWARE_AES)
#include <atomic>
#endif

namespace pzorvix {
namespace {

using aes::LoadWord;
using aes::Rcon;
using aes::RotateBytes;
using aes::RotWord;
using aes::StoreWord;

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

// Byte k of `w`, as a table index.
inline std::size_t ByteAt(std::uint32_t w, unsigned k) {
    return (std::size_t{w} >> (8 * k)) & 0xff;
}

inline std::uint32_t SubWord(std::uint32_t w) {
    return std::uint32_t{kSbox[ByteAt(w, 0)]} | std::uint32_t{kSbox[ByteAt(w, 1)]} << 8 |
           std::uint32_t{kSbox[ByteAt(w, 2)]} << 16 | std::uint32_t{kSbox[ByteAt(w, 3)]} << 24;
}

// The 128-bit schedule, where every group of four words is one round key:
// w[i] = w[i-4] ^ w[i-1] unfolds to the new words being prefix XORs of the
// old ones with temp, so that each round waits only for SubWord of the
// last word before it, not for a chain of four XORs. The last round key's
// four words are held in w0 to w3 (registers, in an optimised build).
void KeyExpansion128(CipherContext& ctx) {
    std::uint8_t* const w = ctx.RoundKeys;
    std::memcpy(w, ctx.KeyBytes, 16);
    std::uint32_t w0 = LoadWord(w);
    std::uint32_t w1 = LoadWord(w + 4);
    std::uint32_t w2 = LoadWord(w + 8);
    std::uint32_t w3 = LoadWord(w + 12);
    for (std::size_t round = 1; round <= 10; ++round) {
        const std::uint32_t temp = SubWord(RotWord(w3)) ^ Rcon[round];
        const std::uint32_t x01 = w0 ^ w1;
        const std::uint32_t x012 = x01 ^ w2;
        w3 = temp ^ (x01 ^ (w2 ^ w3));
        w0 ^= temp;
        w1 = temp ^ x01;
        w2 = temp ^ x012;
        std::uint8_t* const roundKey = w + 16 * round;
        StoreWord(roundKey, w0);
        StoreWord(roundKey + 4, w1);
        StoreWord(roundKey + 8, w2);
        StoreWord(roundKey + 12, w3);
    }
    std::memset(w + aes::RoundKeyBytes(4), 0, sizeof ctx.RoundKeys - aes::RoundKeyBytes(4));
}

void KeyExpansion(CipherContext& ctx) {
    switch (ctx.KeyWords) {
        case 4:
            KeyExpansion128(ctx);
            break;
        case 6:
            aes::KeyExpansionWords<6>(ctx.RoundKeys, ctx.KeyBytes, SubWord);
            break;
        case 8:
            aes::KeyExpansionWords<8>(ctx.RoundKeys, ctx.KeyBytes, SubWord);
            break;
        default:
            std::memset(ctx.RoundKeys, 0, sizeof ctx.RoundKeys);
            break;
    }
}

// While a block is encrypted the state is held as its four columns, one
// word each.
struct Columns {
    std::uint32_t c[4];
};

inline Columns LoadColumns(const std::uint8_t* p) {
    return Columns{{LoadWord(p), LoadWord(p + 4), LoadWord(p + 8), LoadWord(p + 12)}};
}

inline void StoreColumns(std::uint8_t* p, const Columns& s) {
    for (std::size_t c = 0; c < 4; ++c) {
        StoreWord(p + 4 * c, s.c[c]);
    }
}

inline Columns MakeColumns(std::uint32_t c0, std::uint32_t c1, std::uint32_t c2, std::uint32_t c3) {
    return Columns{{c0, c1, c2, c3}};
}

// xtime on the four bytes of a word at once: each byte doubled within its
// eight bits, and 0x1b added into those whose top bit was set.
inline std::uint32_t xtime(std::uint32_t x) {
    return ((x & 0x7f7f7f7f) << 1) ^ (((x >> 7) & 0x01010101) * 0x1b);
}

inline void AddRoundKey(Columns& s, const std::uint8_t* roundKey) {
    for (std::size_t c = 0; c < 4; ++c) {
        s.c[c] ^= LoadWord(roundKey + 4 * c);
    }
}

// Byte r of each column becomes 2a_r ^ 3a_(r+1) ^ a_(r+2) ^ a_(r+3), which
// is xtime(a_r ^ a_(r+1)) ^ a_(r+1) ^ a_(r+2) ^ a_(r+3); the last two terms
// are the pair a_r ^ a_(r+1) rotated by two bytes.
inline void MixColumns(Columns& s) {
    for (std::uint32_t& a : s.c) {
        const std::uint32_t next = RotateBytes(a, 1);
        const std::uint32_t pair = a ^ next;
        a = xtime(pair) ^ next ^ RotateBytes(pair, 2);
    }
}

// SubBytes and ShiftRows meet in the words SubBytes builds: ShiftRows
// takes row r of new column c from old column c + r, so SubBytes reads each
// byte from the column ShiftRows will move it out of, looks it up once, and
// puts it in the column it moves into. Which byte moves where is written in
// ShiftRows below; SubBytes itself only substitutes.
struct ShiftedColumn {
    std::uint32_t rows[4];  // the old columns that rows 0 to 3 come from
};

// Row r rotates left by r places: new state[r][c] = old state[r][(c + r) mod 4].
inline ShiftedColumn ShiftRows(const Columns& s, std::size_t c) {
    return ShiftedColumn{{s.c[c], s.c[(c + 1) % 4], s.c[(c + 2) % 4], s.c[(c + 3) % 4]}};
}

inline std::uint32_t SubBytes(const ShiftedColumn& from) {
    return std::uint32_t{kSbox[ByteAt(from.rows[0], 0)]} |
           std::uint32_t{kSbox[ByteAt(from.rows[1], 1)]} << 8 |
           std::uint32_t{kSbox[ByteAt(from.rows[2], 2)]} << 16 |
           std::uint32_t{kSbox[ByteAt(from.rows[3], 3)]} << 24;
}

inline void SubBytesShiftRows(Columns& s) {
    s = MakeColumns(SubBytes(ShiftRows(s, 0)), SubBytes(ShiftRows(s, 1)), SubBytes(ShiftRows(s, 2)),
                    SubBytes(ShiftRows(s, 3)));
}

// The rounds are counted, never read off a pointer compared with the end,
// and Rounds has been checked by the caller, so round keys are read from
// the first 16 * (Rounds + 1) <= 240 bytes only.
void EncryptBlock(CipherContext& ctx, const std::uint8_t* in, std::uint8_t* out) {
    const auto rounds = static_cast<std::size_t>(ctx.Rounds);
    Columns s = LoadColumns(in);
    AddRoundKey(s, ctx.RoundKeys);
    for (std::size_t round = 1; round < rounds; ++round) {
        SubBytesShiftRows(s);
        MixColumns(s);
        AddRoundKey(s, ctx.RoundKeys + 16 * round);
    }
    // The last round leaves out MixColumns.
    SubBytesShiftRows(s);
    AddRoundKey(s, ctx.RoundKeys + 16 * rounds);
    StoreColumns(out, s);
    // The context keeps the state row by row.
    for (std::size_t r = 0; r < 4; ++r) {
        for (std::size_t c = 0; c < 4; ++c) {
            ctx.State[4 * r + c] =
                static_cast<std::uint8_t>(ByteAt(s.c[c], static_cast<unsigned>(r)));
        }
    }
}

void EncryptTwoBlocks(CipherContext& ctx, const std::uint8_t* in1, std::uint8_t* out1,
                      const std::uint8_t* in2, std::uint8_t* out2) {
    EncryptBlock(ctx, in1, out1);
    EncryptBlock(ctx, in2, out2);
}

constexpr AesImplementation kPortable = {"portable", KeyExpansion, EncryptBlock, EncryptTwoBlocks};

// The key-length table: key words for a length in bytes, 0 for a length
// that is not an AES key.
constexpr std::int32_t KeyWordsFor(std::int32_t length) {
    return length == 16 ? 4 : length == 24 ? 6 : length == 32 ? 8 : 0;
}

bool Keyed(const CipherContext& ctx) {
    return ctx.Rounds == 10 || ctx.Rounds == 12 || ctx.Rounds == 14;
}

#if defined(PZORVIX_HARDWARE_AES)
// What the CPU check chose; null until the first key setup or block asks.
// A relaxed atomic is enough: every thread that looks computes the same
// answer, and a thread that reads null just asks the CPU itself. Constant
// initialisation: nothing runs when the library is loaded.
std::atomic<const AesImplementation*> g_selected{nullptr};
#endif

}  // namespace

const AesImplementation& AesPortable() {
    return kPortable;
}

const AesImplementation& AesSelected() {
#if defined(PZORVIX_HARDWARE_AES)
    const AesImplementation* impl = g_selected.load(std::memory_order_relaxed);
    if (impl == nullptr) {
        impl = AesHardware();
        if (impl == nullptr) {
            impl = &kPortable;
        }
        g_selected.store(impl, std::memory_order_relaxed);
    }
    return *impl;
#else
    return kPortable;
#endif
}

bool AesSetKeyWith(const AesImplementation& impl, CipherContext& ctx, std::int32_t length,
                   const std::uint8_t* key) {
    const std::int32_t keyWords = KeyWordsFor(length);
    if (keyWords == 0) {
        SecureWipe(&ctx, sizeof ctx);
        return false;
    }
    const auto keyBytes = static_cast<std::size_t>(length);
    ctx.BlockWords = 4;
    ctx.KeyWords = keyWords;
    ctx.Rounds = keyWords + 6;
    std::memcpy(ctx.KeyBytes, key, keyBytes);
    std::memset(ctx.KeyBytes + keyBytes, 0, sizeof ctx.KeyBytes - keyBytes);
    std::memset(ctx.State, 0, sizeof ctx.State);
    impl.KeyExpansion(ctx);
    return true;
}

void AesEncryptBlockWith(const AesImplementation& impl, CipherContext& ctx, const std::uint8_t* in,
                         std::uint8_t* out) {
    if (!Keyed(ctx)) {
        std::memset(ctx.State, 0, sizeof ctx.State);
        std::memset(out, 0, 16);
        return;
    }
    impl.EncryptBlock(ctx, in, out);
}

void AesEncryptTwoBlocksWith(const AesImplementation& impl, CipherContext& ctx,
                             const std::uint8_t* in1, std::uint8_t* out1, const std::uint8_t* in2,
                             std::uint8_t* out2) {
    if (!Keyed(ctx)) {
        std::memset(ctx.State, 0, sizeof ctx.State);
        std::memset(out1, 0, 16);
        std::memset(out2, 0, 16);
        return;
    }
    impl.EncryptTwoBlocks(ctx, in1, out1, in2, out2);
}

bool AesSetKey(CipherContext& ctx, std::int32_t length, const std::uint8_t* key) {
    return AesSetKeyWith(AesSelected(), ctx, length, key);
}

void AesEncryptBlock(CipherContext& ctx, const std::uint8_t* in, std::uint8_t* out) {
    AesEncryptBlockWith(AesSelected(), ctx, in, out);
}

#if !defined(PZORVIX_HARDWARE_AES)
const AesImplementation* AesHardware() {
    return nullptr;
}
#endif

}  // namespace pzorvix
