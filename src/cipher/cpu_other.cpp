// The CPU check on the other systems: x86 asks the processor itself
// (CPUID). Elsewhere each system reports the AES instructions its own way
// (Apple's sysctl hw.optional.arm.FEAT_AES, the BSDs' elf_aux_info), and
// until a check is written here the portable cipher serves.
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
