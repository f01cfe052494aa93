# Shared part of the MinGW-w64 toolchain files. The including file sets
# CMAKE_SYSTEM_PROCESSOR, PZORVIX_MINGW_TRIPLET and PZORVIX_WINE_NAMES.
set(CMAKE_SYSTEM_NAME Windows)

# Debian names its compilers by thread model: the win32 one needs no
# libwinpthread at run time.
find_program(CMAKE_C_COMPILER
  NAMES ${PZORVIX_MINGW_TRIPLET}-gcc-win32 ${PZORVIX_MINGW_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER
  NAMES ${PZORVIX_MINGW_TRIPLET}-g++-win32 ${PZORVIX_MINGW_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${PZORVIX_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PZORVIX_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs carry their C++ and GCC runtimes inside, so they run from the
# build tree under Wine with no runtime DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Programs built here run under Wine when it is installed; an empty
# PZORVIX_WINE (or OFF) builds without running anything.
find_program(PZORVIX_WINE NAMES ${PZORVIX_WINE_NAMES} HINTS /usr/lib/wine
             DOC "Wine loader that runs this architecture's programs")
if(PZORVIX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${PZORVIX_WINE}")
endif()
