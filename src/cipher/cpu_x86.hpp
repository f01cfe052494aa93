// CPUID on x86-64 and 32-bit x86, which every operating system lets user
// code run. Included by the CPU check of each operating system family.
#ifndef PZORVIX_CIPHER_CPU_X86_HPP
#define PZORVIX_CIPHER_CPU_X86_HPP

#include <cpuid.h>

#include "cipher/cpu.hpp"

namespace pzorvix {

// The features of CPUID leaf 1, or none where the leaf is missing.
inline CpuFeatures ReadX86CpuFeatures() {
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return CpuFeatures{false, false};
    }
    static_assert(FeaturesFromX86Cpuid(bit_AES).Aes && FeaturesFromX86Cpuid(bit_SSSE3).Ssse3 &&
                      !FeaturesFromX86Cpuid(bit_SSSE3).Aes && !FeaturesFromX86Cpuid(bit_AES).Ssse3,
                  "the bits cpuid.h names");
    return FeaturesFromX86Cpuid(ecx);
}

}  // namespace pzorvix

#endif
