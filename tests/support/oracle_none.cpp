// The oracle of a build for a CPU that has no libcrypto to ask (Linux on
// 64-bit POWER and RISC-V, which Debian's main archive does not carry):
// it refuses every request, so any test that needs it fails rather than
// compares with nothing. Those tests are left out of such builds.
#include "oracle.hpp"

namespace testing_support {

bool OracleEncryptBlock(const std::uint8_t*, std::size_t, const std::uint8_t*, std::uint8_t*) {
    return false;
}

bool OracleDecryptBlock(const std::uint8_t*, std::size_t, const std::uint8_t*, std::uint8_t*) {
    return false;
}

bool OracleBase64(const std::uint8_t*, std::size_t, std::string&) {
    return false;
}

bool OracleUnbase64(std::string_view, Bytes&) {
    return false;
}

}  // namespace testing_support
