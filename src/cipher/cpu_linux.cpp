// The CPU check on Linux. x86 asks the processor itself (CPUID); on ARM,
// POWER and RISC-V the registers that list the instructions are not for
// user code to read, and the kernel reports them: in the auxiliary vector
// on ARM and POWER (getauxval), through the riscv_hwprobe system call on
// 64-bit RISC-V (syscall), the one import the check adds to the module.
#include "cipher/cpu.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include "cipher/cpu_x86.hpp"
#elif defined(__aarch64__) || defined(__arm__) || defined(__powerpc64__)
#include <sys/auxv.h>
#elif defined(__riscv)
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#if __has_include(<asm/hwprobe.h>)
#include <asm/hwprobe.h>
#endif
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
#if defined(__NR_riscv_hwprobe)
    static_assert(kRiscvHwprobeSyscall == __NR_riscv_hwprobe, "__NR_riscv_hwprobe");
#endif
#if defined(RISCV_HWPROBE_KEY_IMA_EXT_0) && defined(RISCV_HWPROBE_EXT_ZKNE) && \
    defined(RISCV_HWPROBE_EXT_ZKT)
    static_assert(kRiscvHwprobeKeyImaExt0 == RISCV_HWPROBE_KEY_IMA_EXT_0 &&
                      kRiscvHwprobeExtZkne == RISCV_HWPROBE_EXT_ZKNE &&
                      kRiscvHwprobeExtZkt == RISCV_HWPROBE_EXT_ZKT,
                  "the numbers asm/hwprobe.h gives");
    static_assert(sizeof(RiscvHwprobePair) == sizeof(struct riscv_hwprobe) &&
                      offsetof(RiscvHwprobePair, Key) == offsetof(struct riscv_hwprobe, key) &&
                      offsetof(RiscvHwprobePair, Value) == offsetof(struct riscv_hwprobe, value),
                  "the layout of struct riscv_hwprobe");
#endif
    // One pair, no CPU set (every online CPU), no flags. A kernel without
    // the call answers ENOSYS, and so does QEMU 7.2's user-mode emulation.
    RiscvHwprobePair pair{kRiscvHwprobeKeyImaExt0, 0};
    const long result = syscall(kRiscvHwprobeSyscall, &pair, std::size_t{1}, std::size_t{0},
                                static_cast<void*>(nullptr), 0UL);
    return FeaturesFromRiscvHwprobe(result, pair);
#else
    return CpuFeatures{false, false};
#endif
}

}  // namespace pzorvix
