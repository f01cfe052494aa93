/*
 * Maps CPU features to a Base64 encoder, with the portable one as fallback.
 */
#include "token/base64_choice.hpp"

#include "token/base64.hpp"

namespace pzorvix {

Base64BodyFunction Base64BodyFor(const CpuFeatures& cpu) {
#if defined(PZORVIX_HARDWARE_AES) && (defined(__x86_64__) || defined(__i386__))
    if (cpu.Ssse3) {
        return Base64EncodeBodySsse3;
    }
#else
    // Avoids an unused-parameter warning where no SSSE3 form is built.
    static_cast<void>(cpu);
#endif
    return Base64EncodeBody;
}

}  // namespace pzorvix
