#include "cipher/aes.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <tuple>
#include <vector>

#include "cipher/aes_hw.hpp"
#include "testing.hpp"

namespace pzorvix {

// Names the implementation in the messages of failing tests.
void PrintTo(AesImplementation impl, std::ostream* os) {
    *os << (impl == AesImplementation::Hardware ? "Hardware" : "Portable");
}

}  // namespace pzorvix

namespace {

using pzorvix::AesEncryptBlock;
using pzorvix::AesImplementation;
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

// Every test below runs on each implementation this build and CPU have: the
// portable cipher always, the AES instructions in a hardware build on a CPU
// that has them.
std::vector<AesImplementation> Implementations() {
    std::vector<AesImplementation> impls = {AesImplementation::Portable};
    if (pzorvix::AesHardwareSupported()) impls.push_back(AesImplementation::Hardware);
    return impls;
}

std::string ImplementationName(AesImplementation impl) {
    return impl == AesImplementation::Hardware ? "Hardware" : "Portable";
}

// Switches the cipher to one implementation for the length of a test.
class UsingImplementation {
  public:
    explicit UsingImplementation(AesImplementation impl)
        : previous_(pzorvix::AesActiveImplementation()) {
        EXPECT_TRUE(pzorvix::AesUseImplementation(impl)) << ImplementationName(impl);
        EXPECT_EQ(pzorvix::AesActiveImplementation(), impl);
    }
    ~UsingImplementation() {
        pzorvix::AesUseImplementation(previous_);
    }
    UsingImplementation(const UsingImplementation&) = delete;
    UsingImplementation& operator=(const UsingImplementation&) = delete;

  private:
    AesImplementation previous_;
};

class AesTest : public ::testing::TestWithParam<AesImplementation> {
  protected:
    UsingImplementation using_{GetParam()};
};

std::string TestName(const ::testing::TestParamInfo<AesImplementation>& info) {
    return ImplementationName(info.param);
}

std::string VectorName(const std::string& source) {
    std::string name = source;
    for (char& c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
    }
    return name;
}

class AesKnownAnswer : public ::testing::TestWithParam<std::tuple<AesImplementation, KnownAnswer>> {
  protected:
    UsingImplementation using_{std::get<0>(GetParam())};
};

TEST_P(AesKnownAnswer, EncryptsToPublishedCiphertext) {
    const KnownAnswer& v = std::get<1>(GetParam());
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
    ASSERT_TRUE(AesSetKey(ctx, 32, longKey.data()));
    ASSERT_TRUE(AesSetKey(ctx, 16, key.data()));

    EXPECT_EQ(ToHex(ctx.RoundKeys, 176), ToHex(expected));
    EXPECT_EQ(ToHex(ctx.RoundKeys + 176, 64), std::string(128, '0'));
    EXPECT_EQ(ToHex(ctx.KeyBytes, 32), ToHex(key) + std::string(32, '0'));
}

TEST_P(AesTest, RekeyingLeavesNoTraceOfTheEarlierKey) {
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

TEST_P(AesTest, SetKeyRejectsOtherLengthsAndLeavesTheContextUnkeyed) {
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
            ASSERT_TRUE(AesSetKey(ctx, length, key.data()));
            std::uint8_t in[16 + 3];
            std::uint8_t out[16 + 3];
            const std::size_t at = static_cast<std::size_t>(i % 4);
            std::uint8_t* const to = out + (at + 1) % 4;
            std::memcpy(in + at, pt.data(), 16);
            AesEncryptBlock(ctx, in + at, to);
            const Bytes expected = testing_support::OracleEncryptBlock(key, pt);
            ASSERT_EQ(ToHex(to, 16), ToHex(expected))
                << "key " << ToHex(key) << " plaintext " << ToHex(pt);
        }
    }
}

// After a block the context holds the last state, row by row: state[r][c]
// at 4r + c, which is output byte r + 4c.
TEST_P(AesTest, StateHoldsTheLastStateRowByRow) {
    std::mt19937_64 rng(testing_support::TestSeed());
    for (std::int32_t length : {16, 24, 32}) {
        const Bytes key = testing_support::RandomBytes(rng, static_cast<std::size_t>(length));
        const Bytes pt = testing_support::RandomBytes(rng, 16);
        CipherContext ctx{};
        ASSERT_TRUE(AesSetKey(ctx, length, key.data()));
        EXPECT_EQ(ToHex(ctx.State, 16), std::string(32, '0')) << "a fresh key clears the state";
        std::uint8_t out[16];
        AesEncryptBlock(ctx, pt.data(), out);
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) {
                EXPECT_EQ(ctx.State[4 * r + c], out[r + 4 * c]) << "row " << r << " column " << c;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Implementations, AesTest, ::testing::ValuesIn(Implementations()),
                         TestName);

// The two implementations side by side: the same context after key setup,
// byte for byte, and each encrypts with the round keys the other made.
TEST(AesImplementations, HardwareAndPortableAgreeOnEveryByte) {
    if (!pzorvix::AesHardwareSupported()) {
        GTEST_SKIP() << "no hardware path in this build or no AES instructions on this CPU";
    }
    std::mt19937_64 rng(testing_support::TestSeed() + 1);
    for (std::int32_t length : {16, 24, 32}) {
        for (int i = 0; i < 500; ++i) {
            const Bytes key = testing_support::RandomBytes(rng, static_cast<std::size_t>(length));
            const Bytes pt = testing_support::RandomBytes(rng, 16);
            CipherContext portable{};
            CipherContext hardware{};
            std::uint8_t outPortable[16];
            std::uint8_t outHardware[16];
            {
                UsingImplementation use(AesImplementation::Portable);
                ASSERT_TRUE(AesSetKey(portable, length, key.data()));
            }
            {
                UsingImplementation use(AesImplementation::Hardware);
                ASSERT_TRUE(AesSetKey(hardware, length, key.data()));
                ASSERT_EQ(std::memcmp(&portable, &hardware, sizeof portable), 0)
                    << "key " << ToHex(key);
                AesEncryptBlock(portable, pt.data(), outHardware);
            }
            {
                UsingImplementation use(AesImplementation::Portable);
                AesEncryptBlock(hardware, pt.data(), outPortable);
            }
            ASSERT_EQ(ToHex(outHardware, 16), ToHex(outPortable, 16)) << "key " << ToHex(key);
            ASSERT_EQ(std::memcmp(&portable, &hardware, sizeof portable), 0)
                << "state after a block, key " << ToHex(key);
        }
    }
}

// Whether the hardware path is there must follow the CPU: a build with it
// on a CPU that lists the AES instructions uses them, and no build claims
// them otherwise.
TEST(AesImplementations, HardwareFollowsTheCpu) {
#if defined(PZORVIX_HARDWARE_AES) && defined(__linux__)
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::stringstream text;
    text << cpuinfo.rdbuf();
    std::string flags;
    std::istringstream lines(text.str());
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("flags", 0) == 0) {
            flags = line.substr(line.find(':') + 1) + " ";
            break;
        }
    }
    ASSERT_FALSE(flags.empty()) << "no flags line in /proc/cpuinfo";
    const bool cpuHasAes = flags.find(" aes ") != std::string::npos;
    EXPECT_EQ(pzorvix::AesHardwareSupported(), cpuHasAes);
    EXPECT_EQ(pzorvix::AesUseImplementation(AesImplementation::Hardware), cpuHasAes);
    pzorvix::AesUseImplementation(cpuHasAes ? AesImplementation::Hardware
                                            : AesImplementation::Portable);
#elif defined(PZORVIX_HARDWARE_AES)
    GTEST_SKIP() << "no /proc/cpuinfo to compare with";
#else
    EXPECT_FALSE(pzorvix::AesHardwareSupported());
    EXPECT_FALSE(pzorvix::AesUseImplementation(AesImplementation::Hardware));
    EXPECT_EQ(pzorvix::AesActiveImplementation(), AesImplementation::Portable);
#endif
}

}  // namespace
