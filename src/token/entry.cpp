// The module's one export.
#include <ctime>

#include "pzorvix.h"
#include "token/token.hpp"

namespace {

// Generated at configure time from the build's key file; lives only in the
// build tree.
constexpr pzorvix::Block MasterKey = {
#include "pzorvix_master_key.inc"
};

}  // namespace

extern "C" PZ_ORVIX_API int32_t PZ_Orvix_EncryptoSN(const uint8_t* sn, char* out) {
    if (out == nullptr) {
        return 0;
    }
    if (sn == nullptr) {
        out[0] = '\0';
        return 0;
    }
    const std::time_t now = std::time(nullptr);
    return pzorvix::EncodeToken(MasterKey, sn, out, static_cast<std::int64_t>(now));
}
