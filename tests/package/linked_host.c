/* A host linked against the packaged module, as a program built on a system
 * with the package installed is: prints the token of its one argument. */
#include <pzorvix.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    uint8_t sn[PZ_ORVIX_SN_SIZE] = {0};
    char out[PZ_ORVIX_TOKEN_SIZE];
    size_t length;

    if (argc != 2 || (length = strlen(argv[1])) > sizeof sn) {
        fprintf(stderr, "usage: linked_host SERIAL (at most %d bytes)\n", PZ_ORVIX_SN_SIZE);
        return 2;
    }
    memcpy(sn, argv[1], length);
    if (PZ_Orvix_EncryptoSN(sn, out) != PZ_ORVIX_TOKEN_LENGTH) {
        fprintf(stderr, "PZ_Orvix_EncryptoSN failed\n");
        return 1;
    }
    printf("%s\n", out);
    return 0;
}
