// The portable implementation of the cipher: bitsliced, in constant time.
//
// Where FIPS-197 looks each byte up in the S-box, this cipher computes
// SubBytes as a Boolean circuit over the bitsliced state of aes_bitsliced.hpp
// (eight 64-bit planes, four blocks' bytes side by side), and SubWord in key
// setup as the same circuit over the four bytes of a word. No table is
// read, no branch is taken and no address is formed from the key, the data
// or anything computed from them: what runs, and where it reads and writes,
// depends only on the key length and the number of blocks.
//
// Departures from the cipher as FIPS-197 writes it, each for speed or for
// constant time, none visible in the results:
// - The state of several blocks is one set of planes; ShiftRows rotates
//   16-bit lanes and MixColumns rotates whole planes, and xtime is a
//   renaming of planes with three XORs.
// - Round keys are read in the same form. A context's byte round keys are
//   turned into planes as each round needs them; the kept schedule of a
//   128-bit key (KeySchedule128) also holds its planes, computed with the
//   rest of it, so the master key is never expanded at run time.
// - The token's derived key (EncryptUnderDerivedKey) never leaves the
//   planes: it is the output of the master key's pass, and KeyExpansion of
//   it runs inside the pass over the two blocks it encrypts, its SubWord in
//   a spare slot of the same SubBytes, one round key ahead of the blocks.
//   No byte schedule of it is written.
// - KeyExpansion makes a whole round key at a time: its four words are
//   temp XOR prefix XORs of the last round key's, w[i] = w[i-4] ^ w[i-1]
//   unfolded, in the byte schedule and in the planes alike.
// - The state is never kept row by row while a block is encrypted; State is
//   written from the output block at the end.
#include <cstddef>
#include <cstring>

#include "cipher/aes_bitsliced.hpp"
#include "cipher/aes_impl.hpp"
#include "cipher/aes_words.hpp"

namespace pzorvix {
namespace {

using aes::Planes;

// The 128-bit schedule, where every group of four words is one round key:
// w[i] = w[i-4] ^ w[i-1] unfolds to the new words being prefix XORs of the
// old ones with temp, so that each round waits only for SubWord of the
// last word before it, not for a chain of four XORs.
void KeyExpansion128(std::uint8_t* w, const std::uint8_t* key) {
    std::memcpy(w, key, 16);
    std::uint32_t w0 = aes::LoadWord(w);
    std::uint32_t w1 = aes::LoadWord(w + 4);
    std::uint32_t w2 = aes::LoadWord(w + 8);
    std::uint32_t w3 = aes::LoadWord(w + 12);
    for (std::size_t round = 1; round <= 10; ++round) {
        const std::uint32_t temp = aes::SubWord(aes::RotWord(w3)) ^ aes::Rcon[round];
        const std::uint32_t x01 = w0 ^ w1;
        const std::uint32_t x012 = x01 ^ w2;
        w3 = temp ^ (x01 ^ (w2 ^ w3));
        w0 ^= temp;
        w1 = temp ^ x01;
        w2 = temp ^ x012;
        std::uint8_t* const roundKey = w + 16 * round;
        aes::StoreWord(roundKey, w0);
        aes::StoreWord(roundKey + 4, w1);
        aes::StoreWord(roundKey + 8, w2);
        aes::StoreWord(roundKey + 12, w3);
    }
}

void KeyExpansion(CipherContext& ctx) {
    aes::KeyExpansionByLength(ctx, KeyExpansion128, aes::SubWord);
}

// Rows rotated: row r of the result is row (r + n) mod 4 of `x`.
inline std::uint64_t RotateRows(std::uint64_t x, unsigned n) {
    return (x >> (16 * n)) | (x << (64 - 16 * n));
}

inline void SubBytes(Planes& s) {
    aes::SboxCircuit(s.p, ~std::uint64_t{0});
}

// Row r rotates left by r places: new state[r][c] = old state[r][(c + r)
// mod 4], which in a row's lane, four bits a column, is a rotation right by
// 4r bits. Rows 2 and 3 first rotate by 8 bits (their lanes' two bytes
// swap places), then rows 1 and 3 by 4.
inline void ShiftRows(Planes& s) {
    for (std::uint64_t& x : s.p) {
        const std::uint64_t t = ((x >> 8) ^ x) & 0x00ff00ff00000000;
        x ^= t ^ (t << 8);
        x = (x & 0x0000ffff0000ffff) | ((x >> 4) & 0x0fff00000fff0000) |
            ((x << 12) & 0xf0000000f0000000);
    }
}

// xtime of every byte at once: bit i of 2x is bit i - 1 of x, and the top
// bit of x comes back as 0x1b, in bits 0, 1, 3 and 4.
inline Planes xtime(const Planes& x) {
    const std::uint64_t top = x.p[7];
    return Planes{{top, x.p[0] ^ top, x.p[1], x.p[2] ^ top, x.p[3] ^ top, x.p[4], x.p[5], x.p[6]}};
}

// Byte r of each column becomes 2a_r ^ 3a_(r+1) ^ a_(r+2) ^ a_(r+3), which
// is xtime(a_r ^ a_(r+1)) ^ a_(r+1) ^ a_(r+2) ^ a_(r+3); the last two terms
// are the pair a_r ^ a_(r+1) of two rows further on.
inline void MixColumns(Planes& s) {
    Planes next{};
    Planes pair{};
    for (std::size_t i = 0; i < 8; ++i) {
        next.p[i] = RotateRows(s.p[i], 1);
        pair.p[i] = s.p[i] ^ next.p[i];
    }
    const Planes doubled = xtime(pair);
    for (std::size_t i = 0; i < 8; ++i) {
        s.p[i] = doubled.p[i] ^ next.p[i] ^ RotateRows(pair.p[i], 2);
    }
}

inline void AddRoundKey(Planes& s, const Planes& roundKey) {
    for (std::size_t i = 0; i < 8; ++i) {
        s.p[i] ^= roundKey.p[i];
    }
}

// The planes kept as bytes, least significant byte first (aes::StorePlanes),
// read with a load and a byte swap where the machine is big-endian.
inline Planes LoadPlanes(const std::uint8_t* bytes) {
    Planes s;
    std::memcpy(s.p, bytes, sizeof s.p);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    for (std::uint64_t& x : s.p) {
        x = __builtin_bswap64(x);
    }
#endif
    return s;
}

// Blocks in slots 0 and 1, and out of them. Both inputs are read before
// anything is written.
inline Planes LoadBlocks(const std::uint8_t* in1, const std::uint8_t* in2) {
    Planes s{{aes::BlockWord(in1, 0), aes::BlockWord(in2, 0), 0, 0, aes::BlockWord(in1, 1),
              aes::BlockWord(in2, 1), 0, 0}};
    aes::Transpose(s.p);
    return s;
}

inline void StoreBlocks(Planes s, std::uint8_t* out1, std::uint8_t* out2) {
    aes::Transpose(s.p);
    aes::StoreBlockWord(out1, 0, s.p[0]);
    aes::StoreBlockWord(out1, 1, s.p[4]);
    if (out2 != nullptr) {
        aes::StoreBlockWord(out2, 0, s.p[1]);
        aes::StoreBlockWord(out2, 1, s.p[5]);
    }
}

// The rounds of the cipher on every slot of `s`, the round keys read by
// `roundKey(r)`. The rounds are counted, never read off a pointer compared
// with the end, and Rounds has been checked by the caller, so round keys
// are read from the first 16 * (Rounds + 1) <= 240 bytes only.
template <typename RoundKeyFn>
inline void EncryptRounds(Planes& s, std::size_t rounds, RoundKeyFn roundKey) {
    AddRoundKey(s, roundKey(0));
    for (std::size_t round = 1; round < rounds; ++round) {
        SubBytes(s);
        ShiftRows(s);
        MixColumns(s);
        AddRoundKey(s, roundKey(round));
    }
    // The last round leaves out MixColumns.
    SubBytes(s);
    ShiftRows(s);
    AddRoundKey(s, roundKey(rounds));
}

// One or two blocks under a context's byte round keys.
void EncryptWithContext(const CipherContext& keys, const std::uint8_t* in1, std::uint8_t* out1,
                        const std::uint8_t* in2, std::uint8_t* out2, std::uint8_t* state) {
    Planes s = LoadBlocks(in1, in2);
    EncryptRounds(s, static_cast<std::size_t>(keys.Rounds), [&keys](std::size_t round) {
        return aes::FromBlockInEverySlot(keys.RoundKeys + 16 * round);
    });
    StoreBlocks(s, out1, out2);
    if (state != nullptr) {
        aes::StoreRows(state, out2 != nullptr ? out2 : out1);
    }
}

void EncryptBlock(const CipherContext& keys, const std::uint8_t* in, std::uint8_t* out,
                  std::uint8_t* state) {
    EncryptWithContext(keys, in, out, in, nullptr, state);
}

void EncryptTwoBlocks(const CipherContext& keys, const std::uint8_t* in1, std::uint8_t* out1,
                      const std::uint8_t* in2, std::uint8_t* out2, std::uint8_t* state) {
    EncryptWithContext(keys, in1, out1, in2, out2, state);
}

// The kept 128-bit schedule's planes, with the block in every slot, so that
// the result is in every slot too.
inline Planes EncryptUnderKept(const KeySchedule128& keys, const std::uint8_t* in) {
    Planes s = aes::FromBlockInEverySlot(in);
    EncryptRounds(s, 10, [&keys](std::size_t round) {
        return LoadPlanes(keys.BitslicedRoundKeys + 64 * round);
    });
    return s;
}

void EncryptBlock128(const KeySchedule128& keys, const std::uint8_t* in, std::uint8_t* out) {
    StoreBlocks(EncryptUnderKept(keys, in), out, nullptr);
}

// Rcon[round] in the planes: in plane i, where bit i of the round
// constant is set, the lane of row 0, the same in every slot and column.
struct RconPlanes {
    std::uint64_t p[11][8];
};

constexpr RconPlanes MakeRconPlanes() {
    RconPlanes planes{};
    for (std::size_t round = 1; round <= 10; ++round) {
        for (std::size_t i = 0; i < 8; ++i) {
            planes.p[round][i] = ((aes::Rcon[round] >> i) & 1) != 0 ? aes::kRow0 : 0;
        }
    }
    return planes;
}

constexpr RconPlanes kRconPlanes = MakeRconPlanes();

// KeyExpansion one round key on, in the planes: `key` holds round key
// round - 1 in every slot and becomes round key `round`. `substituted` is
// the state after SubBytes, whose slot 2 went in as `key` with its rows
// rotated (RotWord of every column), so that its column 3 now holds
// SubWord(RotWord(w[4 round - 1])). That column, at bit 14 of each row's
// lane, is spread over its lane as temp, Rcon goes into row 0, and each
// column c of the new round key is temp XOR columns 0 to c of the last.
inline void KeyExpansionStep(Planes& key, const Planes& substituted, std::size_t round) {
    for (std::size_t i = 0; i < 8; ++i) {
        // Bit 0 of each lane, then (2^16 - 1) times it, which fills the lane
        // and carries nothing into the next.
        std::uint64_t temp = (substituted.p[i] >> 14) & 0x0001000100010001;
        temp = (temp << 16) - temp;
        std::uint64_t k = key.p[i];
        k ^= (k << 4) & 0xfff0fff0fff0fff0;
        k ^= (k << 8) & 0xff00ff00ff00ff00;
        key.p[i] = k ^ temp ^ kRconPlanes.p[round][i];
    }
}

// SubBytes of the blocks in slots 0 and 1 and, in slot 2, of the round key
// `key` with its rows rotated (RotWord of every column), for KeyExpansionStep.
inline void SubBytesWithKeyWord(Planes& s, const Planes& key) {
    for (std::size_t i = 0; i < 8; ++i) {
        s.p[i] = (s.p[i] & ~aes::kSlot2) | (RotateRows(key.p[i], 1) & aes::kSlot2);
    }
    SubBytes(s);
}

// The token's blocks in one call: the derived key is the block at `nonce`
// under the kept master schedule, and `in1` and `in2` (slots 0 and 1) go
// through the rounds under it while its KeyExpansion runs beside them in
// slot 2. Round r's SubBytes substitutes the blocks and, in slot 2, the
// round key r - 1 that round key r is made from; AddRoundKey(r) then uses it.
void EncryptUnderDerivedKey(const KeySchedule128& master, const std::uint8_t* nonce,
                            const std::uint8_t* in1, std::uint8_t* out1, const std::uint8_t* in2,
                            std::uint8_t* out2) {
    Planes key = EncryptUnderKept(master, nonce);
    Planes s = LoadBlocks(in1, in2);
    AddRoundKey(s, key);
    for (std::size_t round = 1; round <= 10; ++round) {
        SubBytesWithKeyWord(s, key);
        KeyExpansionStep(key, s, round);
        ShiftRows(s);
        // The last round leaves out MixColumns.
        if (round == 10) {
            break;
        }
        MixColumns(s);
        AddRoundKey(s, key);
    }
    AddRoundKey(s, key);
    StoreBlocks(s, out1, out2);
    // The last round key, and in slot 2 of the state a substituted one.
    // What the compiler spilled elsewhere is the caller's to scrub.
    SecureWipe(&key, sizeof key);
    SecureWipe(&s, sizeof s);
}

}  // namespace

const AesImplementation& AesPortable() {
    static constexpr AesImplementation kPortable = {"portable",       KeyExpansion,
                                                    EncryptBlock,     EncryptBlock128,
                                                    EncryptTwoBlocks, EncryptUnderDerivedKey};
    return kPortable;
}

}  // namespace pzorvix
