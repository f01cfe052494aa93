# Shared part of the Linux cross toolchain files. The including file sets
# CMAKE_SYSTEM_PROCESSOR, PZORVIX_CROSS_TRIPLET (the GNU triplet of Debian's
# cross compiler), PZORVIX_DEBIAN_ARCH and PZORVIX_QEMU_NAME, and may set
# PZORVIX_QEMU_CPU.
set(CMAKE_SYSTEM_NAME Linux)

find_program(CMAKE_C_COMPILER NAMES ${PZORVIX_CROSS_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${PZORVIX_CROSS_TRIPLET}-g++ REQUIRED)

# The C library and loader that Debian's cross compiler package installs.
set(PZORVIX_CROSS_SYSROOT /usr/${PZORVIX_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${PZORVIX_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# A project may search outside the root too (a consumer of an install
# prefix) by giving BOTH.
foreach(kind LIBRARY INCLUDE PACKAGE)
  if(NOT DEFINED CMAKE_FIND_ROOT_PATH_MODE_${kind})
    set(CMAKE_FIND_ROOT_PATH_MODE_${kind} ONLY)
  endif()
endforeach()

# Programs built here run under QEMU's user-mode emulation when it is
# installed; an empty PZORVIX_QEMU (or OFF) builds without running anything.
# -L gives the emulated programs the cross loader and C library. Should the
# same architecture's C library also be installed through multiarch, the
# loader would find that one before its own and threads would hang, so the
# library path is pinned to the cross one too.
find_program(PZORVIX_QEMU NAMES ${PZORVIX_QEMU_NAME}
             DOC "QEMU user-mode emulator that runs this architecture's programs")
# The CPU model is not on the emulator's command line, where it would win:
# the run script (cmake/PzOrvixCrossLinux.cmake) gives it as QEMU_CPU unless
# the environment names another, so that a test preset can run the same
# programs on a second model.
set(PZORVIX_QEMU_CPU "" CACHE STRING "CPU model for QEMU (QEMU_CPU), empty for its default")
# A project built inside another one's tests may be given that one's run
# script instead (PZORVIX_CROSS_EMULATOR).
if(PZORVIX_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${PZORVIX_CROSS_EMULATOR}")
elseif(PZORVIX_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${PZORVIX_QEMU}" -L "${PZORVIX_CROSS_SYSROOT}"
      -E "LD_LIBRARY_PATH=${PZORVIX_CROSS_SYSROOT}/lib")
endif()
