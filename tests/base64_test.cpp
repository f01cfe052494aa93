#include "token/base64.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "testing.hpp"
#include "token/base64_choice.hpp"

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

// The forms of the token body's text: the portable one always, and the one
// the CPU check chose for this CPU where that is another (SSSE3).
struct BodyForm {
    const char* name;
    void (*encode)(const std::uint8_t*, char*);
};

void PrintTo(const BodyForm& form, std::ostream* os) {
    *os << form.name;
}

std::vector<BodyForm> BodyForms() {
    std::vector<BodyForm> forms = {{"portable", pzorvix::Base64EncodeBody}};
    const pzorvix::Base64BodyFunction selected = pzorvix::Base64BodySelected();
    if (selected != pzorvix::Base64EncodeBody) {
        forms.push_back({"vector", selected});
    }
    return forms;
}

class Base64Body : public ::testing::TestWithParam<BodyForm> {
  protected:
    // The text of a heap copy of exactly 48 bytes into a heap buffer of
    // exactly 65, so that AddressSanitizer sees a read or write past either.
    static std::string Encode(const Bytes& body) {
        EXPECT_EQ(body.size(), 48u);
        const std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[48]);
        std::memcpy(in.get(), body.data(), 48);
        const std::unique_ptr<char[]> out(new char[65]);
        std::memset(out.get(), '#', 65);
        GetParam().encode(in.get(), out.get());
        EXPECT_EQ(out[64], '\0');
        return std::string(out.get(), 64);
    }
};

// RFC 4648's longest vector eight times over, and the 48 bytes whose 64
// sextets are 0 to 63 in order, whose text is the alphabet itself: every
// character in every one of the four places a group of three gives it.
TEST_P(Base64Body, KnownTexts) {
    Bytes foobar;
    std::string foobarText;
    for (int i = 0; i < 8; ++i) {
        foobar.insert(foobar.end(), {'f', 'o', 'o', 'b', 'a', 'r'});
        foobarText += "Zm9vYmFy";
    }
    EXPECT_EQ(Encode(foobar), foobarText);

    Bytes counting(48, 0);
    for (unsigned v = 0; v < 64; ++v) {
        for (unsigned bit = 0; bit < 6; ++bit) {
            const unsigned at = 6 * v + bit;  // bit of the body, most significant first
            if (((v >> (5 - bit)) & 1) != 0) {
                counting[at / 8] = static_cast<std::uint8_t>(counting[at / 8] | 0x80 >> (at % 8));
            }
        }
    }
    EXPECT_EQ(Encode(counting), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

// Random bodies against libcrypto and against Base64Encode of 48 bytes, and
// each byte of the body in each of its values, which moves every sextet
// through its whole range.
TEST_P(Base64Body, AgreesWithTheOracleAndWithTheGeneralEncoder) {
    const std::uint64_t seed = testing_support::TestSeed();
    std::mt19937_64 rng(seed);
    SCOPED_TRACE("PZORVIX_TEST_SEED=" + std::to_string(seed));
    std::vector<Bytes> bodies;
    for (int i = 0; i < 2000; ++i) {
        bodies.push_back(testing_support::RandomBytes(rng, 48));
    }
    for (std::size_t at = 0; at < 48; ++at) {
        for (unsigned value = 0; value < 256; ++value) {
            Bytes body(48, static_cast<std::uint8_t>(at * 37));
            body[at] = static_cast<std::uint8_t>(value);
            bodies.push_back(body);
        }
    }
    for (const Bytes& body : bodies) {
        const std::string text = Encode(body);
        ASSERT_EQ(text, testing_support::OracleBase64(body)) << testing_support::ToHex(body);
        char general[65];
        ASSERT_EQ(Base64Encode(body.data(), general, 48), 64);
        ASSERT_EQ(text, general) << testing_support::ToHex(body);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, Base64Body, ::testing::ValuesIn(BodyForms()),
                         [](const ::testing::TestParamInfo<BodyForm>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
