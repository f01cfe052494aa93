/*
 * A host that links PzOrvix.dll through its import library and calls the
 * export directly, through the header's dllimport declaration. Prints the
 * token of one serial number.
 */
#include <stdio.h>
#include <string.h>

#include "pzorvix.h"

int main(void) {
    uint8_t sn[PZ_ORVIX_SN_SIZE] = {0};
    char token[PZ_ORVIX_TOKEN_SIZE];
    int32_t n;

    memcpy(sn, "SN-0001", 7);
    n = PZ_Orvix_EncryptoSN(sn, token);
    if (n != PZ_ORVIX_TOKEN_LENGTH || strlen(token) != (size_t)n) {
        fprintf(stderr, "linked_host: PZ_Orvix_EncryptoSN returned %d\n", (int)n);
        return 1;
    }
    printf("token %s\n", token);
    return 0;
}
