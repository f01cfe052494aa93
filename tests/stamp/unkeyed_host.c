/*
 * Loads the module MODULE and calls its export, with the C library's time()
 * replaced by this program's own, which counts its calls (the module's
 * reference to time binds to the program's definition, which comes first
 * in the lookup scope; the program exports it).
 *
 *   unkeyed_host unkeyed MODULE   the export writes "" and returns 0, for
 *                                 a serial of every kind, and never reads
 *                                 the clock
 *   unkeyed_host keyed MODULE     the export returns 64 and reads the clock
 *                                 once a call: the replacement is the one
 *                                 the module calls
 */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "pzorvix.h"

static int clock_reads = 0;

time_t time(time_t* when) {
    ++clock_reads;
    if (when != NULL) *when = 1;
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 3 || (strcmp(argv[1], "unkeyed") != 0 && strcmp(argv[1], "keyed") != 0)) {
        fprintf(stderr, "usage: unkeyed_host unkeyed|keyed MODULE\n");
        return 2;
    }
    const int keyed = strcmp(argv[1], "keyed") == 0;
    void* module = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (module == NULL) {
        fprintf(stderr, "cannot load %s: %s\n", argv[2], dlerror());
        return 1;
    }
    int32_t (*encrypt)(const uint8_t*, char*) = NULL;
    *(void**)&encrypt = dlsym(module, "PZ_Orvix_EncryptoSN");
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
            fprintf(stderr, "keyed, serial %zu: returned %d, read the clock %d times\n", i, (int)n,
                    reads);
            ++failures;
        }
        if (!keyed && (n != 0 || out[0] != '\0' || out[1] != 'x' || reads != 0)) {
            fprintf(stderr,
                    "unkeyed, serial %zu: returned %d, wrote '%.*s', read the clock %d "
                    "times; want 0, an empty string and no clock\n",
                    i, (int)n, (int)strnlen(out, sizeof out), out, reads);
            ++failures;
        }
    }
    if (failures == 0) printf("%s module: every call as it should be\n", argv[1]);
    return failures == 0 ? 0 : 1;
}
