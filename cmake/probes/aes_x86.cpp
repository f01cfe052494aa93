// Compiles where GCC or Clang targets x86 with the AES-NI intrinsics
// (cipher/aes_x86.cpp) and cpuid.h.
#if !(defined(__x86_64__) || defined(__i386__)) || !defined(__GNUC__)
#error "not x86 with GCC or Clang"
#endif
#include <cpuid.h>
#include <immintrin.h>
__attribute__((target("aes"))) static int Round() {
    const __m128i x = _mm_setzero_si128();
    return _mm_cvtsi128_si32(_mm_aesenc_si128(x, x));
}
int main() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return static_cast<int>(__get_cpuid(1, &a, &b, &c, &d)) + Round();
}
