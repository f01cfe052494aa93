// Compiles where GCC targets big-endian 64-bit POWER with the POWER8 crypto
// built-ins (cipher/aes_power.cpp) and PPC_FEATURE2_HAS_VEC_CRYPTO.
#if !defined(__powerpc64__) || !defined(__BIG_ENDIAN__) || !defined(__GNUC__) || defined(__clang__)
#error "not big-endian 64-bit POWER with GCC"
#endif
#include <sys/auxv.h>
typedef unsigned long long Vector __attribute__((vector_size(16)));
__attribute__((target("cpu=power8"))) static Vector Round(Vector x) {
    return __builtin_crypto_vcipherlast(__builtin_crypto_vcipher(x, x), __builtin_crypto_vsbox(x));
}
int main() {
    const Vector zero = {0, 0};
    return static_cast<int>(getauxval(AT_HWCAP2) & PPC_FEATURE2_HAS_VEC_CRYPTO) +
           static_cast<int>(Round(zero)[0]);
}
