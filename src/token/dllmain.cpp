// The loader's entry into the Windows module: there is nothing to set up or
// tear down, so every notification succeeds and nothing else happens.
#if defined(_WIN32)

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD /*reason*/, LPVOID /*reserved*/) {
    return TRUE;
}

#endif
