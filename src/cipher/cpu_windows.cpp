// The CPU check on Windows: x86 asks the processor itself (CPUID), which
// adds no import to the DLL.
#include "cipher/cpu.hpp"

#if defined(PZORVIX_HARDWARE_AES) && (defined(__x86_64__) || defined(__i386__))
#include "cipher/cpu_x86.hpp"
#endif

namespace pzorvix {

CpuFeatures ReadCpuFeatures() {
#if defined(PZORVIX_HARDWARE_AES) && (defined(__x86_64__) || defined(__i386__))
    return ReadX86CpuFeatures();
#else
    // 64-bit ARM Windows would ask
    // IsProcessorFeaturePresent(PF_ARM_V8_CRYPTO_INSTRUCTIONS_AVAILABLE);
    // it is not a target, and the portable cipher serves.
    return CpuFeatures{false, false};
#endif
}

}  // namespace pzorvix
