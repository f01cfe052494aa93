// AES and Base64 done independently of the library: by OpenSSL's libcrypto
// (oracle_libcrypto.cpp), or on Windows, where there is none, by the
// system's CNG and CryptoAPI (oracle_windows.cpp). Free of any test
// framework, so that fuzzers use it too; every function returns false, or
// an empty result, when the implementation refuses.
#ifndef PZORVIX_TESTS_ORACLE_HPP
#define PZORVIX_TESTS_ORACLE_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support.hpp"

namespace testing_support {

// AES of the 16-byte block at `in` in ECB mode, written to the 16 bytes at
// `out`; the key is 16, 24 or 32 bytes.
bool OracleEncryptBlock(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* in,
                        std::uint8_t* out);
bool OracleDecryptBlock(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* in,
                        std::uint8_t* out);

// Standard Base64 (RFC 4648), with padding.
bool OracleBase64(const std::uint8_t* data, std::size_t size, std::string& text);
// Strict decode of Base64 text whose length is a multiple of 4; the bytes
// the padding stands for are dropped.
bool OracleUnbase64(std::string_view text, Bytes& out);

}  // namespace testing_support

#endif
