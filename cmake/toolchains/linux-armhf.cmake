# Cross-compiling for 32-bit ARM (ARMv7, hard float) Linux
# (Debian: g++-arm-linux-gnueabihf; run under qemu-user).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(PZORVIX_CROSS_TRIPLET arm-linux-gnueabihf)
set(PZORVIX_DEBIAN_ARCH armhf)
set(PZORVIX_QEMU_NAME qemu-arm)
include("${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake")
