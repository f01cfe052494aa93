// The header as C++ code sees it: PZ_Orvix_EncryptoSN must resolve to the
// module's C symbol, which it does only if the declaration has C linkage.
#include <pzorvix.h>

int main() {
    const uint8_t sn[PZ_ORVIX_SN_SIZE] = {};
    char out[PZ_ORVIX_TOKEN_SIZE];
    return PZ_Orvix_EncryptoSN(sn, out) == PZ_ORVIX_TOKEN_LENGTH ? 0 : 1;
}
