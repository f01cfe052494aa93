// Helpers shared by the tests: hex, key files, seeded random data and
// OpenSSL's libcrypto as an independent oracle (on Windows, the system's
// CNG and CryptoAPI under the same names).
#ifndef PZORVIX_TESTS_TESTING_HPP
#define PZORVIX_TESTS_TESTING_HPP

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

// Parses an even number of hex digits; white space is ignored.
Bytes FromHex(const std::string& hex);
std::string ToHex(const std::uint8_t* data, std::size_t size);
inline std::string ToHex(const Bytes& b) {
    return ToHex(b.data(), b.size());
}

// The 16 bytes of a key file: 32 hex digits, white space around them.
Bytes ReadKeyFile(const std::string& path);

// Seed for the random tests: PZORVIX_TEST_SEED if set, else a fixed value.
// Printed by the caller so that a failure can be replayed.
std::uint64_t TestSeed();
Bytes RandomBytes(std::mt19937_64& rng, std::size_t size);

// AES on one block in ECB mode through libcrypto; the key is 16, 24 or 32 bytes.
Bytes OpensslEncryptBlock(const Bytes& key, const Bytes& block);
Bytes OpensslDecryptBlock(const Bytes& key, const Bytes& block);

// Base64 through libcrypto.
std::string OpensslBase64(const Bytes& data);
// Strict decode of Base64 text whose length is a multiple of 4; padding
// bytes are dropped. Fails the current test on malformed input.
Bytes OpensslUnbase64(const std::string& text);

// What a reader holding `masterKey` recovers from a token: the 32-byte
// serial field, decrypted by libcrypto, and the 16-byte nonce block.
struct ReadToken {
    Bytes serial;
    Bytes nonce;
};
ReadToken ReadTokenWithOpenssl(const Bytes& masterKey, const std::string& token);

}  // namespace testing_support

#endif
