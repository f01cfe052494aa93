#include "cipher/wipe.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using pzorvix::SecureWipe;

// Every length up to a full block of round-key words and beyond, at every
// alignment within a word: the range is zero, the bytes on both sides are
// as they were.
TEST(SecureWipe, ZeroesExactlyTheRangeForEveryLengthAndAlignment) {
    constexpr std::size_t kMargin = 16;
    constexpr std::size_t kMaxLength = 64;
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t length = 0; length <= kMaxLength; ++length) {
            SCOPED_TRACE("offset " + std::to_string(offset) + ", length " + std::to_string(length));
            std::vector<std::uint8_t> buffer(kMargin + offset + kMaxLength + kMargin);
            for (std::size_t i = 0; i < buffer.size(); ++i)
                buffer[i] = static_cast<std::uint8_t>(0x80 | (i * 37));
            const std::vector<std::uint8_t> before = buffer;
            const std::size_t begin = kMargin + offset;

            SecureWipe(buffer.data() + begin, length);

            for (std::size_t i = 0; i < buffer.size(); ++i) {
                const bool inside = i >= begin && i < begin + length;
                ASSERT_EQ(buffer[i], inside ? 0 : before[i]) << "byte " << i;
            }
        }
    }
}

TEST(SecureWipe, IgnoresANullPointer) {
    SecureWipe(nullptr, 0);
    SecureWipe(nullptr, 16);
}

}  // namespace
