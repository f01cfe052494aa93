// Compiles where GCC or Clang targets 64-bit RISC-V and its assembler takes
// the Zkne instructions (cipher/aes_riscv.cpp), with syscall for
// riscv_hwprobe.
#if !defined(__riscv) || __riscv_xlen != 64 || !defined(__GNUC__)
#error "not 64-bit RISC-V with GCC or Clang"
#endif
#include <unistd.h>
#include <cstdint>
static std::uint64_t Round(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    __asm__(R"(.option push
.option arch, +zkne
aes64esm %0, %1, %2
.option pop)"
            : "=r"(r)
            : "r"(a), "r"(b));
    return r;
}
int main() {
    return static_cast<int>(Round(0, 0) & 1) + static_cast<int>(syscall(258, 0, 0, 0, 0, 0));
}
