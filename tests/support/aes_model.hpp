// AES as FIPS-197 writes it, byte by byte with the S-box as a table: an
// independent model for the tests, apart from the library's bitsliced
// cipher, on every target (no libcrypto needed). Not constant time; for
// tests only.
#ifndef PZORVIX_TESTS_AES_MODEL_HPP
#define PZORVIX_TESTS_AES_MODEL_HPP

#include <cstdint>

#include "support.hpp"

namespace testing_support {

// The S-box of FIPS-197 Figure 7, indexed by the byte value.
extern const std::uint8_t kModelSbox[256];

// The FIPS-197 KeyExpansion of a 16-, 24- or 32-byte key: 4 * (Rounds + 1)
// words of four bytes, byte k of w[j] at 4j + k.
Bytes ModelKeyExpansion(const Bytes& key);

// One block through the FIPS-197 Cipher under `key`.
Bytes ModelEncryptBlock(const Bytes& key, const Bytes& block);

}  // namespace testing_support

#endif
