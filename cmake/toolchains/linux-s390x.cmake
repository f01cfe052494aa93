# Cross-compiling for IBM Z (big-endian) Linux
# (Debian: g++-s390x-linux-gnu; run under qemu-user).
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(PZORVIX_CROSS_TRIPLET s390x-linux-gnu)
set(PZORVIX_DEBIAN_ARCH s390x)
set(PZORVIX_QEMU_NAME qemu-s390x)
include("${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake")
