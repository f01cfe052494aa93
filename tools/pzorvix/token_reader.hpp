// Reading tokens back with the master key, through OpenSSL's libcrypto so
// that the reader does not share the module's cipher or Base64 code.
#ifndef PZORVIX_TOOL_TOKEN_READER_HPP
#define PZORVIX_TOOL_TOKEN_READER_HPP

#include <string>
#include <string_view>

#include "key_file.hpp"
#include "serial.hpp"

namespace pzorvix::tool {

struct TokenContent {
    SerialField serial{};
    unsigned nonce = 0;
};

// Decodes `token` under `key` into `content`. Returns "" or, for a
// malformed token, what is wrong with it. A well-formed token always
// decodes: under another key it gives a serial that is not the one put in.
std::string ReadToken(const MasterKey& key, std::string_view token, TokenContent& content);

}  // namespace pzorvix::tool

#endif
