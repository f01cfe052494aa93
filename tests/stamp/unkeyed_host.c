/*
 * Loads the module MODULE and calls its export, with the clock it reads
 * replaced by this program's own, which counts its calls. On Linux that is
 * the C library's time(): the module's reference binds to the program's
 * definition, which comes first in the lookup scope (the program exports
 * it). On Windows, GetSystemTimeAsFileTime: the entry of the DLL's import
 * address table is pointed at the program's function once it is loaded.
 *
 *   unkeyed_host unkeyed MODULE   the export writes "" and returns 0, for
 *                                 a serial of every kind, and never reads
 *                                 the clock
 *   unkeyed_host keyed MODULE     the export returns 64 and reads the clock
 *                                 once a call: the replacement is the one
 *                                 the module calls
 */
#include <stdio.h>
#include <string.h>

#include "pzorvix.h"

static int clock_reads = 0;

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

static void WINAPI CountedClock(LPFILETIME now) {
    ++clock_reads;
    now->dwLowDateTime = 0xd53e8000u; /* 1970-01-01 00:00:01 UTC */
    now->dwHighDateTime = 0x019db1deu;
}

/* Points the module's import of kernel32's GetSystemTimeAsFileTime at
 * CountedClock. Returns 0 when the module imports no such function. */
static int ReplaceClock(HMODULE module) {
    BYTE* base = (BYTE*)module;
    const IMAGE_NT_HEADERS* nt =
        (const IMAGE_NT_HEADERS*)(base + ((const IMAGE_DOS_HEADER*)base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY* imports =
        &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports->Size == 0) return 0;
    for (const IMAGE_IMPORT_DESCRIPTOR* d =
             (const IMAGE_IMPORT_DESCRIPTOR*)(base + imports->VirtualAddress);
         d->Name != 0; ++d) {
        const IMAGE_THUNK_DATA* names = (const IMAGE_THUNK_DATA*)(base + d->OriginalFirstThunk);
        IMAGE_THUNK_DATA* slots = (IMAGE_THUNK_DATA*)(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const IMAGE_IMPORT_BY_NAME* name =
                (const IMAGE_IMPORT_BY_NAME*)(base + names->u1.AddressOfData);
            if (strcmp((const char*)name->Name, "GetSystemTimeAsFileTime") != 0) continue;
            DWORD old = 0;
            if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                                &old))
                return 0;
            slots->u1.Function = (ULONG_PTR)&CountedClock;
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
            return 1;
        }
    }
    return 0;
}

typedef int32_t(PZ_ORVIX_CALL* EncryptSn)(const uint8_t*, char*);

static EncryptSn Load(const char* path) {
    HMODULE module = LoadLibraryA(path);
    if (module == NULL) {
        fprintf(stderr, "cannot load %s: error %lu\n", path, (unsigned long)GetLastError());
        return NULL;
    }
    if (!ReplaceClock(module)) {
        fprintf(stderr, "%s imports no GetSystemTimeAsFileTime to replace\n", path);
        return NULL;
    }
    return (EncryptSn)(void (*)(void))GetProcAddress(module, "PZ_Orvix_EncryptoSN");
}
#else
#include <dlfcn.h>
#include <time.h>

time_t time(time_t* when) {
    ++clock_reads;
    if (when != NULL) *when = 1;
    return 1;
}

typedef int32_t (*EncryptSn)(const uint8_t*, char*);

static EncryptSn Load(const char* path) {
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == NULL) {
        fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return NULL;
    }
    EncryptSn encrypt = NULL;
    *(void**)&encrypt = dlsym(module, "PZ_Orvix_EncryptoSN");
    return encrypt;
}
#endif

static int Length(const char* text, size_t size) {
    size_t n = 0;
    while (n < size && text[n] != '\0')
        ++n;
    return (int)n;
}

int main(int argc, char** argv) {
    if (argc != 3 || (strcmp(argv[1], "unkeyed") != 0 && strcmp(argv[1], "keyed") != 0)) {
        fprintf(stderr, "usage: unkeyed_host unkeyed|keyed MODULE\n");
        return 2;
    }
    const int keyed = strcmp(argv[1], "keyed") == 0;
    const EncryptSn encrypt = Load(argv[2]);
    if (encrypt == NULL) {
        fprintf(stderr, "no PZ_Orvix_EncryptoSN in %s\n", argv[2]);
        return 1;
    }
    static const char* const serials[] = {"SN-0001", "", "0123456789abcdef0123456789abcdef"};
    int failures = 0;
    for (size_t i = 0; i < sizeof serials / sizeof serials[0]; ++i) {
        uint8_t sn[PZ_ORVIX_SN_SIZE] = {0};
        memcpy(sn, serials[i], strlen(serials[i]));
        char out[PZ_ORVIX_TOKEN_SIZE];
        memset(out, 'x', sizeof out);
        const int before = clock_reads;
        const int32_t n = encrypt(sn, out);
        const int reads = clock_reads - before;
        if (keyed && (n != PZ_ORVIX_TOKEN_LENGTH || out[64] != '\0' || reads != 1)) {
            fprintf(stderr, "keyed, serial %d: returned %d, read the clock %d times\n", (int)i,
                    (int)n, reads);
            ++failures;
        }
        if (!keyed && (n != 0 || out[0] != '\0' || out[1] != 'x' || reads != 0)) {
            fprintf(stderr,
                    "unkeyed, serial %d: returned %d, wrote '%.*s', read the clock %d "
                    "times; want 0, an empty string and no clock\n",
                    (int)i, (int)n, Length(out, sizeof out), out, reads);
            ++failures;
        }
    }
    if (failures == 0) printf("%s module: every call as it should be\n", argv[1]);
    return failures == 0 ? 0 : 1;
}
