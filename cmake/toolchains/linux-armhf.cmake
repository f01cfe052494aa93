# Cross-compiling for 32-bit ARM (ARMv7, hard float) Linux
# (Debian: g++-arm-linux-gnueabihf; run under qemu-user).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(PZORVIX_CROSS_TRIPLET arm-linux-gnueabihf)
set(PZORVIX_DEBIAN_ARCH armhf)
set(PZORVIX_QEMU_NAME qemu-arm)
# "max" is an ARMv8 processor in the AArch32 state, with the AES
# instructions; "cortex-a15", an ARMv7 one, has none.
set(PZORVIX_QEMU_CPU max CACHE STRING "CPU model for QEMU (QEMU_CPU), empty for its default")
include("${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake")
