#include "cipher/aes.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "testing.hpp"

namespace {

using pzorvix::AesEncryptBlock;
using pzorvix::AesSetKey;
using pzorvix::CipherContext;
using testing_support::Bytes;
using testing_support::FromHex;
using testing_support::ToHex;

struct KnownAnswer {
    const char* source;
    const char* key;
    const char* plaintext;
    const char* ciphertext;
};

const KnownAnswer kKnownAnswers[] = {
    // FIPS-197 Appendix B
    {"FIPS-197 B", "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
    // FIPS-197 Appendix C.1, C.2, C.3
    {"FIPS-197 C.1", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"FIPS-197 C.2", "000102030405060708090a0b0c0d0e0f1011121314151617",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"FIPS-197 C.3", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
};

void PrintTo(const KnownAnswer& v, std::ostream* os) {
    *os << v.source;
}

class AesKnownAnswer : public ::testing::TestWithParam<KnownAnswer> {};

TEST_P(AesKnownAnswer, EncryptsToPublishedCiphertext) {
    const KnownAnswer& v = GetParam();
    const Bytes key = FromHex(v.key);
    const Bytes pt = FromHex(v.plaintext);
    CipherContext ctx{};
    ASSERT_TRUE(AesSetKey(ctx, static_cast<std::int32_t>(key.size()), key.data()));
    EXPECT_EQ(ctx.BlockWords, 4);
    EXPECT_EQ(ctx.KeyWords, static_cast<std::int32_t>(key.size() / 4));
    EXPECT_EQ(ctx.Rounds, static_cast<std::int32_t>(key.size() / 4 + 6));

    std::uint8_t out[16];
    AesEncryptBlock(ctx, pt.data(), out);
    EXPECT_EQ(ToHex(out, 16), v.ciphertext);

    // The same key encrypts the same block the same way again, and in place.
    std::uint8_t inPlace[16];
    std::memcpy(inPlace, pt.data(), 16);
    AesEncryptBlock(ctx, inPlace, inPlace);
    EXPECT_EQ(ToHex(inPlace, 16), v.ciphertext);
}

INSTANTIATE_TEST_SUITE_P(Fips197, AesKnownAnswer, ::testing::ValuesIn(kKnownAnswers),
                         [](const ::testing::TestParamInfo<KnownAnswer>& info) {
                             std::string name = info.param.source;
                             for (char& c : name) {
                                 if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
                             }
                             return name;
                         });

// FIPS-197 Appendix A.1: expansion of the 128-bit key 2b7e1516 28aed2a6
// abf71588 09cf4f3c, words w[0] to w[43].
const char* const kExpandedA1 =
    "2b7e1516 28aed2a6 abf71588 09cf4f3c"
    "a0fafe17 88542cb1 23a33939 2a6c7605"
    "f2c295f2 7a96b943 5935807a 7359f67f"
    "3d80477d 4716fe3e 1e237e44 6d7a883b"
    "ef44a541 a8525b7f b671253b db0bad00"
    "d4d1c6f8 7c839d87 caf2b8bc 11f915bc"
    "6d88a37a 110b3efd dbf98641 ca0093fd"
    "4e54f70e 5f5fc9f3 84a64fb2 4ea6dc4f"
    "ead27321 b58dbad2 312bf560 7f8d292f"
    "ac7766f3 19fadc21 28d12941 575c006e"
    "d014f9a8 c9ee2589 e13f0cc8 b6630ca6";

TEST(AesKeyExpansion, MatchesFips197AppendixA1AndLeavesTheTailZero) {
    const Bytes key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes expected = FromHex(kExpandedA1);
    ASSERT_EQ(expected.size(), 176u);

    // Key a context with a 256-bit key first, which fills all 240 bytes, so
    // a tail the 128-bit expansion forgets to clear shows up.
    CipherContext ctx{};
    const Bytes longKey(32, 0xa5);
    ASSERT_TRUE(AesSetKey(ctx, 32, longKey.data()));
    ASSERT_TRUE(AesSetKey(ctx, 16, key.data()));

    EXPECT_EQ(ToHex(ctx.RoundKeys, 176), ToHex(expected));
    EXPECT_EQ(ToHex(ctx.RoundKeys + 176, 64), std::string(128, '0'));
    EXPECT_EQ(ToHex(ctx.KeyBytes, 32), ToHex(key) + std::string(32, '0'));
}

TEST(AesSetKey, RekeyingLeavesNoTraceOfTheEarlierKey) {
    std::mt19937_64 rng(testing_support::TestSeed());
    for (std::int32_t first : {16, 24, 32}) {
        for (std::int32_t second : {16, 24, 32}) {
            const Bytes k1 = testing_support::RandomBytes(rng, static_cast<std::size_t>(first));
            const Bytes k2 = testing_support::RandomBytes(rng, static_cast<std::size_t>(second));
            CipherContext rekeyed{};
            CipherContext fresh{};
            ASSERT_TRUE(AesSetKey(rekeyed, first, k1.data()));
            std::uint8_t block[16] = {1, 2, 3};
            AesEncryptBlock(rekeyed, block, block);
            ASSERT_TRUE(AesSetKey(rekeyed, second, k2.data()));
            ASSERT_TRUE(AesSetKey(fresh, second, k2.data()));
            EXPECT_EQ(std::memcmp(&rekeyed, &fresh, sizeof fresh), 0)
                << "key of " << first << " bytes, then " << second;
        }
    }
}

TEST(AesSetKey, RejectsOtherLengthsAndLeavesTheContextUnkeyed) {
    const Bytes key(32, 0x3c);
    const CipherContext zero{};
    for (std::int32_t length :
         {0, 1, 8, 15, 17, 20, 23, 25, 31, 33, 64, -16, INT32_MAX, INT32_MIN}) {
        CipherContext ctx{};
        ASSERT_TRUE(AesSetKey(ctx, 32, key.data()));
        // A null key: a rejected length must not read the key at all.
        EXPECT_FALSE(AesSetKey(ctx, length, nullptr)) << length;
        EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0) << length;
    }
}

// libcrypto as the oracle, on random keys and blocks of every key length,
// through misaligned buffers.
TEST(AesDifferential, AgreesWithOpenssl) {
    const std::uint64_t seed = testing_support::TestSeed();
    std::mt19937_64 rng(seed);
    SCOPED_TRACE("PZORVIX_TEST_SEED=" + std::to_string(seed));
    for (std::int32_t length : {16, 24, 32}) {
        for (int i = 0; i < 3000; ++i) {
            const Bytes key = testing_support::RandomBytes(rng, static_cast<std::size_t>(length));
            const Bytes pt = testing_support::RandomBytes(rng, 16);
            CipherContext ctx{};
            ASSERT_TRUE(AesSetKey(ctx, length, key.data()));
            std::uint8_t in[16 + 3];
            std::uint8_t out[16 + 3];
            const std::size_t at = static_cast<std::size_t>(i % 4);
            std::uint8_t* const to = out + (at + 1) % 4;
            std::memcpy(in + at, pt.data(), 16);
            AesEncryptBlock(ctx, in + at, to);
            const Bytes expected = testing_support::OpensslEncryptBlock(key, pt);
            ASSERT_EQ(ToHex(to, 16), ToHex(expected))
                << "key " << ToHex(key) << " plaintext " << ToHex(pt);
        }
    }
}

}  // namespace
