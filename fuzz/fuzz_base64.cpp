// The Base64 encoder against OpenSSL's EVP_EncodeBlock on arbitrary bytes,
// and the token body's forms on the first 48 of them.
// The output buffer is exactly 4 * ceil(n / 3) + 1 bytes, so a write past
// it is reported.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "token/base64.hpp"
#include "token/base64_choice.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Far longer inputs add no new paths, only time.
    if (size > 4096) return 0;
    const auto n = static_cast<std::int32_t>(size);
    const std::size_t textSize = 4 * ((size + 2) / 3) + 1;

    auto* ours = static_cast<char*>(std::malloc(textSize));
    auto* theirs = static_cast<unsigned char*>(std::malloc(textSize));
    if (ours == nullptr || theirs == nullptr) std::abort();
    std::memset(ours, '#', textSize);

    const std::int32_t count = pzorvix::Base64Encode(data, ours, n);
    const int expected = EVP_EncodeBlock(theirs, data, n);

    if (count != expected) std::abort();
    if (static_cast<std::size_t>(count) != textSize - 1) std::abort();
    // The count is the number of characters before the zero byte.
    if (std::strlen(ours) != static_cast<std::size_t>(count)) std::abort();
    if (std::memcmp(ours, theirs, textSize) != 0) std::abort();

    // The token body's forms on the first 48 bytes: the portable one and
    // the one the CPU check chose, where that is another.
    if (size >= 48) {
        char body[65];
        const int bodyCount = EVP_EncodeBlock(theirs, data, 48);
        if (bodyCount != 64) std::abort();
        pzorvix::Base64EncodeBody(data, body);
        if (std::memcmp(body, theirs, 65) != 0) std::abort();
        const pzorvix::Base64BodyFunction selected = pzorvix::Base64BodySelected();
        if (selected != pzorvix::Base64EncodeBody) {
            std::memset(body, '#', sizeof body);
            selected(data, body);
            if (std::memcmp(body, theirs, 65) != 0) std::abort();
        }
    }

    std::free(ours);
    std::free(theirs);
    return 0;
}
