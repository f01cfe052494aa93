/* The program of the CMake frame: one token of a serial, through the
   module that the fragment links. */
#include <pzorvix.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    uint8_t sn[PZ_ORVIX_SN_SIZE] = {0};
    char token[PZ_ORVIX_TOKEN_SIZE];
    memcpy(sn, "SN-0001", 7);
    if (PZ_Orvix_EncryptoSN(sn, token) != PZ_ORVIX_TOKEN_LENGTH) return 1;
    return puts(token) < 0;
}
