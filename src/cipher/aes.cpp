#include "cipher/aes.hpp"

#include <cstring>

#include "cipher/aes_impl.hpp"
#include "cipher/aes_words.hpp"
#include "cipher/wipe.hpp"

namespace pzorvix {
namespace {

using aes::kSbox;
using aes::LoadWord;
using aes::Rcon;
using aes::RotateBytes;
using aes::RotWord;
using aes::StoreWord;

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
void KeyExpansion128(std::uint8_t* w, const std::uint8_t* key) {
    std::memcpy(w, key, 16);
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
}

void KeyExpansion(CipherContext& ctx) {
    aes::KeyExpansionByLength(ctx, KeyExpansion128, SubWord);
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

// The state as the context keeps it, row by row: state[r][c] at 4r + c.
void StoreRows(std::uint8_t* state, const Columns& s) {
    for (std::size_t r = 0; r < 4; ++r) {
        for (std::size_t c = 0; c < 4; ++c) {
            state[4 * r + c] = static_cast<std::uint8_t>(ByteAt(s.c[c], static_cast<unsigned>(r)));
        }
    }
}

// The rounds are counted, never read off a pointer compared with the end,
// and Rounds has been checked by the caller, so round keys are read from
// the first 16 * (Rounds + 1) <= 240 bytes only.
inline void EncryptRounds(const std::uint8_t* roundKeys, std::size_t rounds, const std::uint8_t* in,
                          std::uint8_t* out, std::uint8_t* state) {
    Columns s = LoadColumns(in);
    AddRoundKey(s, roundKeys);
    for (std::size_t round = 1; round < rounds; ++round) {
        SubBytesShiftRows(s);
        MixColumns(s);
        AddRoundKey(s, roundKeys + 16 * round);
    }
    // The last round leaves out MixColumns.
    SubBytesShiftRows(s);
    AddRoundKey(s, roundKeys + 16 * rounds);
    StoreColumns(out, s);
    if (state != nullptr) {
        StoreRows(state, s);
    }
}

void EncryptBlock(const CipherContext& keys, const std::uint8_t* in, std::uint8_t* out,
                  std::uint8_t* state) {
    EncryptRounds(keys.RoundKeys, static_cast<std::size_t>(keys.Rounds), in, out, state);
}

void EncryptBlock128(const KeySchedule128& keys, const std::uint8_t* in, std::uint8_t* out) {
    EncryptRounds(keys.RoundKeys, 10, in, out, nullptr);
}

// The rounds of EncryptBlock on two states at once: each step of a round is
// done on both before the next, so the table lookups and arithmetic of one
// block fill the time the other waits on its own.
void EncryptTwoBlocks(const CipherContext& keys, const std::uint8_t* in1, std::uint8_t* out1,
                      const std::uint8_t* in2, std::uint8_t* out2, std::uint8_t* state) {
    const auto rounds = static_cast<std::size_t>(keys.Rounds);
    const std::uint8_t* const roundKeys = keys.RoundKeys;
    Columns a = LoadColumns(in1);
    Columns b = LoadColumns(in2);
    AddRoundKey(a, roundKeys);
    AddRoundKey(b, roundKeys);
    for (std::size_t round = 1; round < rounds; ++round) {
        SubBytesShiftRows(a);
        SubBytesShiftRows(b);
        MixColumns(a);
        MixColumns(b);
        AddRoundKey(a, roundKeys + 16 * round);
        AddRoundKey(b, roundKeys + 16 * round);
    }
    SubBytesShiftRows(a);
    SubBytesShiftRows(b);
    AddRoundKey(a, roundKeys + 16 * rounds);
    AddRoundKey(b, roundKeys + 16 * rounds);
    StoreColumns(out1, a);
    StoreColumns(out2, b);
    if (state != nullptr) {
        StoreRows(state, b);
    }
}

constexpr AesImplementation kPortable = {"portable", KeyExpansion, EncryptBlock, EncryptBlock128,
                                         EncryptTwoBlocks};

// The key-length table: key words for a length in bytes, 0 for a length
// that is not an AES key.
constexpr std::int32_t KeyWordsFor(std::int32_t length) {
    return length == 16 ? 4 : length == 24 ? 6 : length == 32 ? 8 : 0;
}

bool Keyed(const CipherContext& ctx) {
    return ctx.Rounds == 10 || ctx.Rounds == 12 || ctx.Rounds == 14;
}

}  // namespace

const AesImplementation& AesPortable() {
    return kPortable;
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
    impl.EncryptBlock(ctx, in, out, ctx.State);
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
    impl.EncryptTwoBlocks(ctx, in1, out1, in2, out2, ctx.State);
}

bool AesSetKey(CipherContext& ctx, std::int32_t length, const std::uint8_t* key) {
    return AesSetKeyWith(AesSelected(), ctx, length, key);
}

void AesEncryptBlock(CipherContext& ctx, const std::uint8_t* in, std::uint8_t* out) {
    AesEncryptBlockWith(AesSelected(), ctx, in, out);
}

}  // namespace pzorvix
