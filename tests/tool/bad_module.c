/*
 * Modules that export PZ_Orvix_EncryptoSN but break its contract, each in
 * one way a broken or hostile build might, for the tool's defect table:
 *
 *   PZORVIX_BAD_DATA       the name is an int, not a function
 *   PZORVIX_BAD_UNENDED    65 characters and no zero byte in the 65-byte buffer
 *   PZORVIX_BAD_NONCE      64 'A's: Base64 of 48 zero bytes, a nonce block of no digit
 */
#include <stdint.h>
#include <string.h>

#if defined(PZORVIX_BAD_DATA)
__attribute__((visibility("default"))) int PZ_Orvix_EncryptoSN = 5;
#else
__attribute__((visibility("default"))) int32_t PZ_Orvix_EncryptoSN(const uint8_t* sn, char* out);

int32_t PZ_Orvix_EncryptoSN(const uint8_t* sn, char* out) {
    (void)sn;
#if defined(PZORVIX_BAD_UNENDED)
    memset(out, 'A', 65);
#else
    memset(out, 'A', 64);
    out[64] = '\0';
#endif
    return 64;
}
#endif
