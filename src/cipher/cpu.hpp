// What the processor running the library offers of the instructions the
// library has code for, and the choice of implementation that follows from
// it.
//
// The question is put to the processor or the operating system in one place
// (cpu_linux.cpp on Linux, cpu_other.cpp elsewhere), once per process; the
// answer is kept in the library's one mutable global. What follows from an
// answer is decided by pure functions (AesFor here, Base64BodyFor in
// token/base64_choice.hpp), which the tests feed every answer there is.
#ifndef PZORVIX_CIPHER_CPU_HPP
#define PZORVIX_CIPHER_CPU_HPP

#include <cstdint>

#include "cipher/aes_impl.hpp"

namespace pzorvix {

struct CpuFeatures {
    // The AES instructions this build has an implementation for: AES-NI on
    // x86, the ARMv8 AES instructions on aarch64 and 32-bit ARM, the POWER8
    // vector cipher on 64-bit POWER, the scalar Zkne instructions (with Zkt)
    // on 64-bit RISC-V.
    bool Aes;
    // x86's SSSE3 byte shuffles, which the token's Base64 can use.
    bool Ssse3;
};

// What CPUID leaf 1 reports in ECX means for the library: AES-NI in bit 25,
// SSSE3 in bit 9 (Intel's Software Developer's Manual, volume 2A, CPUID).
constexpr CpuFeatures FeaturesFromX86Cpuid(std::uint32_t leaf1Ecx) {
    return CpuFeatures{(leaf1Ecx & (std::uint32_t{1} << 25)) != 0,
                       (leaf1Ecx & (std::uint32_t{1} << 9)) != 0};
}

// What Linux's auxiliary vector reports, by processor: HWCAP_AES (bit 3 of
// AT_HWCAP) on aarch64, HWCAP2_AES (bit 0 of AT_HWCAP2) on 32-bit ARM,
// PPC_FEATURE2_HAS_VEC_CRYPTO (bit 25 of AT_HWCAP2) on 64-bit POWER.
enum class AuxvProcessor { Aarch64, Arm, Power };

constexpr CpuFeatures FeaturesFromAuxv(AuxvProcessor processor, unsigned long hwcap,
                                       unsigned long hwcap2) {
    switch (processor) {
        case AuxvProcessor::Aarch64:
            return CpuFeatures{(hwcap & (1UL << 3)) != 0, false};
        case AuxvProcessor::Arm:
            return CpuFeatures{(hwcap2 & (1UL << 0)) != 0, false};
        case AuxvProcessor::Power:
            return CpuFeatures{(hwcap2 & (1UL << 25)) != 0, false};
    }
    return CpuFeatures{false, false};
}

// Linux's riscv_hwprobe system call (6.4 and later; the scalar crypto
// extensions' bits since 6.8), asked for one key: a pair of the kernel's
// struct riscv_hwprobe, its key written by the caller, its value by the
// kernel, which sets the key to -1 where it does not know it. The numbers
// are the kernel's (arch/riscv/include/uapi/asm/hwprobe.h and
// asm/unistd.h), written here for C libraries and headers older than the
// call; cpu_linux.cpp checks them against those headers where they have it.
struct RiscvHwprobePair {
    std::int64_t Key;
    std::uint64_t Value;
};
constexpr long kRiscvHwprobeSyscall = 258;
constexpr std::int64_t kRiscvHwprobeKeyImaExt0 = 4;
constexpr std::uint64_t kRiscvHwprobeExtZkne = std::uint64_t{1} << 12;
constexpr std::uint64_t kRiscvHwprobeExtZkt = std::uint64_t{1} << 16;

// What the call's answer means for the library: `result` is what the call
// returned (0, or an error: -1 from the C library's syscall(), -errno from
// the kernel itself), `pair` the IMA_EXT_0 pair after it, for every online
// CPU at once (the kernel ANDs their bits). The Zkne instructions are used
// only with Zkt beside them, which makes their timing independent of the
// data; any error, or the key unknown to the kernel, is no Zkne.
constexpr CpuFeatures FeaturesFromRiscvHwprobe(long result, const RiscvHwprobePair& pair) {
    constexpr std::uint64_t both = kRiscvHwprobeExtZkne | kRiscvHwprobeExtZkt;
    return CpuFeatures{
        result == 0 && pair.Key == kRiscvHwprobeKeyImaExt0 && (pair.Value & both) == both, false};
}

// Asks the processor or the operating system, on every call.
CpuFeatures ReadCpuFeatures();

// ReadCpuFeatures() of the first call, kept for the process's lifetime.
CpuFeatures CpuFeaturesOfThisCpu();

// The implementation for a CPU with `cpu`: the build's AES instructions
// where the CPU has them, else the portable cipher. Pure.
const AesImplementation& AesFor(const CpuFeatures& cpu);

}  // namespace pzorvix

#endif
