#include "cipher/wipe.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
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

// A null pointer, with any size, and a size of 0, with any pointer, are
// no-ops. Each call runs in a child process, so a fault fails this test
// alone; a size of 0 on a read-only page would fault on any store, even of
// the byte already there. (The test above holds the bytes around a range of
// length 0 unchanged.)
TEST(SecureWipe, NullPointerOrZeroSizeIsANoOp) {
    EXPECT_EXIT((SecureWipe(nullptr, 0), std::exit(0)), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT((SecureWipe(nullptr, 16), std::exit(0)), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT((SecureWipe(nullptr, SIZE_MAX), std::exit(0)), ::testing::ExitedWithCode(0), "");

    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    EXPECT_EXIT((SecureWipe(map, 0), std::exit(0)), ::testing::ExitedWithCode(0), "");
    munmap(map, page);
}

}  // namespace
