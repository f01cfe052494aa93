// The CPU check on Linux. x86 asks the processor itself (CPUID); on ARM and
// POWER the registers that list the instructions are not for user code to
// read, and the kernel reports them in the auxiliary vector (getauxval,
// the one import the check adds to the module).
#include "cipher/cpu.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include "cipher/cpu_x86.hpp"
#elif defined(__aarch64__) || defined(__arm__) || defined(__powerpc64__)
#include <sys/auxv.h>
#endif

namespace pzorvix {

CpuFeatures ReadCpuFeatures() {
#if !defined(PZORVIX_HARDWARE_AES)
    // A portable-only build asks nothing, and imports nothing to ask with.
    return CpuFeatures{false, false};
#elif defined(__x86_64__) || defined(__i386__)
    return ReadX86CpuFeatures();
#elif defined(__aarch64__)
    static_assert(FeaturesFromAuxv(AuxvProcessor::Aarch64, HWCAP_AES, 0).Aes, "HWCAP_AES");
    return FeaturesFromAuxv(AuxvProcessor::Aarch64, getauxval(AT_HWCAP), 0);
#elif defined(__arm__)
    return FeaturesFromAuxv(AuxvProcessor::Arm, 0, getauxval(AT_HWCAP2));
#elif defined(__powerpc64__)
    static_assert(FeaturesFromAuxv(AuxvProcessor::Power, 0, PPC_FEATURE2_HAS_VEC_CRYPTO).Aes,
                  "PPC_FEATURE2_HAS_VEC_CRYPTO");
    return FeaturesFromAuxv(AuxvProcessor::Power, getauxval(AT_HWCAP), getauxval(AT_HWCAP2));
#elif defined(__riscv)
    // Linux 6.4 and later report Zkne through the riscv_hwprobe system call,
    // which the emulators the library is tested on do not answer yet. A
    // build with the Zkne implementation (PZORVIX_RISCV_ZKNE) is one for
    // processors that have it, and says so here.
    return CpuFeatures{true, false};
#else
    return CpuFeatures{false, false};
#endif
}

}  // namespace pzorvix
