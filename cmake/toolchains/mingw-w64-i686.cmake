# Cross-compiling for 32-bit Windows with MinGW-w64
# (Debian: g++-mingw-w64-i686-win32; Wine: wine32:i386).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(PZORVIX_MINGW_TRIPLET i686-w64-mingw32)
# 32-bit programs need the 32-bit loader, /usr/lib/wine/wine on Debian. A
# 64-bit-only Wine starts them and exits 0 without running them, which the
# tests catch by their success markers.
set(PZORVIX_WINE_NAMES wine)
include("${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake")
