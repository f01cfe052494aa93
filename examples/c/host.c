/*
 * The smallest host: loads the PzOrvix module at run time, as an
 * application does, and prints the token of one serial number.
 *
 *   host [--library PATH] [--] SERIAL
 *
 * Without --library the module is looked for beside this program. Put --
 * before a serial that begins with '-'. An empty serial is refused: the
 * field of 32 zero bytes is no serial number.
 */
#include <stdio.h>
#include <string.h>

#include "pzorvix.h"

#if defined(_WIN32)
#include <windows.h>
#define MODULE_FILE "PzOrvix.dll"
#else
#include <dlfcn.h>
#include <unistd.h>
/* The versioned name first: an installed system is sure to have it, the
   development link libPzOrvix.so only with the development files. */
#define MODULE_FILE "libPzOrvix.so.1"
#define MODULE_LINK "libPzOrvix.so"
#endif

typedef int32_t(PZ_ORVIX_CALL* encrypt_sn_fn)(const uint8_t* sn, char* out);

/* Writes the path of the module beside this program into `path`. */
static int module_beside_self(const char* argv0, char* path, size_t size) {
    char self[4096];
    size_t n = 0;
#if defined(_WIN32)
    DWORD got = GetModuleFileNameA(NULL, self, (DWORD)sizeof self);
    (void)argv0;
    if (got == 0 || got >= sizeof self) return 0;
    n = got;
#else
    ssize_t got = readlink("/proc/self/exe", self, sizeof self - 1);
    if (got > 0) {
        n = (size_t)got;
    } else {
        n = strlen(argv0);
        if (n >= sizeof self) return 0;
        memcpy(self, argv0, n);
    }
#endif
    self[n] = '\0';
    while (n > 0 && self[n - 1] != '/' && self[n - 1] != '\\')
        n--;
    self[n] = '\0';
    if (snprintf(path, size, "%s%s", n > 0 ? self : "./", MODULE_FILE) >= (int)size) return 0;
#if defined(MODULE_LINK)
    if (access(path, F_OK) != 0) {
        return snprintf(path, size, "%s%s", n > 0 ? self : "./", MODULE_LINK) < (int)size;
    }
#endif
    return 1;
}

int main(int argc, char** argv) {
    const char* library = NULL;
    const char* serial = NULL;
    char module_path[4096 + sizeof MODULE_FILE];
    uint8_t sn[PZ_ORVIX_SN_SIZE] = {0};
    char token[PZ_ORVIX_TOKEN_SIZE];
    encrypt_sn_fn encrypt_sn;
    size_t length;
    int options_ended = 0;
    int i;

    for (i = 1; i < argc; i++) {
        if (!options_ended && strcmp(argv[i], "--") == 0) {
            options_ended = 1;
        } else if (!options_ended && strcmp(argv[i], "--library") == 0 && i + 1 < argc) {
            library = argv[++i];
        } else if (serial == NULL && (options_ended || argv[i][0] != '-')) {
            serial = argv[i];
        } else {
            serial = NULL;
            break;
        }
    }
    if (serial == NULL || i != argc) {
        fprintf(stderr, "usage: host [--library PATH] [--] SERIAL\n");
        return 2;
    }
    length = strlen(serial);
    if (length == 0) {
        fprintf(stderr, "host: serial is empty\n");
        return 2;
    }
    if (length > PZ_ORVIX_SN_SIZE) {
        fprintf(stderr, "host: serial number is %zu bytes; at most %d fit\n", length,
                PZ_ORVIX_SN_SIZE);
        return 2;
    }
    memcpy(sn, serial, length);

    if (library == NULL) {
        if (!module_beside_self(argv[0], module_path, sizeof module_path)) {
            fprintf(stderr, "host: cannot tell where this program is; use --library PATH\n");
            return 2;
        }
        library = module_path;
    }

#if defined(_WIN32)
    HMODULE module = LoadLibraryA(library);
    if (module == NULL) {
        fprintf(stderr, "host: cannot load %s (error %lu)\n", library, GetLastError());
        return 1;
    }
    encrypt_sn = (encrypt_sn_fn)(void (*)(void))GetProcAddress(module, "PZ_Orvix_EncryptoSN");
#else
    void* module = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (module == NULL) {
        fprintf(stderr, "host: cannot load %s: %s\n", library, dlerror());
        return 1;
    }
    /* POSIX guarantees a function pointer survives the round trip through void *. */
    *(void**)&encrypt_sn = dlsym(module, "PZ_Orvix_EncryptoSN");
#endif
    if (encrypt_sn == NULL) {
        fprintf(stderr, "host: %s does not export PZ_Orvix_EncryptoSN\n", library);
        return 1;
    }

    if (encrypt_sn(sn, token) != PZ_ORVIX_TOKEN_LENGTH) {
        fprintf(stderr, "host: the module returned no token\n");
        return 1;
    }
    printf("%s\n", token);
    return 0;
}
