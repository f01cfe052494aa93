# Cross-compiling for 64-bit big-endian POWER Linux
# (Debian: g++-powerpc64-linux-gnu; run under qemu-user).
set(CMAKE_SYSTEM_PROCESSOR ppc64)
set(PZORVIX_CROSS_TRIPLET powerpc64-linux-gnu)
set(PZORVIX_DEBIAN_ARCH ppc64)
set(PZORVIX_QEMU_NAME qemu-ppc64)
# POWER8 has the vector cipher instructions; POWER7 has none.
set(PZORVIX_QEMU_CPU power8 CACHE STRING "CPU model for QEMU (QEMU_CPU), empty for its default")
include("${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake")
