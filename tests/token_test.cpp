/*
 * Checks the path from a clock value to a finished token. The first tests compare MakeNonce with a
 * generator recomputed here; the later ones build tokens from a serial field and a clock value,
 * then open them with the oracle or compare them with stored text. The fixture holds one master
 * key in two forms, for the encoder and for the oracle. Random tests draw from TestSeed, some with
 * an offset so that their streams differ, and several repeat the work on each implementation this
 * CPU runs.
 */
#include "token/token.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "cipher/aes_impl.hpp"
#include "cipher/aes_words.hpp"
#include "testing.hpp"

namespace {

using pzorvix::Block;
using pzorvix::EncodeToken;
using pzorvix::MakeNonce;
using testing_support::Bytes;
using testing_support::FromHex;
using testing_support::ToHex;

// The 1 is 64 bits wide before the shift; the result is 4294967296, one past the largest 32-bit
// clock value.
constexpr std::int64_t k2To32 = std::int64_t{1} << 32;

// The length is bounded by the block, so a block without a zero byte gives 16 characters instead
// of a read past its end.
std::string NonceText(const Block& nonce) {
    return std::string(reinterpret_cast<const char*>(nonce.data()),
                       strnlen(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
}

// A block as "%ld" text, zero-filled: what a nonce block must hold.
Block ExpectedBlock(long value) {
    Block b{};
    char text[16] = {};
    std::snprintf(text, sizeof text, "%ld", value);
    // Copies the digits alone; the bytes after them stay zero from the initialisation of b.
    std::memcpy(b.data(), text, std::strlen(text));
    return b;
}

TEST(MakeNonce, PublishedClockValues) {
    struct Case {
        std::int64_t seconds;
        const char* digits;
    };
    // Worked for second 1: 1 * 214013 + 2531011 = 2745024, and shifted right by 16 bits that is
    // 41. Second 0 leaves 2531011, which gives 38.
    const Case cases[] = {{0, "38"}, {1, "41"}, {2, "45"}};
    for (const Case& c : cases) {
        Block nonce;
        // A filler other than zero shows whether MakeNonce clears the bytes after the digits. The
        // comparison of all 16 bytes below would catch one left at 0xee.
        nonce.fill(0xee);
        MakeNonce(nonce, c.seconds);
        EXPECT_EQ(NonceText(nonce), c.digits) << "t = " << c.seconds;
        EXPECT_EQ(ToHex(nonce.data(), 16), ToHex(ExpectedBlock(std::atol(c.digits)).data(), 16));
    }
}

TEST(MakeNonce, ClockIsTakenModulo2To32) {
    const std::int64_t samples[] = {0, 1, 2, 12345, 1700000000, k2To32 - 1};
    for (std::int64_t t : samples) {
        Block base;
        MakeNonce(base, t);
        // With these samples t - k2To32 is negative throughout, so clocks before 1970 are covered
        // as well as those beyond 32 bits.
        for (std::int64_t shifted : {t + k2To32, t - k2To32, t + 7 * k2To32}) {
            Block other;
            MakeNonce(other, shifted);
            EXPECT_EQ(other, base) << t << " and " << shifted;
        }
    }
    Block minusOne;
    Block top;
    // Modulo 2^32, -1 is 4294967295, the largest value of the range.
    MakeNonce(minusOne, -1);
    MakeNonce(top, k2To32 - 1);
    EXPECT_EQ(minusOne, top);
}

// Over a long run of seconds the block always holds the generator's draw
// as "%ld" renders it, and every width from one to five digits turns up.
TEST(MakeNonce, DigitsAreTheDrawRenderedAsDecimal) {
    std::set<std::size_t> widths;
    // One second adds 214013 to the state, which moves the draw by 3 or 4. It therefore wraps
    // about every 10000 seconds, and this run goes round some thirty times, enough to meet the
    // rare one-digit draws.
    for (std::int64_t t = 1700000000; t < 1700000000 + 300000; ++t) {
        std::uint32_t state = static_cast<std::uint32_t>(t);
        state = state * 214013u + 2531011u;
        // Keeps bits 16 to 30 of the state, so the draw lies between 0 and 32767 and has at most
        // five digits.
        const long v = static_cast<long>((state >> 16) & 0x7fff);
        Block nonce;
        MakeNonce(nonce, t);
        // Stops at the first mismatch; a plain expectation could report up to 300000 of them.
        ASSERT_EQ(nonce, ExpectedBlock(v)) << "t = " << t;
        widths.insert(NonceText(nonce).size());
    }
    EXPECT_EQ(widths, (std::set<std::size_t>{1, 2, 3, 4, 5}));
}

class EncodeTokenTest : public ::testing::Test {
  protected:
    // A key of the tests' own, not the build's.
    const Bytes masterBytes = FromHex("8d2e60365f17c7df1040d7501b4a7b5a");
    // Filled from masterBytes in SetUp. The two must hold the same key, because the encoder takes
    // this one and the oracle the other.
    Block master{};

    void SetUp() override {
        std::memcpy(master.data(), masterBytes.data(), 16);
    }

    std::string Token(const Bytes& sn, std::int64_t seconds) {
        // Room for 64 characters, the zero byte and one guard byte. The filler '#' is not a Base64
        // character, so the guard shows a write one byte too far.
        char out[66];
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(EncodeToken(master, sn.data(), out, seconds), 64);
        EXPECT_EQ(out[64], '\0');
        EXPECT_EQ(out[65], '#') << "wrote past the token's zero byte";
        return std::string(out, 64);
    }
};

// Pads the text with zero bytes to the 32 bytes the encoder reads. The text may be at most 32
// bytes long, as the copy does not check it.
Bytes Serial(const std::string& text) {
    Bytes sn(32, 0);
    std::memcpy(sn.data(), text.data(), text.size());
    return sn;
}

TEST_F(EncodeTokenTest, AReaderWithTheMasterKeyGetsTheFieldBack) {
    std::mt19937_64 rng(testing_support::TestSeed());
    // Besides ordinary seconds the list has one below zero, the first that no longer fits 32 bits,
    // and one far beyond that.
    const std::int64_t clocks[] = {0, 1, 2, 1766400000, -1, k2To32, 253402300799};
    for (std::int64_t t : clocks) {
        const Bytes sn = testing_support::RandomBytes(rng, 32);
        const std::string token = Token(sn, t);
        const auto read = testing_support::ReadTokenWithOracle(masterBytes, token);
        EXPECT_EQ(ToHex(read.serial), ToHex(sn)) << "t = " << t;
        Block nonce;
        MakeNonce(nonce, t);
        EXPECT_EQ(ToHex(read.nonce), ToHex(nonce.data(), 16));
        // The body is 48 bytes, a multiple of 3, so Base64 gives exactly 64 characters without
        // padding.
        EXPECT_EQ(token.find('='), std::string::npos);
    }
}

TEST_F(EncodeTokenTest, LayoutIsTwoIndependentBlocksThenTheNonce) {
    // Equal halves give equal cipher blocks: nothing chains them.
    Bytes sn(32, 0);
    for (std::size_t i = 0; i < 16; ++i)
        sn[i] = sn[16 + i] = static_cast<std::uint8_t>(0x41 + i);
    const Bytes body = testing_support::OracleUnbase64(Token(sn, 1));
    // An assertion, not an expectation: the lines below read up to body byte 47.
    ASSERT_EQ(body.size(), 48u);
    EXPECT_EQ(ToHex(body.data(), 16), ToHex(body.data() + 16, 16));

    // Each block is AES-128 of its half under the encryption of the nonce.
    const Bytes nonce = Bytes(body.begin() + 32, body.end());
    EXPECT_EQ(ToHex(nonce), ToHex(ExpectedBlock(41).data(), 16));
    const Bytes derived = testing_support::OracleEncryptBlock(masterBytes, nonce);
    const Bytes half(sn.begin(), sn.begin() + 16);
    EXPECT_EQ(ToHex(body.data(), 16), ToHex(testing_support::OracleEncryptBlock(derived, half)));
}

TEST_F(EncodeTokenTest, TokenDependsOnTheWholeFieldAndTheSecondOnly) {
    const std::int64_t t = 1766400000;
    const Bytes abc = Serial("ABC");
    Bytes abcTail = Serial("ABC");
    // Byte 3 is already zero, so an encoder that treated the field as a C string would miss this
    // change at byte 4.
    abcTail[4] = 'X';
    Bytes abcLast = Serial("ABC");
    abcLast[31] = 1;

    EXPECT_EQ(Token(abc, t), Token(abc, t)) << "same second, same field";
    EXPECT_NE(Token(abc, t), Token(abcTail, t)) << "bytes after a zero byte count";
    EXPECT_NE(Token(abc, t), Token(abcLast, t)) << "byte 31 counts";

    // Bytes from 32 on are never read.
    Bytes longer = abc;
    // The first 32 bytes stay those of abc; the added bytes are nonzero, so reading them would be
    // likely to change the token.
    longer.resize(64, 0x5a);
    EXPECT_EQ(Token(abc, t), Token(longer, t));

    // Another second with another nonce value gives another key.
    EXPECT_NE(Token(abc, 0), Token(abc, 1));
}

// The cipher's implementations make the same tokens, and libcrypto reads
// each back.
TEST_F(EncodeTokenTest, EveryImplementationMakesTheSameToken) {
    using pzorvix::AesImplementation;
    const std::vector<const AesImplementation*> impls = testing_support::ImplementationsOnThisCpu();
    std::mt19937_64 rng(testing_support::TestSeed() + 2);
    for (int i = 0; i < 64; ++i) {
        const Bytes sn = testing_support::RandomBytes(rng, 32);
        // The remainder keeps the clock between 0 and 4294967295.
        const auto t = static_cast<std::int64_t>(rng() % k2To32);
        std::set<std::string> tokens;
        // The set starts with the token of EncodeToken itself. It keeps one copy of equal strings,
        // so a size of 1 after the loop means that all agreed.
        tokens.insert(Token(sn, t));
        for (const AesImplementation* impl : impls) {
            char out[65];
            ASSERT_EQ(pzorvix::EncodeTokenWith(*impl, master, sn.data(), out, t), 64) << impl->Name;
            tokens.insert(out);
        }
        ASSERT_EQ(tokens.size(), 1u) << "t = " << t;
        // Agreement alone would not show a mistake shared by the implementations; the oracle's
        // reading does.
        EXPECT_EQ(ToHex(testing_support::ReadTokenWithOracle(masterBytes, *tokens.begin()).serial),
                  ToHex(sn));
    }
}

// Whole tokens under the tests' key at fixed clock values, computed once
// with libcrypto and kept here, so that every build (each CPU, byte order
// and cipher implementation, with or without an oracle on the target)
// checks the same bytes.
TEST_F(EncodeTokenTest, KnownTokensAtFixedClockValues) {
    struct Case {
        const char* serialHex;
        std::int64_t seconds;
        const char* token;
    };
    // The clocks include two that wrap: -1 draws 35, from 2531011 - 214013 = 2316998 shifted right
    // by 16, and k2To32 + 2 draws 45 as second 2 does.
    const Case cases[] = {
        {"534e2d3030303100000000000000000000000000000000000000000000000000", 0,
         "H+K86Pk/BdrxoRKVfw4GoN2LV5YUv/jaNIbLuXVSUA8zOAAAAAAAAAAAAAAAAAAA"},
        {"534e2d3030303100000000000000000000000000000000000000000000000000", 1766400000,
         "s+UJ5YzuAEheNM3kz5L3T2b+i8A/6u80yoyDEWhtRG40Mjk5AAAAAAAAAAAAAAAA"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", -1,
         "wbVEm/Zw7nVOTmSWZQHKfQNruqQ8TKCqVuq1ppGEP+QzNQAAAAAAAAAAAAAAAAAA"},
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", k2To32 + 2,
         "Ve3uFgNpx44wK198BA50eFXt7hYDaceOMCtffAQOdHg0NQAAAAAAAAAAAAAAAAAA"},
        {"3031323334353637383941424344454630313233343536373839616263646566", 253402300799,
         "jVvsAwHCFxDr1Gcl0v5YPXMJ6qGqTfBwzy8tPjXWv305NzcyAAAAAAAAAAAAAAAA"},
    };
    using pzorvix::AesImplementation;
    const std::vector<const AesImplementation*> impls = testing_support::ImplementationsOnThisCpu();
    for (const Case& c : cases) {
        const Bytes sn = FromHex(c.serialHex);
        // Goes through EncodeToken, which is given no implementation; the loop after it names each
        // one in turn.
        EXPECT_EQ(Token(sn, c.seconds), c.token) << "t = " << c.seconds;
        for (const AesImplementation* impl : impls) {
            char out[65];
            ASSERT_EQ(pzorvix::EncodeTokenWith(*impl, master, sn.data(), out, c.seconds), 64);
            EXPECT_EQ(std::string(out), c.token) << impl->Name << ", t = " << c.seconds;
        }
    }
}

// A master key's schedule made in advance, as the module keeps it, gives the
// token the key itself gives, on every implementation.
TEST_F(EncodeTokenTest, PrecomputedMasterScheduleMakesTheSameToken) {
    const std::vector<const pzorvix::AesImplementation*> impls =
        testing_support::ImplementationsOnThisCpu();
    std::mt19937_64 rng(testing_support::TestSeed() + 6);
    for (int i = 0; i < 64; ++i) {
        Block key;
        const Bytes keyBytes = testing_support::RandomBytes(rng, 16);
        std::memcpy(key.data(), keyBytes.data(), 16);
        // One schedule per key serves all implementations below, so they must agree on its form.
        const pzorvix::KeySchedule128 schedule = pzorvix::aes::ExpandKey128(key);
        const Bytes sn = testing_support::RandomBytes(rng, 32);
        const auto t = static_cast<std::int64_t>(rng() % k2To32);
        char byKey[65];
        ASSERT_EQ(EncodeToken(key, sn.data(), byKey, t), 64);
        for (const pzorvix::AesImplementation* impl : impls) {
            char bySchedule[65];
            ASSERT_EQ(pzorvix::EncodeTokenWith(*impl, schedule, sn.data(), bySchedule, t), 64);
            ASSERT_STREQ(bySchedule, byKey) << impl->Name;
        }
        // The key here is this round's random one, not the fixture's, so the oracle is given
        // keyBytes.
        EXPECT_EQ(ToHex(testing_support::ReadTokenWithOracle(keyBytes, byKey).serial), ToHex(sn));
    }
}

}  // namespace
