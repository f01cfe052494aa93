/* Calls the installed module once and checks the token's shape. */
#include <pzorvix.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    /* A short serial, zero-filled to the field size as the header asks. */
    uint8_t sn[PZ_ORVIX_SN_SIZE] = "PZ-0001-CONSUMER";
    char out[PZ_ORVIX_TOKEN_SIZE];
    const char* end;
    int32_t n;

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
