/* Calls the installed module once and checks the token's shape, and that
   the header's version is the one the package reports (PZORVIX_PACKAGE_VERSION:
   find_package's PzOrvix_VERSION or `pkg-config --modversion pzorvix`). */
#include <pzorvix.h>

#include <stdio.h>
#include <string.h>

/* The parts are numbers the preprocessor can compare. */
#if !(PZ_ORVIX_VERSION_MAJOR >= 1 && PZ_ORVIX_VERSION_MINOR >= 0 && PZ_ORVIX_VERSION_PATCH >= 0)
#error "PZ_ORVIX_VERSION_MAJOR, _MINOR and _PATCH are not version numbers"
#endif

static int check_version(void) {
    char parts[64];
    snprintf(parts, sizeof parts, "%d.%d.%d", PZ_ORVIX_VERSION_MAJOR, PZ_ORVIX_VERSION_MINOR,
             PZ_ORVIX_VERSION_PATCH);
    if (strcmp(PZ_ORVIX_VERSION_STRING, PZORVIX_PACKAGE_VERSION) != 0 ||
        strcmp(parts, PZ_ORVIX_VERSION_STRING) != 0) {
        fprintf(stderr, "header version %s (parts %s), package version %s\n",
                PZ_ORVIX_VERSION_STRING, parts, PZORVIX_PACKAGE_VERSION);
        return 0;
    }
    return 1;
}

int main(void) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    /* A short serial, zero-filled to the field size as the header asks. */
    uint8_t sn[PZ_ORVIX_SN_SIZE] = "PZ-0001-CONSUMER";
    char out[PZ_ORVIX_TOKEN_SIZE];
    const char* end;
    int32_t n;

    if (!check_version()) return 1;

    /* '=' is the one character a token never holds, so stray padding or an
       unwritten byte both show. */
    memset(out, '=', sizeof out);
    n = PZ_Orvix_EncryptoSN(sn, out);
    if (n != PZ_ORVIX_TOKEN_LENGTH) {
        fprintf(stderr, "PZ_Orvix_EncryptoSN returned %ld, expected %d\n", (long)n,
                PZ_ORVIX_TOKEN_LENGTH);
        return 1;
    }
    end = memchr(out, '\0', sizeof out);
    if (end != out + PZ_ORVIX_TOKEN_LENGTH || strspn(out, alphabet) != PZ_ORVIX_TOKEN_LENGTH) {
        fprintf(stderr, "token '%.*s' is not %d Base64 characters and a zero byte\n",
                (int)sizeof out, out, PZ_ORVIX_TOKEN_LENGTH);
        return 1;
    }
    return 0;
}
