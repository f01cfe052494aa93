#include "token/clock.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using pzorvix::UnixSecondsFromFileTime;

// FILETIME counts against the seconds since 1970 UTC that the token rule
// takes; the first two are the values Windows documents, the others the
// instants where 32-bit signed and unsigned clocks run out.
TEST(UnixSecondsFromFileTime, KnownInstants) {
    struct Case {
        const char* when;
        std::uint64_t ticks;
        std::int64_t seconds;
    };
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 116444736000000000u, 0},
        {"2000-01-01T00:00:00Z", 125911584000000000u, 946684800},
        {"2038-01-19T03:14:07Z", 137919572470000000u, 2147483647},
        {"2038-01-19T03:14:08Z", 137919572480000000u, 2147483648},
        {"2106-02-07T06:28:16Z", 159394408960000000u, 4294967296},
        {"1601-01-01T00:00:00Z", 0u, -11644473600},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UnixSecondsFromFileTime(c.ticks), c.seconds) << c.when;
    }
}

// The fraction of a second is dropped towards the past, on both sides of
// 1970.
TEST(UnixSecondsFromFileTime, RoundsDownToTheWholeSecond) {
    constexpr std::uint64_t epoch = 116444736000000000u;
    EXPECT_EQ(UnixSecondsFromFileTime(epoch + 1), 0);
    EXPECT_EQ(UnixSecondsFromFileTime(epoch + 9999999), 0);
    EXPECT_EQ(UnixSecondsFromFileTime(epoch + 10000000), 1);
    EXPECT_EQ(UnixSecondsFromFileTime(epoch - 1), -1);
    EXPECT_EQ(UnixSecondsFromFileTime(epoch - 10000000), -1);
    EXPECT_EQ(UnixSecondsFromFileTime(epoch - 10000001), -2);
}

}  // namespace
