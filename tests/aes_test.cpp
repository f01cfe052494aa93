#include "cipher/aes.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <tuple>
#include <vector>

#include "aes_model.hpp"
#include "cipher/aes_bitsliced.hpp"
#include "cipher/aes_impl.hpp"
#include "cipher/aes_words.hpp"
#include "cipher/cpu.hpp"
#include "testing.hpp"

namespace pzorvix {

// Names the implementation in the messages of failing tests.
void PrintTo(const AesImplementation* impl, std::ostream* os) {
    *os << impl->Name;
}

}  // namespace pzorvix

namespace {

using pzorvix::AesEncryptBlock;
using pzorvix::AesEncryptBlockWith;
using pzorvix::AesImplementation;
using pzorvix::AesSetKey;
using pzorvix::AesSetKeyWith;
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

// Every test below is made for each implementation this build has, by name
// (the portable cipher always, the AES instructions in a hardware build),
// and runs on those this CPU executes (testing_support::RunsOnThisCpu); on
// the others it is skipped, saying so.
std::vector<const AesImplementation*> Implementations() {
    return testing_support::BuiltImplementations();
}

void SkipUnlessThisCpuRuns(const AesImplementation& impl) {
    if (!testing_support::RunsOnThisCpu(impl)) {
        GTEST_SKIP() << impl.Name << ": this CPU does not execute its instructions";
    }
}

std::string ImplementationName(const AesImplementation* impl) {
    std::string name = impl->Name;
    for (char& c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
    }
    return name;
}

// Key setup and encryption on one implementation, named by the test.
class OnImplementation {
  protected:
    explicit OnImplementation(const AesImplementation* impl) : impl_(*impl) {}
    bool SetKey(CipherContext& ctx, std::int32_t length, const std::uint8_t* key) const {
        return AesSetKeyWith(impl_, ctx, length, key);
    }
    void Encrypt(CipherContext& ctx, const std::uint8_t* in, std::uint8_t* out) const {
        AesEncryptBlockWith(impl_, ctx, in, out);
    }
    void EncryptTwo(CipherContext& ctx, const std::uint8_t* in1, std::uint8_t* out1,
                    const std::uint8_t* in2, std::uint8_t* out2) const {
        pzorvix::AesEncryptTwoBlocksWith(impl_, ctx, in1, out1, in2, out2);
    }

  private:
    const AesImplementation& impl_;
};

class AesTest : public ::testing::TestWithParam<const AesImplementation*>,
                protected OnImplementation {
  protected:
    AesTest() : OnImplementation(GetParam()) {}
    void SetUp() override {
        SkipUnlessThisCpuRuns(*GetParam());
    }
};

std::string TestName(const ::testing::TestParamInfo<const AesImplementation*>& info) {
    return ImplementationName(info.param);
}

std::string VectorName(const std::string& source) {
    std::string name = source;
    for (char& c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
    }
    return name;
}

class AesKnownAnswer
    : public ::testing::TestWithParam<std::tuple<const AesImplementation*, KnownAnswer>>,
      protected OnImplementation {
  protected:
    AesKnownAnswer() : OnImplementation(std::get<0>(GetParam())) {}
    void SetUp() override {
        SkipUnlessThisCpuRuns(*std::get<0>(GetParam()));
    }
};

TEST_P(AesKnownAnswer, EncryptsToPublishedCiphertext) {
    const KnownAnswer& v = std::get<1>(GetParam());
    const Bytes key = FromHex(v.key);
    const Bytes pt = FromHex(v.plaintext);
    CipherContext ctx{};
    ASSERT_TRUE(SetKey(ctx, static_cast<std::int32_t>(key.size()), key.data()));
    EXPECT_EQ(ctx.BlockWords, 4);
    EXPECT_EQ(ctx.KeyWords, static_cast<std::int32_t>(key.size() / 4));
    EXPECT_EQ(ctx.Rounds, static_cast<std::int32_t>(key.size() / 4 + 6));

    std::uint8_t out[16];
    Encrypt(ctx, pt.data(), out);
    EXPECT_EQ(ToHex(out, 16), v.ciphertext);

    // The same key encrypts the same block the same way again, and in place.
    std::uint8_t inPlace[16];
    std::memcpy(inPlace, pt.data(), 16);
    Encrypt(ctx, inPlace, inPlace);
    EXPECT_EQ(ToHex(inPlace, 16), v.ciphertext);
}

INSTANTIATE_TEST_SUITE_P(Fips197, AesKnownAnswer,
                         ::testing::Combine(::testing::ValuesIn(Implementations()),
                                            ::testing::ValuesIn(kKnownAnswers)),
                         [](const ::testing::TestParamInfo<AesKnownAnswer::ParamType>& info) {
                             return ImplementationName(std::get<0>(info.param)) + "_" +
                                    VectorName(std::get<1>(info.param).source);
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

TEST_P(AesTest, KeyExpansionMatchesFips197AppendixA1AndLeavesTheTailZero) {
    const Bytes key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes expected = FromHex(kExpandedA1);
    ASSERT_EQ(expected.size(), 176u);

    // Key a context with a 256-bit key first, which fills all 240 bytes, so
    // a tail the 128-bit expansion forgets to clear shows up.
    CipherContext ctx{};
    const Bytes longKey(32, 0xa5);
    ASSERT_TRUE(SetKey(ctx, 32, longKey.data()));
    ASSERT_TRUE(SetKey(ctx, 16, key.data()));

    EXPECT_EQ(ToHex(ctx.RoundKeys, 176), ToHex(expected));
    EXPECT_EQ(ToHex(ctx.RoundKeys + 176, 64), std::string(128, '0'));
    EXPECT_EQ(ToHex(ctx.KeyBytes, 32), ToHex(key) + std::string(32, '0'));
}

// The schedule the compiler computes for a key fixed at build time is the
// context key setup gives at run time, byte for byte: FIPS-197's key
// evaluated as a constant expression, and random keys.
constexpr pzorvix::Block kKeyA1 = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                   0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
constexpr CipherContext kScheduleA1 = pzorvix::aes::ExpandedKey128(kKeyA1);

TEST_P(AesTest, ScheduleFixedAtBuildTimeEqualsKeySetup) {
    EXPECT_EQ(ToHex(kScheduleA1.RoundKeys, 176), ToHex(FromHex(kExpandedA1)));
    CipherContext atRunTime{};
    ASSERT_TRUE(SetKey(atRunTime, 16, kKeyA1.data()));
    EXPECT_EQ(std::memcmp(&kScheduleA1, &atRunTime, sizeof atRunTime), 0);

    std::mt19937_64 rng(testing_support::TestSeed() + 4);
    for (int i = 0; i < 500; ++i) {
        const Bytes key = testing_support::RandomBytes(rng, 16);
        pzorvix::Block block{};
        std::memcpy(block.data(), key.data(), 16);
        const CipherContext fixed = pzorvix::aes::ExpandedKey128(block);
        CipherContext keyed{};
        ASSERT_TRUE(SetKey(keyed, 16, key.data()));
        ASSERT_EQ(std::memcmp(&fixed, &keyed, sizeof keyed), 0) << "key " << ToHex(key);
        // The kept schedule encrypts as the context does.
        const pzorvix::KeySchedule128 kept = pzorvix::aes::ExpandKey128(block);
        ASSERT_EQ(ToHex(kept.RoundKeys, 176), ToHex(keyed.RoundKeys, 176));
        const Bytes pt = testing_support::RandomBytes(rng, 16);
        std::uint8_t byContext[16];
        std::uint8_t bySchedule[16];
        Encrypt(keyed, pt.data(), byContext);
        GetParam()->EncryptBlock128(kept, pt.data(), bySchedule);
        ASSERT_EQ(ToHex(bySchedule, 16), ToHex(byContext, 16)) << "key " << ToHex(key);
    }
}

// The entry points themselves encrypt with a context they only read, and
// write a state only where they are given one: a null state, as the token
// passes, changes nothing but the output.
TEST_P(AesTest, EntryPointsReadTheirKeysAndWriteOnlyTheStateTheyAreGiven) {
    std::mt19937_64 rng(testing_support::TestSeed() + 5);
    for (std::int32_t length : {16, 24, 32}) {
        const Bytes key = testing_support::RandomBytes(rng, static_cast<std::size_t>(length));
        const Bytes pt = testing_support::RandomBytes(rng, 32);
        CipherContext ctx{};
        ASSERT_TRUE(SetKey(ctx, length, key.data()));
        const CipherContext before = ctx;
        const AesImplementation& impl = *GetParam();
        std::uint8_t one[16];
        std::uint8_t two[32];
        impl.EncryptBlock(ctx, pt.data(), one, nullptr);
        impl.EncryptTwoBlocks(ctx, pt.data(), two, pt.data() + 16, two + 16, nullptr);
        EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
        EXPECT_EQ(ToHex(one, 16), ToHex(testing_support::OracleEncryptBlock(
                                      key, Bytes(pt.begin(), pt.begin() + 16))));
        EXPECT_EQ(ToHex(two + 16, 16), ToHex(testing_support::OracleEncryptBlock(
                                           key, Bytes(pt.begin() + 16, pt.end()))));
        std::uint8_t state[16];
        impl.EncryptTwoBlocks(ctx, pt.data(), two, pt.data() + 16, two + 16, state);
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) {
                EXPECT_EQ(state[4 * r + c], two[16 + r + 4 * c]) << "row " << r << " column " << c;
            }
        }
    }
}

TEST_P(AesTest, RekeyingLeavesNoTraceOfTheEarlierKey) {
    std::mt19937_64 rng(testing_support::TestSeed());
    for (std::int32_t first : {16, 24, 32}) {
        for (std::int32_t second : {16, 24, 32}) {
            const Bytes k1 = testing_support::RandomBytes(rng, static_cast<std::size_t>(first));
            const Bytes k2 = testing_support::RandomBytes(rng, static_cast<std::size_t>(second));
            CipherContext rekeyed{};
            CipherContext fresh{};
            ASSERT_TRUE(SetKey(rekeyed, first, k1.data()));
            std::uint8_t block[16] = {1, 2, 3};
            Encrypt(rekeyed, block, block);
            ASSERT_TRUE(SetKey(rekeyed, second, k2.data()));
            ASSERT_TRUE(SetKey(fresh, second, k2.data()));
            EXPECT_EQ(std::memcmp(&rekeyed, &fresh, sizeof fresh), 0)
                << "key of " << first << " bytes, then " << second;
        }
    }
}

// A refused length leaves the context all zero, and a block encrypted with
// it comes out zero. The context is a heap object of its exact size, so that
// under AddressSanitizer a read past the round keys is caught.
TEST_P(AesTest, RefusedLengthLeavesAnUnkeyedContextThatEncryptsToZero) {
    const Bytes key(32, 0x3c);
    const CipherContext zero{};
    for (std::int32_t length :
         {0, 1, 8, 15, 17, 20, 23, 25, 31, 33, 64, -16, INT32_MAX, INT32_MIN}) {
        SCOPED_TRACE("length " + std::to_string(length));
        const auto ctx = std::make_unique<CipherContext>();
        ASSERT_TRUE(SetKey(*ctx, 32, key.data()));
        std::uint8_t block[16] = {0x11, 0x22};
        Encrypt(*ctx, block, block);
        // A null key: a refused length must not read the key at all.
        EXPECT_FALSE(SetKey(*ctx, length, nullptr));
        EXPECT_EQ(std::memcmp(ctx.get(), &zero, sizeof zero), 0);

        std::uint8_t out[16];
        std::memset(out, 0xee, sizeof out);
        Encrypt(*ctx, block, out);
        EXPECT_EQ(ToHex(out, 16), std::string(32, '0'));
        EXPECT_EQ(std::memcmp(ctx.get(), &zero, sizeof zero), 0) << "only zeros in the context";
    }
}

// Whatever the parameters hold, no block reads beyond the 240 bytes of
// round keys: a Rounds that no key length gives is an unkeyed context.
TEST_P(AesTest, ContextWithForeignRoundsEncryptsToZero) {
    const Bytes key(16, 0x5a);
    for (std::int32_t rounds : {0, 1, 9, 11, 13, 15, 16, 100, -1, INT32_MAX, INT32_MIN}) {
        SCOPED_TRACE("Rounds " + std::to_string(rounds));
        const auto ctx = std::make_unique<CipherContext>();
        ASSERT_TRUE(SetKey(*ctx, 16, key.data()));
        ctx->Rounds = rounds;
        std::uint8_t out[16];
        std::memset(out, 0xee, sizeof out);
        const std::uint8_t block[16] = {1, 2, 3, 4};
        Encrypt(*ctx, block, out);
        EXPECT_EQ(ToHex(out, 16), std::string(32, '0'));
        EXPECT_EQ(ToHex(ctx->State, 16), std::string(32, '0'));
    }
}

// The oracle (libcrypto; CNG on Windows), on random keys and blocks of every key length,
// through misaligned buffers.
TEST_P(AesTest, AgreesWithTheOracle) {
    const std::uint64_t seed = testing_support::TestSeed();
    std::mt19937_64 rng(seed);
    SCOPED_TRACE("PZORVIX_TEST_SEED=" + std::to_string(seed));
    for (std::int32_t length : {16, 24, 32}) {
        for (int i = 0; i < 3000; ++i) {
            const Bytes key = testing_support::RandomBytes(rng, static_cast<std::size_t>(length));
            const Bytes pt = testing_support::RandomBytes(rng, 16);
            CipherContext ctx{};
            ASSERT_TRUE(SetKey(ctx, length, key.data()));
            std::uint8_t in[16 + 3];
            std::uint8_t out[16 + 3];
            const std::size_t at = static_cast<std::size_t>(i % 4);
            std::uint8_t* const to = out + (at + 1) % 4;
            std::memcpy(in + at, pt.data(), 16);
            Encrypt(ctx, in + at, to);
            const Bytes expected = testing_support::OracleEncryptBlock(key, pt);
            ASSERT_EQ(ToHex(to, 16), ToHex(expected))
                << "key " << ToHex(key) << " plaintext " << ToHex(pt);
        }
    }
}

// The byte-by-byte model of FIPS-197 (tests/support/aes_model.cpp), which
// needs no oracle on the target: the same round keys, zero after the last,
// and the same ciphertext, one block and two at once, for every key length.
TEST_P(AesTest, AgreesWithTheFips197Model) {
    const std::uint64_t seed = testing_support::TestSeed() + 7;
    std::mt19937_64 rng(seed);
    SCOPED_TRACE("PZORVIX_TEST_SEED=" + std::to_string(testing_support::TestSeed()));
    for (std::int32_t length : {16, 24, 32}) {
        for (int i = 0; i < 300; ++i) {
            const Bytes key = testing_support::RandomBytes(rng, static_cast<std::size_t>(length));
            const Bytes pt = testing_support::RandomBytes(rng, 32);
            CipherContext ctx{};
            ASSERT_TRUE(SetKey(ctx, length, key.data()));
            const Bytes w = testing_support::ModelKeyExpansion(key);
            Bytes roundKeys(ctx.RoundKeys, ctx.RoundKeys + sizeof ctx.RoundKeys);
            ASSERT_EQ(ToHex(roundKeys), ToHex(w) + std::string(2 * (240 - w.size()), '0'))
                << "key " << ToHex(key);
            const Bytes first(pt.begin(), pt.begin() + 16);
            const Bytes second(pt.begin() + 16, pt.end());
            std::uint8_t out[32];
            Encrypt(ctx, pt.data(), out);
            ASSERT_EQ(ToHex(out, 16), ToHex(testing_support::ModelEncryptBlock(key, first)))
                << "key " << ToHex(key) << " plaintext " << ToHex(first);
            EncryptTwo(ctx, pt.data(), out, pt.data() + 16, out + 16);
            ASSERT_EQ(ToHex(out, 32), ToHex(testing_support::ModelEncryptBlock(key, first)) +
                                          ToHex(testing_support::ModelEncryptBlock(key, second)))
                << "key " << ToHex(key);
        }
    }
}

// The token's three blocks in one entry point: the derived key is the
// nonce block under the master key, and the two halves are encrypted under
// it, as the model computes them step by step; in place too, the outputs
// over the inputs and the nonce.
TEST_P(AesTest, EncryptUnderDerivedKeyIsTheNonceKeyedPair) {
    std::mt19937_64 rng(testing_support::TestSeed() + 8);
    const AesImplementation& impl = *GetParam();
    for (int i = 0; i < 300; ++i) {
        const Bytes master = testing_support::RandomBytes(rng, 16);
        const Bytes nonce = testing_support::RandomBytes(rng, 16);
        const Bytes sn = testing_support::RandomBytes(rng, 32);
        pzorvix::Block masterKey{};
        std::memcpy(masterKey.data(), master.data(), 16);
        const pzorvix::KeySchedule128 schedule = pzorvix::aes::ExpandKey128(masterKey);
        const Bytes derived = testing_support::ModelEncryptBlock(master, nonce);
        const std::string expected =
            ToHex(testing_support::ModelEncryptBlock(derived, Bytes(sn.begin(), sn.begin() + 16))) +
            ToHex(testing_support::ModelEncryptBlock(derived, Bytes(sn.begin() + 16, sn.end())));

        std::uint8_t out[32];
        impl.EncryptUnderDerivedKey(schedule, nonce.data(), sn.data(), out, sn.data() + 16,
                                    out + 16);
        ASSERT_EQ(ToHex(out, 32), expected) << "master " << ToHex(master);

        std::uint8_t buffer[48];
        std::memcpy(buffer, sn.data(), 32);
        std::memcpy(buffer + 32, nonce.data(), 16);
        impl.EncryptUnderDerivedKey(schedule, buffer + 32, buffer, buffer, buffer + 16,
                                    buffer + 16);
        ASSERT_EQ(ToHex(buffer, 32), expected) << "in place, master " << ToHex(master);
        std::memcpy(buffer, nonce.data(), 16);
        std::memcpy(buffer + 16, sn.data() + 16, 16);
        std::memcpy(buffer + 32, sn.data(), 16);
        impl.EncryptUnderDerivedKey(schedule, buffer, buffer + 32, buffer, buffer + 16,
                                    buffer + 16);
        ASSERT_EQ(ToHex(buffer, 32), expected) << "over the nonce, master " << ToHex(master);
    }
}

// Two blocks at once give what two single blocks give, in place too, and
// leave the second block's state; on an unkeyed context, two zero blocks.
TEST_P(AesTest, TwoBlocksAtOnceEqualTwoSingleBlocks) {
    std::mt19937_64 rng(testing_support::TestSeed() + 3);
    for (std::int32_t length : {16, 24, 32}) {
        for (int i = 0; i < 200; ++i) {
            const Bytes key = testing_support::RandomBytes(rng, static_cast<std::size_t>(length));
            const Bytes pt = testing_support::RandomBytes(rng, 32);
            CipherContext single{};
            CipherContext pair{};
            ASSERT_TRUE(SetKey(single, length, key.data()));
            ASSERT_TRUE(SetKey(pair, length, key.data()));
            std::uint8_t expected[32];
            Encrypt(single, pt.data(), expected);
            Encrypt(single, pt.data() + 16, expected + 16);
            std::uint8_t got[32];
            std::memcpy(got, pt.data(), 32);
            EncryptTwo(pair, got, got, got + 16, got + 16);
            ASSERT_EQ(ToHex(got, 32), ToHex(expected, 32)) << "key " << ToHex(key);
            ASSERT_EQ(std::memcmp(&single, &pair, sizeof pair), 0) << "key " << ToHex(key);
        }
    }
    const auto unkeyed = std::make_unique<CipherContext>();
    std::uint8_t out[32];
    std::memset(out, 0xee, sizeof out);
    const std::uint8_t block[16] = {7};
    EncryptTwo(*unkeyed, block, out, block, out + 16);
    EXPECT_EQ(ToHex(out, 32), std::string(64, '0'));
}

// After a block the context holds the last state, row by row: state[r][c]
// at 4r + c, which is output byte r + 4c.
TEST_P(AesTest, StateHoldsTheLastStateRowByRow) {
    std::mt19937_64 rng(testing_support::TestSeed());
    for (std::int32_t length : {16, 24, 32}) {
        const Bytes key = testing_support::RandomBytes(rng, static_cast<std::size_t>(length));
        const Bytes pt = testing_support::RandomBytes(rng, 16);
        CipherContext ctx{};
        ASSERT_TRUE(SetKey(ctx, length, key.data()));
        EXPECT_EQ(ToHex(ctx.State, 16), std::string(32, '0')) << "a fresh key clears the state";
        std::uint8_t out[16];
        Encrypt(ctx, pt.data(), out);
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) {
                EXPECT_EQ(ctx.State[4 * r + c], out[r + 4 * c]) << "row " << r << " column " << c;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Implementations, AesTest, ::testing::ValuesIn(Implementations()),
                         TestName);

// The implementations side by side: the same context after key setup,
// byte for byte, and each encrypts with the round keys another made.
TEST(AesImplementations, AgreeOnEveryByte) {
    const std::vector<const AesImplementation*> impls = testing_support::ImplementationsOnThisCpu();
    if (impls.size() < 2) {
        GTEST_SKIP() << "only the portable cipher in this build or on this CPU";
    }
    const AesImplementation& portable = *impls[0];
    std::mt19937_64 rng(testing_support::TestSeed() + 1);
    for (const AesImplementation* other : impls) {
        SCOPED_TRACE(other->Name);
        for (std::int32_t length : {16, 24, 32}) {
            for (int i = 0; i < 500; ++i) {
                const Bytes key =
                    testing_support::RandomBytes(rng, static_cast<std::size_t>(length));
                const Bytes pt = testing_support::RandomBytes(rng, 16);
                CipherContext byPortable{};
                CipherContext byOther{};
                std::uint8_t outPortable[16];
                std::uint8_t outOther[16];
                ASSERT_TRUE(AesSetKeyWith(portable, byPortable, length, key.data()));
                ASSERT_TRUE(AesSetKeyWith(*other, byOther, length, key.data()));
                ASSERT_EQ(std::memcmp(&byPortable, &byOther, sizeof byPortable), 0)
                    << "key " << ToHex(key);
                AesEncryptBlockWith(*other, byPortable, pt.data(), outOther);
                AesEncryptBlockWith(portable, byOther, pt.data(), outPortable);
                ASSERT_EQ(ToHex(outOther, 16), ToHex(outPortable, 16)) << "key " << ToHex(key);
                ASSERT_EQ(std::memcmp(&byPortable, &byOther, sizeof byPortable), 0)
                    << "state after a block, key " << ToHex(key);
            }
        }
    }
}

// SubWord's Boolean circuit is the S-box of FIPS-197 Figure 7 on every
// byte value, in every byte of the word.
TEST(AesSboxCircuit, SubWordIsTheFips197SboxOnEveryByte) {
    for (std::uint32_t v = 0; v < 256; ++v) {
        for (unsigned k = 0; k < 4; ++k) {
            // The other bytes vary too, so that a byte leaking into its
            // neighbour shows.
            std::uint32_t word = ((v * 0x9du + 0x31u) & 0xff) * 0x01010101u;
            word = (word & ~(0xffu << (8 * k))) | v << (8 * k);
            const std::uint32_t got = pzorvix::aes::SubWord(word);
            for (unsigned j = 0; j < 4; ++j) {
                const std::uint8_t in = static_cast<std::uint8_t>(word >> (8 * j));
                ASSERT_EQ(static_cast<std::uint8_t>(got >> (8 * j)),
                          testing_support::kModelSbox[in])
                    << "byte " << j << " of " << std::hex << word;
            }
        }
    }
}

// The kept schedule's bitsliced round keys, read as the layout promises on
// every target: round key r's plane i is the 64-bit number, least
// significant byte first, at 64r + 8i, whose bit 16 row + 4 column + slot
// is bit i of that round key's byte (row, column), in each of the four
// slots. The same bytes whether the compiler or the run computes them.
TEST(AesKeySchedule128, BitslicedRoundKeysPutEachBitWhereTheLayoutSays) {
    constexpr pzorvix::KeySchedule128 kFixed = pzorvix::aes::ExpandKey128(kKeyA1);
    const pzorvix::KeySchedule128 atRunTime = pzorvix::aes::ExpandKey128(kKeyA1);
    EXPECT_EQ(std::memcmp(&kFixed, &atRunTime, sizeof kFixed), 0);
    static_assert(sizeof(pzorvix::KeySchedule128) == 176 + 704, "bytes only, no padding");

    std::mt19937_64 rng(testing_support::TestSeed() + 9);
    for (int n = 0; n < 100; ++n) {
        pzorvix::Block key = kKeyA1;
        if (n > 0) {
            const Bytes random = testing_support::RandomBytes(rng, 16);
            std::memcpy(key.data(), random.data(), 16);
        }
        const pzorvix::KeySchedule128 schedule = pzorvix::aes::ExpandKey128(key);
        const Bytes keyBytes(key.begin(), key.end());
        ASSERT_EQ(ToHex(schedule.RoundKeys, 176),
                  ToHex(testing_support::ModelKeyExpansion(keyBytes)));
        for (std::size_t r = 0; r <= 10; ++r) {
            for (std::size_t i = 0; i < 8; ++i) {
                for (std::size_t p = 0; p < 64; ++p) {
                    const std::size_t row = p / 16;
                    const std::size_t column = (p / 4) % 4;
                    const int expected = (schedule.RoundKeys[16 * r + 4 * column + row] >> i) & 1;
                    const int got =
                        (schedule.BitslicedRoundKeys[64 * r + 8 * i + p / 8] >> (p % 8)) & 1;
                    ASSERT_EQ(got, expected) << "key " << ToHex(keyBytes) << " round key " << r
                                             << " plane " << i << " bit " << p;
                }
            }
        }
    }
}

// Whether the hardware path is there must follow the CPU: a build with it
// on a CPU that lists the AES instructions uses them, and no build claims
// them otherwise. AesSetKey and AesEncryptBlock use what the check found.
//
// What the CPU has is read from PZORVIX_EXPECTED_CPU_FEATURES where the test
// runs under an emulator, which presents a CPU model of its own while
// /proc/cpuinfo describes the build machine (the features the model has,
// "aes" and on x86 "ssse3", separated by spaces); else from /proc/cpuinfo.
TEST(AesImplementations, HardwareFollowsTheCpu) {
    const AesImplementation* hardware = pzorvix::AesHardware();
    EXPECT_EQ(&pzorvix::AesSelected(), hardware != nullptr ? hardware : &pzorvix::AesPortable());
    const pzorvix::CpuFeatures found = pzorvix::CpuFeaturesOfThisCpu();
    EXPECT_EQ(hardware != nullptr, found.Aes);
#if defined(PZORVIX_HARDWARE_AES)
    std::string flags;
    std::string source;
    if (const char* expected = std::getenv("PZORVIX_EXPECTED_CPU_FEATURES")) {
        flags = " " + std::string(expected) + " ";
        source = "PZORVIX_EXPECTED_CPU_FEATURES";
    } else {
#if defined(__linux__)
        // x86 lists its features on "flags" lines, ARM on "Features" (in
        // AArch32 the AES instructions are "aes" there too), POWER has no
        // such line. Under QEMU's user-mode emulation the file is the build
        // machine's, whose lines name another processor's features.
#if defined(__aarch64__) || defined(__arm__)
        const std::string key = "Features";
#elif defined(__x86_64__) || defined(__i386__)
        const std::string key = "flags";
#else
        const std::string key = "no such line";
#endif
        std::ifstream cpuinfo("/proc/cpuinfo");
        std::stringstream text;
        text << cpuinfo.rdbuf();
        std::istringstream lines(text.str());
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(key, 0) == 0) {
                flags = line.substr(line.find(':') + 1) + " ";
                break;
            }
        }
        if (flags.empty()) {
            GTEST_SKIP() << "skipped: no " << key << " line in /proc/cpuinfo and no "
                         << "PZORVIX_EXPECTED_CPU_FEATURES";
        }
        source = "/proc/cpuinfo";
#else
        GTEST_SKIP() << "no /proc/cpuinfo and no PZORVIX_EXPECTED_CPU_FEATURES to compare with";
#endif
    }
    const bool cpuHasAes = flags.find(" aes ") != std::string::npos;
    EXPECT_EQ(hardware != nullptr, cpuHasAes) << "features by " << source << ":" << flags;
#if defined(__x86_64__) || defined(__i386__)
    const bool cpuHasSsse3 = flags.find(" ssse3 ") != std::string::npos;
    EXPECT_EQ(found.Ssse3, cpuHasSsse3) << "features by " << source << ":" << flags;
#endif
#else
    EXPECT_EQ(hardware, nullptr);
    EXPECT_FALSE(found.Aes);
    EXPECT_FALSE(found.Ssse3) << "a portable-only build asks the CPU nothing";
#endif
}

// Under emulation the tests run the AES instructions that the CPU model
// executes, whatever the CPU check reports: on 64-bit RISC-V, the model
// QEMU_CPU names runs the Zkne implementation exactly when it has zkne, so a
// model with it never skips that implementation's tests.
TEST(AesImplementations, TestsRunWhatTheEmulatedCpuExecutes) {
#if defined(__riscv) && defined(PZORVIX_HARDWARE_AES)
    const char* model = std::getenv("QEMU_CPU");
    if (model == nullptr) {
        GTEST_SKIP() << "not under QEMU: no CPU model to compare with";
    }
    const std::string name = model;
    const bool hasZkne =
        name.find("zkne=true") != std::string::npos || name.find("zkne=on") != std::string::npos;
    EXPECT_EQ(testing_support::CpuExecutesAesInstructions(), hasZkne) << "QEMU_CPU=" << name;
    EXPECT_EQ(testing_support::RunsOnThisCpu(pzorvix::AesInstructions()), hasZkne);
#else
    EXPECT_EQ(testing_support::CpuExecutesAesInstructions(), pzorvix::AesHardware() != nullptr);
#endif
}

}  // namespace
