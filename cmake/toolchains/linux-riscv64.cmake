# Cross-compiling for 64-bit RISC-V Linux
# (Debian: g++-riscv64-linux-gnu; run under qemu-user).
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(PZORVIX_CROSS_TRIPLET riscv64-linux-gnu)
set(PZORVIX_DEBIAN_ARCH riscv64)
set(PZORVIX_QEMU_NAME qemu-riscv64)
include("${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake")
