// Compiles where GCC or Clang targets little-endian aarch64 with the ARMv8
// AES intrinsics (cipher/aes_arm.cpp) and the kernel's HWCAP_AES.
#if !defined(__aarch64__) || !defined(__GNUC__) || defined(__AARCH64EB__)
#error "not little-endian aarch64 with GCC or Clang"
#endif
#include <arm_neon.h>
#if defined(__linux__)
#include <sys/auxv.h>
static const unsigned long kHwcap = HWCAP_AES;
#else
static const unsigned long kHwcap = 0;
#endif
#if defined(__clang__)
__attribute__((target("aes")))
#else
__attribute__((target("+crypto")))
#endif
static uint8x16_t
Round(uint8x16_t x) {
    return vaesmcq_u8(vaeseq_u8(x, x));
}
int main() {
    return static_cast<int>(kHwcap & 1) + vgetq_lane_u8(Round(vdupq_n_u8(0)), 0);
}
