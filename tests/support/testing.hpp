// The shared helpers as GoogleTest suites use them: on bytes held in
// vectors, failing the current test where the helper fails. The oracle is
// libcrypto, or the system's CNG and CryptoAPI on Windows (oracle.hpp).
#ifndef PZORVIX_TESTS_TESTING_HPP
#define PZORVIX_TESTS_TESTING_HPP

#include <cstdint>
#include <random>
#include <string>

#include "oracle.hpp"
#include "support.hpp"

namespace testing_support {

// Hex digits in pairs, white space ignored; bad hex fails the test.
Bytes FromHex(const std::string& hex);

// The 16 bytes of a key file; an unreadable or malformed file fails the test.
Bytes ReadKeyFile(const std::string& path);

// Seed for the random tests: PZORVIX_TEST_SEED if set, else a fixed value.
// Printed by the caller so that a failure can be replayed.
std::uint64_t TestSeed();
Bytes RandomBytes(std::mt19937_64& rng, std::size_t size);

// One block through the oracle; the key is 16, 24 or 32 bytes.
Bytes OracleEncryptBlock(const Bytes& key, const Bytes& block);
Bytes OracleDecryptBlock(const Bytes& key, const Bytes& block);
std::string OracleBase64(const Bytes& data);
Bytes OracleUnbase64(const std::string& text);

// What a reader holding `masterKey` recovers from a token: the 32-byte
// serial field, decrypted by the oracle, and the 16-byte nonce block.
struct ReadToken {
    Bytes serial;
    Bytes nonce;
};
ReadToken ReadTokenWithOracle(const Bytes& masterKey, const std::string& token);

}  // namespace testing_support

#endif
