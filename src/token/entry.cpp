// The module's one export.
#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "token/clock.hpp"
#else
#include <ctime>
#endif

#include "pzorvix.h"
#include "token/token.hpp"

// The sizes the header promises are the ones the encoder works with.
static_assert(PZ_ORVIX_SN_SIZE == pzorvix::kSerialSize, "serial field size");
static_assert(PZ_ORVIX_TOKEN_LENGTH == pzorvix::kTokenLength, "token length");
static_assert(PZ_ORVIX_TOKEN_SIZE == pzorvix::kTokenLength + 1, "token and its zero byte");

namespace {

// Generated at configure time from the build's key file; lives only in the
// build tree.
constexpr pzorvix::Block MasterKey = {
#include "pzorvix_master_key.inc"
};

// Whole seconds since 1970 UTC. On Windows the C library's time() is 32 bits
// wide on x86, so the system clock is read directly.
std::int64_t ClockSeconds() {
#if defined(_WIN32)
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return pzorvix::UnixSecondsFromFileTime(std::uint64_t{now.dwHighDateTime} << 32 |
                                            now.dwLowDateTime);
#else
    return static_cast<std::int64_t>(std::time(nullptr));
#endif
}

}  // namespace

extern "C" PZ_ORVIX_API int32_t PZ_ORVIX_CALL PZ_Orvix_EncryptoSN(const uint8_t* sn, char* out) {
    if (out == nullptr) {
        return 0;
    }
    if (sn == nullptr) {
        out[0] = '\0';
        return 0;
    }
    return pzorvix::EncodeToken(MasterKey, sn, out, ClockSeconds());
}
