// The CPU check on every system but Linux: x86 asks the processor itself
// (CPUID), which adds no import to the module (on Windows, none to the DLL).
// Elsewhere each system reports the AES instructions its own way (Apple's
// sysctl hw.optional.arm.FEAT_AES, the BSDs' elf_aux_info, 64-bit ARM
// Windows' IsProcessorFeaturePresent(PF_ARM_V8_CRYPTO_INSTRUCTIONS_AVAILABLE)),
// none of them a target yet, and the portable cipher serves.
#include "cipher/cpu.hpp"

#if defined(PZORVIX_HARDWARE_AES) && (defined(__x86_64__) || defined(__i386__))
#include "cipher/cpu_x86.hpp"
#endif

namespace pzorvix {

CpuFeatures ReadCpuFeatures() {
#if defined(PZORVIX_HARDWARE_AES) && (defined(__x86_64__) || defined(__i386__))
    return ReadX86CpuFeatures();
#else
    return CpuFeatures{false, false};
#endif
}

}  // namespace pzorvix
