// The oracles on a target without libcrypto or a system cipher to ask: each
// fails the test that calls it, so that only the tests that need no oracle
// (the published vectors, the token table and the edge cases) can pass
// there, and those are the ones run.
#include <gtest/gtest.h>

#include "testing.hpp"

namespace testing_support {

namespace {

void NoOracle(const char* what) {
    ADD_FAILURE() << what << ": no libcrypto for this target, so no oracle to compare with";
}

}  // namespace

Bytes OpensslEncryptBlock(const Bytes&, const Bytes&) {
    NoOracle("OpensslEncryptBlock");
    return Bytes(16);
}

Bytes OpensslDecryptBlock(const Bytes&, const Bytes&) {
    NoOracle("OpensslDecryptBlock");
    return Bytes(16);
}

std::string OpensslBase64(const Bytes&) {
    NoOracle("OpensslBase64");
    return {};
}

Bytes OpensslUnbase64(const std::string&) {
    NoOracle("OpensslUnbase64");
    return {};
}

}  // namespace testing_support
