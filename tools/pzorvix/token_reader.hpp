// Reading tokens back with the master key, through OpenSSL's libcrypto so
// that the reader does not share the module's cipher or Base64 code.
#ifndef PZORVIX_TOOL_TOKEN_READER_HPP
#define PZORVIX_TOOL_TOKEN_READER_HPP

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "key_file.hpp"
#include "serial.hpp"

namespace pzorvix::tool {

struct TokenContent {
    SerialField serial{};
    unsigned nonce = 0;
};

// What is wrong with a malformed token: the code every reader gives for its
// rule, and the reason in words ("is 63 characters; a token is 64").
struct TokenProblem {
    const char* code = nullptr;  // ERR_TOKEN_..., or null for a token that reads
    std::string reason;
    explicit operator bool() const {
        return code != nullptr;
    }
};

// The token with the spaces and tabs around it dropped, as pasted from a
// mail or a log.
std::string_view TrimBlanks(std::string_view text);

// Reads tokens under one master key. The master key's schedule is made once
// and one context is re-keyed for each token, so reading a long stream
// costs little more than its AES.
class TokenReader {
  public:
    explicit TokenReader(const MasterKey& key);

    // Decodes `token` (white space around it already dropped) into
    // `content`. Returns no problem or, for a malformed token, what is
    // wrong with it. A well-formed token always decodes: under another key
    // it gives a serial that is not the one put in.
    TokenProblem Read(std::string_view token, TokenContent& content);

  private:
    using Context = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
    Context master_;
    Context token_;
};

// The key check value of a 16-byte key: the first three bytes of AES-128 of
// the all-zero block under it, as six upper-case hexadecimal digits. It
// tells keys apart without revealing them.
std::string KeyCheckValue(const unsigned char* key);

}  // namespace pzorvix::tool

#endif
