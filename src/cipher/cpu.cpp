#include "cipher/cpu.hpp"

#include <atomic>

namespace pzorvix {
namespace {

// What the CPU check found, as bits: kAsked once it has been asked, then one
// bit per feature; zero until the first question. A relaxed atomic is
// enough: every thread that asks gets the same answer, and a thread that
// reads zero asks the CPU itself. Constant initialisation: nothing runs when
// the library is loaded.
constexpr unsigned kAsked = 1;
constexpr unsigned kAes = 2;
constexpr unsigned kSsse3 = 4;
std::atomic<unsigned> g_cpuFeatures{0};

}  // namespace

CpuFeatures CpuFeaturesOfThisCpu() {
    unsigned bits = g_cpuFeatures.load(std::memory_order_relaxed);
    if (bits == 0) {
        const CpuFeatures cpu = ReadCpuFeatures();
        bits = kAsked | (cpu.Aes ? kAes : 0U) | (cpu.Ssse3 ? kSsse3 : 0U);
        g_cpuFeatures.store(bits, std::memory_order_relaxed);
    }
    return CpuFeatures{(bits & kAes) != 0, (bits & kSsse3) != 0};
}

const AesImplementation& AesFor(const CpuFeatures& cpu) {
#if defined(PZORVIX_HARDWARE_AES)
    if (cpu.Aes) {
        return AesInstructions();
    }
#else
    static_cast<void>(cpu);
#endif
    return AesPortable();
}

const AesImplementation& AesSelected() {
    return AesFor(CpuFeaturesOfThisCpu());
}

const AesImplementation* AesHardware() {
    const AesImplementation& selected = AesSelected();
    return &selected == &AesPortable() ? nullptr : &selected;
}

}  // namespace pzorvix
