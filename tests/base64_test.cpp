#include "token/base64.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "testing.hpp"

namespace {

using pzorvix::Base64Encode;
using testing_support::Bytes;

// Encodes into a heap buffer of exactly the documented size, so that
// AddressSanitizer sees a write past it.
std::string Encode(const Bytes& data, std::int32_t* count) {
    const std::size_t size = 4 * ((data.size() + 2) / 3) + 1;
    std::unique_ptr<char[]> out(new char[size]);
    std::memset(out.get(), '#', size);
    *count = Base64Encode(data.data(), out.get(), static_cast<std::int32_t>(data.size()));
    EXPECT_EQ(out[size - 1], '\0');
    EXPECT_EQ(std::strlen(out.get()), static_cast<std::size_t>(*count));
    return std::string(out.get());
}

struct Vector {
    const char* in;
    const char* out;
};

// RFC 4648 section 10
const Vector kRfc4648[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64Encode, Rfc4648Vectors) {
    for (const Vector& v : kRfc4648) {
        const Bytes in(v.in, v.in + std::strlen(v.in));
        std::int32_t count = -1;
        EXPECT_EQ(Encode(in, &count), v.out) << '"' << v.in << '"';
        EXPECT_EQ(count, static_cast<std::int32_t>(std::strlen(v.out)));
    }
}

TEST(Base64Encode, AgreesWithTheOracleForEveryLengthUpTo300) {
    const std::uint64_t seed = testing_support::TestSeed();
    std::mt19937_64 rng(seed);
    SCOPED_TRACE("PZORVIX_TEST_SEED=" + std::to_string(seed));
    for (std::size_t n = 0; n <= 300; ++n) {
        const Bytes data = testing_support::RandomBytes(rng, n);
        std::int32_t count = -1;
        const std::string text = Encode(data, &count);
        ASSERT_EQ(text, testing_support::OracleBase64(data)) << "length " << n;
        ASSERT_EQ(count, static_cast<std::int32_t>(4 * ((n + 2) / 3)));
    }
}

TEST(Base64Encode, NonPositiveLengthWritesOnlyTheZeroByte) {
    const std::uint8_t data[1] = {0xff};
    for (std::int32_t n : {0, -1, -3}) {
        char out[2] = {'#', '#'};
        EXPECT_EQ(Base64Encode(data, out, n), 0);
        EXPECT_EQ(out[0], '\0');
        EXPECT_EQ(out[1], '#');
    }
}

}  // namespace
