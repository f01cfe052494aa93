# Cross-compiling for 64-bit Windows with MinGW-w64
# (Debian: g++-mingw-w64-x86-64-win32; Wine: wine64).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PZORVIX_MINGW_TRIPLET x86_64-w64-mingw32)
# Debian's wine64 package installs its loader as /usr/lib/wine/wine64 only.
set(PZORVIX_WINE_NAMES wine64 wine)
include("${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake")
