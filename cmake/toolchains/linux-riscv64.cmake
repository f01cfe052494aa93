# Cross-compiling for 64-bit RISC-V Linux
# (Debian: g++-riscv64-linux-gnu; run under qemu-user).
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(PZORVIX_CROSS_TRIPLET riscv64-linux-gnu)
set(PZORVIX_DEBIAN_ARCH riscv64)
set(PZORVIX_QEMU_NAME qemu-riscv64)
# A processor with the scalar AES instructions (Zkne) and data-independent
# timing (Zkt). QEMU 7.2 does not answer riscv_hwprobe, so the CPU check
# finds neither there; the tests run the instructions by name.
set(PZORVIX_QEMU_CPU "rv64,zkne=true,zkt=true" CACHE STRING "CPU model for QEMU (QEMU_CPU), empty for its default")
include("${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake")
