# Cross-compiling for 64-bit ARM Linux
# (Debian: g++-aarch64-linux-gnu; run under qemu-user).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PZORVIX_CROSS_TRIPLET aarch64-linux-gnu)
set(PZORVIX_DEBIAN_ARCH arm64)
set(PZORVIX_QEMU_NAME qemu-aarch64)
# "max" has the ARMv8 Cryptography Extension, which the AES path uses (as
# every model QEMU has for aarch64 does).
set(PZORVIX_QEMU_CPU max CACHE STRING "CPU model for QEMU (QEMU_CPU), empty for its default")
include("${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake")
