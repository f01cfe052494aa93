// The calendar clock as the token rule reads it: whole seconds since
// 1970-01-01 00:00:00 UTC, in 64 bits on every platform.
#ifndef PZORVIX_TOKEN_CLOCK_HPP
#define PZORVIX_TOKEN_CLOCK_HPP

#include <cstdint>

namespace pzorvix {

// A Windows FILETIME counts 100-nanosecond intervals since 1601-01-01 UTC.
constexpr std::int64_t kFileTimeTicksPerSecond = 10000000;
// 369 years of 365 days plus 89 leap days, in those intervals.
constexpr std::int64_t kFileTimeAtUnixEpoch = 116444736000000000;

// Whole seconds since 1970 UTC of the FILETIME count `ticks`, rounded down,
// so that a moment before 1970 falls into the second that starts before it.
// Every FILETIME the system hands out is below 2^63.
constexpr std::int64_t UnixSecondsFromFileTime(std::uint64_t ticks) {
    const std::int64_t since = static_cast<std::int64_t>(ticks) - kFileTimeAtUnixEpoch;
    std::int64_t seconds = since / kFileTimeTicksPerSecond;
    if (since % kFileTimeTicksPerSecond < 0) {
        --seconds;
    }
    return seconds;
}

}  // namespace pzorvix

#endif
