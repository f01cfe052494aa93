#include "cipher/cpu.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "cipher/aes_impl.hpp"
#include "token/base64.hpp"
#include "token/base64_choice.hpp"

namespace {

using pzorvix::AesImplementation;
using pzorvix::AuxvProcessor;
using pzorvix::CpuFeatures;

// The hardware implementation this build has, by the name it gives itself,
// or "" in a build with none: one per processor family.
std::string BuiltInHardwareName() {
#if !defined(PZORVIX_HARDWARE_AES)
    return "";
#elif defined(__x86_64__) || defined(__i386__)
    return "aes-ni";
#elif defined(__aarch64__) || defined(__arm__)
    return "armv8-ce";
#elif defined(__powerpc64__)
    return "power8";
#elif defined(__riscv)
    return "zkne";
#else
    return "unknown";
#endif
}

// Every answer the CPU check can give, each mapped to the implementation
// and the Base64 form it must choose. Neither choice runs anything, so the
// answers this CPU does not give are tried too: the decision for a CPU
// without the AES instructions (which an emulator cannot show on aarch64, and
// nothing shows for the x86 DLL under Wine), with AES but not SSSE3, and so on.
TEST(CpuDecision, EveryAnswerChoosesItsImplementationAndBase64Form) {
    const std::string hardwareName = BuiltInHardwareName();
#if defined(PZORVIX_HARDWARE_AES) && (defined(__x86_64__) || defined(__i386__))
    const bool ssse3Form = true;
#else
    const bool ssse3Form = false;
#endif
    for (const bool aes : {false, true}) {
        for (const bool ssse3 : {false, true}) {
            SCOPED_TRACE(std::string("aes ") + (aes ? "yes" : "no") + ", ssse3 " +
                         (ssse3 ? "yes" : "no"));
            const CpuFeatures cpu{aes, ssse3};
            const AesImplementation& impl = pzorvix::AesFor(cpu);
            if (aes && !hardwareName.empty()) {
                EXPECT_EQ(std::string(impl.Name), hardwareName);
                EXPECT_NE(&impl, &pzorvix::AesPortable());
            } else {
                EXPECT_EQ(&impl, &pzorvix::AesPortable());
            }
            const pzorvix::Base64BodyFunction form = pzorvix::Base64BodyFor(cpu);
            if (ssse3 && ssse3Form) {
                EXPECT_NE(form, &pzorvix::Base64EncodeBody);
            } else {
                EXPECT_EQ(form, &pzorvix::Base64EncodeBody);
            }
        }
    }
    // The choice for this CPU is the decision on what it reports.
    const CpuFeatures here = pzorvix::CpuFeaturesOfThisCpu();
    EXPECT_EQ(&pzorvix::AesSelected(), &pzorvix::AesFor(here));
    EXPECT_EQ(pzorvix::Base64BodySelected(), pzorvix::Base64BodyFor(here));
}

// The form chosen for this CPU writes the RFC 4648 text of a token body.
TEST(CpuDecision, TheBase64FormChosenHereWritesTheStandardText) {
    std::uint8_t body[48];
    for (std::size_t i = 0; i < sizeof body; ++i) {
        body[i] = static_cast<std::uint8_t>(0xf3 * i + 0x5a);
    }
    char expected[65];
    ASSERT_EQ(pzorvix::Base64Encode(body, expected, 48), 64);
    char text[66];
    std::memset(text, '#', sizeof text);
    pzorvix::Base64BodySelected()(body, text);
    EXPECT_EQ(std::string(text), std::string(expected));
    EXPECT_EQ(text[65], '#') << "nothing written past the zero byte";
}

// CPUID leaf 1's ECX: AES-NI is bit 25 and SSSE3 bit 9, as Intel's manual
// gives them; no other bit answers for either.
TEST(CpuDecision, ReadsCpuidLeafOneByItsBits) {
    struct Case {
        std::uint32_t ecx;
        bool aes;
        bool ssse3;
    };
    const Case cases[] = {
        {0x00000000, false, false}, {0x02000000, true, false},
        {0x00000200, false, true},  {0x02000200, true, true},
        {0xffffffff, true, true},   {0xfdfffdff, false, false},  // every bit but those two
        {0x0408e3fd, false, true},                               // SSSE3 and SSE4.1, no AES-NI
        {0x7ffafbff, true, true},                                // AES-NI, AVX and more
    };
    for (const Case& c : cases) {
        const CpuFeatures cpu = pzorvix::FeaturesFromX86Cpuid(c.ecx);
        EXPECT_EQ(cpu.Aes, c.aes) << std::hex << c.ecx;
        EXPECT_EQ(cpu.Ssse3, c.ssse3) << std::hex << c.ecx;
    }
}

// Linux's auxiliary vector: HWCAP_AES (8) in AT_HWCAP on aarch64,
// HWCAP2_AES (1) in AT_HWCAP2 on 32-bit ARM, PPC_FEATURE2_HAS_VEC_CRYPTO
// (0x02000000) in AT_HWCAP2 on POWER. The same bit in the other word, where
// it means something else, is not the answer.
TEST(CpuDecision, ReadsTheAuxiliaryVectorOfEachProcessor) {
    struct Case {
        AuxvProcessor processor;
        unsigned long hwcap;
        unsigned long hwcap2;
        bool aes;
    };
    const Case cases[] = {
        {AuxvProcessor::Aarch64, 0x0, 0x0, false},
        {AuxvProcessor::Aarch64, 0x8, 0x0, true},
        {AuxvProcessor::Aarch64, 0x8ff, 0x0, true},  // fp to crc32 and cpuid
        {AuxvProcessor::Aarch64, 0x7, 0xffff, false},
        {AuxvProcessor::Arm, 0x0, 0x0, false},
        {AuxvProcessor::Arm, 0x0, 0x1, true},
        {AuxvProcessor::Arm, 0x0, 0x1f, true},       // an ARMv8 core in AArch32: aes to crc32
        {AuxvProcessor::Arm, 0x3fffff, 0x0, false},  // HWCAP only
        {AuxvProcessor::Power, 0x0, 0x0, false},     // a POWER7
        {AuxvProcessor::Power, 0x0, 0x02000000, true},
        {AuxvProcessor::Power, 0x0, 0xfe000000, true},  // ISA 2.07 to vcrypto
        {AuxvProcessor::Power, 0xffffffff, 0xfd000000, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pzorvix::FeaturesFromAuxv(c.processor, c.hwcap, c.hwcap2).Aes, c.aes)
            << "processor " << static_cast<int>(c.processor) << " hwcap " << std::hex << c.hwcap
            << " hwcap2 " << c.hwcap2;
        EXPECT_FALSE(pzorvix::FeaturesFromAuxv(c.processor, c.hwcap, c.hwcap2).Ssse3);
    }
}

// Linux's riscv_hwprobe on 64-bit RISC-V, asked for key 4 (IMA_EXT_0):
// Zkne is bit 12 of the value and Zkt bit 16, as the kernel's uapi header
// gives them. The Zkne implementation is chosen only on a successful call
// that knew the key and reported both; every other answer chooses the
// portable cipher, whatever the value holds.
TEST(CpuDecision, ReadsRiscvHwprobeAndWantsZkneWithZkt) {
    struct Case {
        const char* answer;
        long result;
        std::int64_t key;
        std::uint64_t value;
        bool aes;
    };
    const Case cases[] = {
        {"ENOSYS (no such call: Linux before 6.4, QEMU 7.2)", -1, 4, 0x11000, false},
        {"ENOSYS from the kernel itself", -38, 4, 0x11000, false},
        {"EINVAL", -1, 4, 0x11000, false},
        {"EINVAL from the kernel itself", -22, 4, 0x11000, false},
        {"key unknown to the kernel", 0, -1, 0x0, false},
        {"key unknown, value left over", 0, -1, 0x11000, false},
        {"another key's bits", 0, 3, 0x11000, false},
        {"no extensions", 0, 4, 0x0, false},
        {"Zkne without Zkt", 0, 4, 0x1000, false},
        {"Zkt without Zkne", 0, 4, 0x10000, false},
        {"every bit but Zkne", 0, 4, ~std::uint64_t{0x1000}, false},
        {"Zkne with Zkt", 0, 4, 0x11000, true},
        {"Zkne and Zkt among bits 0 to 16", 0, 4, 0x1fffd, true},
        {"every bit", 0, 4, ~std::uint64_t{0}, true},
    };
    const std::string hardwareName = BuiltInHardwareName();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        const CpuFeatures cpu =
            pzorvix::FeaturesFromRiscvHwprobe(c.result, pzorvix::RiscvHwprobePair{c.key, c.value});
        EXPECT_EQ(cpu.Aes, c.aes);
        EXPECT_FALSE(cpu.Ssse3);
        const AesImplementation& impl = pzorvix::AesFor(cpu);
        if (c.aes && !hardwareName.empty()) {
            EXPECT_EQ(std::string(impl.Name), hardwareName);
        } else {
            EXPECT_EQ(&impl, &pzorvix::AesPortable());
        }
    }
}

}  // namespace
