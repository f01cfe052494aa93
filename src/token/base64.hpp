// Base64 text in the standard alphabet of RFC 4648, with '=' padding, no
// line breaks and a terminating zero byte.
#ifndef PZORVIX_TOKEN_BASE64_HPP
#define PZORVIX_TOKEN_BASE64_HPP

#include <cstdint>

namespace pzorvix {

// Largest `n` whose text length still fits the result type.
constexpr std::int32_t kBase64MaxInput = 1610612733;

// Writes the Base64 text of the `n` bytes at `data` and a zero byte into
// `out`, which must hold 4 * ceil(n / 3) + 1 bytes, and returns the number
// of characters before the zero byte. `n` is at most kBase64MaxInput; a
// zero or negative `n` writes only the zero byte and returns 0.
std::int32_t Base64Encode(const std::uint8_t* data, char* out, std::int32_t n);

// The 64 characters of the 48 bytes at `body` and a zero byte, into the 65
// bytes at `text`: what Base64Encode(body, text, 48) writes, the token
// body's text. Reads exactly 48 bytes.
void Base64EncodeBody(const std::uint8_t* body, char* text);

#if defined(PZORVIX_HARDWARE_AES) && (defined(__x86_64__) || defined(__i386__))
// The same with SSSE3 byte shuffles, twelve bytes into sixteen characters at
// a time. Only for a CPU that has SSSE3.
void Base64EncodeBodySsse3(const std::uint8_t* body, char* text);
#endif

}  // namespace pzorvix

#endif
