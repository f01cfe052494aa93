// The AES S-box as a Boolean circuit, and the bitsliced form of the state
// and round keys that the portable cipher computes on. Constant expressions
// where a schedule fixed at build time needs them (aes_words.hpp).
//
// Bitsliced form: a state is eight 64-bit words, plane 0 to plane 7, where
// plane i holds bit i of 64 bytes: four slots of one 16-byte block each.
// Byte (row r, column c) of the block in slot b is bit 16r + 4c + b of
// every plane. So each row is a 16-bit lane, each column four bits in it,
// and the slots are the lowest bits: ShiftRows rotates lanes, MixColumns
// rotates the whole word by lanes, and no step moves a bit from one slot to
// another.
//
// Every step here is a fixed sequence of logic operations and shifts by
// constant amounts: no table, no branch and no address depends on the bytes
// that go through them.
#ifndef PZORVIX_CIPHER_AES_BITSLICED_HPP
#define PZORVIX_CIPHER_AES_BITSLICED_HPP

#include <cstddef>
#include <cstdint>

namespace pzorvix {
namespace aes {

// SubBytes on every byte at once: the S-box of FIPS-197 (the inverse in
// GF(2^8), then the affine map) as a circuit of 32 ANDs and 83 XORs and
// XNORs over words whose bit positions are independent bytes, after the
// circuit that Boyar and Peralta published ("A depth-16 circuit for the AES
// S-box", 2011): a linear layer into 27 values, a nonlinear middle for the
// inversion, a linear layer out. x[i] holds bit i of the bytes; `ones` is a
// word with every bit position in use set (XNOR is XOR with it).
template <typename Word>
constexpr void SboxCircuit(Word (&x)[8], Word ones) {
    // The circuit numbers bits from the most significant: U0 is bit 7.
    const Word u0 = x[7], u1 = x[6], u2 = x[5], u3 = x[4];
    const Word u4 = x[3], u5 = x[2], u6 = x[1], u7 = x[0];

    const Word t1 = u0 ^ u3;
    const Word t2 = u0 ^ u5;
    const Word t3 = u0 ^ u6;
    const Word t4 = u3 ^ u5;
    const Word t5 = u4 ^ u6;
    const Word t6 = t1 ^ t5;
    const Word t7 = u1 ^ u2;
    const Word t8 = u7 ^ t6;
    const Word t9 = u7 ^ t7;
    const Word t10 = t6 ^ t7;
    const Word t11 = u1 ^ u5;
    const Word t12 = u2 ^ u5;
    const Word t13 = t3 ^ t4;
    const Word t14 = t6 ^ t11;
    const Word t15 = t5 ^ t11;
    const Word t16 = t5 ^ t12;
    const Word t17 = t9 ^ t16;
    const Word t18 = u3 ^ u7;
    const Word t19 = t7 ^ t18;
    const Word t20 = t1 ^ t19;
    const Word t21 = u6 ^ u7;
    const Word t22 = t7 ^ t21;
    const Word t23 = t2 ^ t22;
    const Word t24 = t2 ^ t10;
    const Word t25 = t20 ^ t17;
    const Word t26 = t3 ^ t16;
    const Word t27 = t1 ^ t12;

    const Word m1 = t13 & t6;
    const Word m2 = t23 & t8;
    const Word m3 = t14 ^ m1;
    const Word m4 = t19 & u7;
    const Word m5 = m4 ^ m1;
    const Word m6 = t3 & t16;
    const Word m7 = t22 & t9;
    const Word m8 = t26 ^ m6;
    const Word m9 = t20 & t17;
    const Word m10 = m9 ^ m6;
    const Word m11 = t1 & t15;
    const Word m12 = t4 & t27;
    const Word m13 = m12 ^ m11;
    const Word m14 = t2 & t10;
    const Word m15 = m14 ^ m11;
    const Word m16 = m3 ^ m2;
    const Word m17 = m5 ^ t24;
    const Word m18 = m8 ^ m7;
    const Word m19 = m10 ^ m15;
    const Word m20 = m16 ^ m13;
    const Word m21 = m17 ^ m15;
    const Word m22 = m18 ^ m13;
    const Word m23 = m19 ^ t25;
    const Word m24 = m22 ^ m23;
    const Word m25 = m22 & m20;
    const Word m26 = m21 ^ m25;
    const Word m27 = m20 ^ m21;
    const Word m28 = m23 ^ m25;
    const Word m29 = m28 & m27;
    const Word m30 = m26 & m24;
    const Word m31 = m20 & m23;
    const Word m32 = m27 & m31;
    const Word m33 = m27 ^ m25;
    const Word m34 = m21 & m22;
    const Word m35 = m24 & m34;
    const Word m36 = m24 ^ m25;
    const Word m37 = m21 ^ m29;
    const Word m38 = m32 ^ m33;
    const Word m39 = m23 ^ m30;
    const Word m40 = m35 ^ m36;
    const Word m41 = m38 ^ m40;
    const Word m42 = m37 ^ m39;
    const Word m43 = m37 ^ m38;
    const Word m44 = m39 ^ m40;
    const Word m45 = m42 ^ m41;
    const Word m46 = m44 & t6;
    const Word m47 = m40 & t8;
    const Word m48 = m39 & u7;
    const Word m49 = m43 & t16;
    const Word m50 = m38 & t9;
    const Word m51 = m37 & t17;
    const Word m52 = m42 & t15;
    const Word m53 = m45 & t27;
    const Word m54 = m41 & t10;
    const Word m55 = m44 & t13;
    const Word m56 = m40 & t23;
    const Word m57 = m39 & t19;
    const Word m58 = m43 & t3;
    const Word m59 = m38 & t22;
    const Word m60 = m37 & t20;
    const Word m61 = m42 & t1;
    const Word m62 = m45 & t4;
    const Word m63 = m41 & t2;

    const Word l0 = m61 ^ m62;
    const Word l1 = m50 ^ m56;
    const Word l2 = m46 ^ m48;
    const Word l3 = m47 ^ m55;
    const Word l4 = m54 ^ m58;
    const Word l5 = m49 ^ m61;
    const Word l6 = m62 ^ l5;
    const Word l7 = m46 ^ l3;
    const Word l8 = m51 ^ m59;
    const Word l9 = m52 ^ m53;
    const Word l10 = m53 ^ l4;
    const Word l11 = m60 ^ l2;
    const Word l12 = m48 ^ m51;
    const Word l13 = m50 ^ l0;
    const Word l14 = m52 ^ m61;
    const Word l15 = m55 ^ l1;
    const Word l16 = m56 ^ l0;
    const Word l17 = m57 ^ l1;
    const Word l18 = m58 ^ l8;
    const Word l19 = m63 ^ l4;
    const Word l20 = l0 ^ l1;
    const Word l21 = l1 ^ l7;
    const Word l22 = l3 ^ l12;
    const Word l23 = l18 ^ l2;
    const Word l24 = l15 ^ l9;
    const Word l25 = l6 ^ l10;
    const Word l26 = l7 ^ l9;
    const Word l27 = l8 ^ l10;
    const Word l28 = l11 ^ l14;
    const Word l29 = l11 ^ l17;

    x[7] = l6 ^ l24;
    x[6] = l16 ^ l26 ^ ones;
    x[5] = l19 ^ l28 ^ ones;
    x[4] = l6 ^ l21;
    x[3] = l20 ^ l22;
    x[2] = l25 ^ l29;
    x[1] = l13 ^ l27 ^ ones;
    x[0] = l6 ^ l23 ^ ones;
}

// SubWord: each of the four bytes of `w` replaced by its S-box entry,
// through the circuit above with bit i of every byte moved to the byte's
// lowest bit, so that the four bytes are four independent bit positions.
constexpr std::uint32_t SubWord(std::uint32_t w) {
    constexpr std::uint32_t kLow = 0x01010101;
    std::uint32_t x[8] = {};
    for (unsigned i = 0; i < 8; ++i) {
        x[i] = (w >> i) & kLow;
    }
    SboxCircuit(x, kLow);
    std::uint32_t s = 0;
    for (unsigned i = 0; i < 8; ++i) {
        s |= (x[i] & kLow) << i;
    }
    return s;
}

// A state or a round key in bitsliced form.
struct Planes {
    std::uint64_t p[8];
};

// The lanes of row 0 and the slot bits in a lane.
constexpr std::uint64_t kRow0 = 0x000000000000ffff;
constexpr std::uint64_t kSlot0 = 0x1111111111111111;
constexpr std::uint64_t kSlot1 = kSlot0 << 1;
constexpr std::uint64_t kSlot2 = kSlot0 << 2;

// Bytes to planes and back. The eight 64-bit words w[j], j = 4q + b, hold
// the block of slot b: byte k of w[j] is block byte (k >> 1) + 8(k & 1) + 4q,
// that is row k >> 1 of column 2(k & 1) + q, whose place in the planes is
// bit 8k + j. An 8 x 8 bit transpose within each byte lane of the eight
// words (bit i of byte k of w[j] to bit j of byte k of plane i) then gives
// the planes, and being its own inverse, takes them back.
constexpr void Transpose(std::uint64_t (&w)[8]) {
    constexpr std::uint64_t kMasks[3] = {0x5555555555555555, 0x3333333333333333,
                                         0x0f0f0f0f0f0f0f0f};
    for (unsigned level = 0; level < 3; ++level) {
        const unsigned s = 1u << level;
        for (unsigned a = 0; a < 8; ++a) {
            if ((a & s) == 0) {
                const std::uint64_t t = ((w[a] >> s) ^ w[a + s]) & kMasks[level];
                w[a + s] ^= t;
                w[a] ^= t << s;
            }
        }
    }
}

// Four bytes at `p` as a number, the first the least significant.
constexpr std::uint32_t LoadLittleEndian32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

constexpr void StoreLittleEndian32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// The four bytes of `v` at the even bytes of the result, and back.
constexpr std::uint64_t SpreadBytes(std::uint32_t v) {
    std::uint64_t x = v;
    x = (x | x << 16) & 0x0000ffff0000ffff;
    return (x | x << 8) & 0x00ff00ff00ff00ff;
}

constexpr std::uint32_t GatherBytes(std::uint64_t x) {
    x &= 0x00ff00ff00ff00ff;
    x = (x | x >> 8) & 0x0000ffff0000ffff;
    return static_cast<std::uint32_t>(x | x >> 16);
}

// The words w[4q + b] of the block at `block` (columns q and q + 2
// interleaved, row by row).
constexpr std::uint64_t BlockWord(const std::uint8_t* block, std::size_t q) {
    return SpreadBytes(LoadLittleEndian32(block + 4 * q)) |
           SpreadBytes(LoadLittleEndian32(block + 8 + 4 * q)) << 8;
}

constexpr void StoreBlockWord(std::uint8_t* block, std::size_t q, std::uint64_t w) {
    StoreLittleEndian32(block + 4 * q, GatherBytes(w));
    StoreLittleEndian32(block + 8 + 4 * q, GatherBytes(w >> 8));
}

// The 16 bytes at `block` in all four slots: a round key as AddRoundKey
// reads it, or a block that the same rounds take to the same result in
// every slot.
constexpr Planes FromBlockInEverySlot(const std::uint8_t* block) {
    const std::uint64_t w0 = BlockWord(block, 0);
    const std::uint64_t w1 = BlockWord(block, 1);
    Planes s{{w0, w0, w0, w0, w1, w1, w1, w1}};
    Transpose(s.p);
    return s;
}

// Plane i of a state kept as bytes: the 64-bit word at 8i, least
// significant byte first, the same on every target.
constexpr void StorePlanes(std::uint8_t* bytes, const Planes& s) {
    for (std::size_t i = 0; i < 8; ++i) {
        for (std::size_t k = 0; k < 8; ++k) {
            bytes[8 * i + k] = static_cast<std::uint8_t>(s.p[i] >> (8 * k));
        }
    }
}

}  // namespace aes
}  // namespace pzorvix

#endif
