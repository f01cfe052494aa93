/*
 * A host built as an MSVC program is built: compiled in MSVC mode (so
 * _MSC_VER is defined and the header's MSVC path is the one compiled),
 * linked with an MSVC-compatible linker against PzOrvix.lib and a
 * kernel32.lib, with no C runtime and its own entry point. It calls the
 * export for the serial number SN-0001 and writes "token <64 characters>"
 * and CR LF to standard output; it exits 1 if the call fails.
 */
#include "pzorvix.h"

#if !defined(_MSC_VER)
#error "msvc_host.c is built in MSVC mode"
#endif

typedef void* HANDLE;
typedef unsigned long DWORD;
typedef int BOOL;

#define STD_OUTPUT_HANDLE ((DWORD)-11)

__declspec(dllimport) HANDLE __stdcall GetStdHandle(DWORD which);
__declspec(dllimport) BOOL __stdcall WriteFile(HANDLE file, const void* data, DWORD size,
                                               DWORD* written, void* overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);

void __cdecl HostEntry(void) {
    static const char serial[] = "SN-0001";
    static const char prefix[] = "token ";
    uint8_t sn[PZ_ORVIX_SN_SIZE];
    char line[sizeof prefix - 1 + PZ_ORVIX_TOKEN_SIZE + 1];
    DWORD size = 0;
    DWORD written = 0;
    int32_t length;
    int i;

    for (i = 0; i < PZ_ORVIX_SN_SIZE; ++i) {
        sn[i] = (uint8_t)(i < (int)sizeof serial - 1 ? serial[i] : 0);
    }
    for (i = 0; prefix[i] != '\0'; ++i) {
        line[size++] = prefix[i];
    }
    length = PZ_Orvix_EncryptoSN(sn, line + size);
    if (length != PZ_ORVIX_TOKEN_LENGTH || line[size + PZ_ORVIX_TOKEN_LENGTH] != '\0') {
        ExitProcess(1);
    }
    size += PZ_ORVIX_TOKEN_LENGTH;
    line[size++] = '\r';
    line[size++] = '\n';
    if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, size, &written, 0) || written != size) {
        ExitProcess(1);
    }
    ExitProcess(0);
}
