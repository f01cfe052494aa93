// Compiles where GCC targets little-endian 32-bit ARM with the ARMv8 AES
// intrinsics in AArch32 (cipher/aes_arm.cpp) and getauxval.
#if !defined(__arm__) || defined(__ARMEB__) || !defined(__GNUC__) || defined(__clang__)
#error "not little-endian 32-bit ARM with GCC"
#endif
#include <arm_neon.h>
#include <sys/auxv.h>
__attribute__((target("fpu=crypto-neon-fp-armv8"))) static uint8x16_t Round(uint8x16_t x) {
    return vaesmcq_u8(vaeseq_u8(x, x));
}
__attribute__((target("fpu=crypto-neon-fp-armv8"))) static int Lane() {
    return vgetq_lane_u8(Round(vdupq_n_u8(0)), 0);
}
int main() {
    return static_cast<int>(getauxval(AT_HWCAP2) & 1) + Lane();
}
