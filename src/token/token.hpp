// Serial-number tokens: the nonce drawn from the clock's second, the key
// derived from it, and the token text.
//
// Token body, 48 bytes, written as 64 Base64 characters:
//   0..15   AES-128 of serial bytes 0..15 under the derived key
//   16..31  AES-128 of serial bytes 16..31 under the derived key
//   32..47  the nonce block, in clear
// The derived key is AES-128 of the nonce block under the master key.
#ifndef PZORVIX_TOKEN_TOKEN_HPP
#define PZORVIX_TOKEN_TOKEN_HPP

#include <cstdint>

#include "cipher/aes.hpp"
#include "cipher/aes_impl.hpp"

namespace pzorvix {

constexpr std::int32_t kSerialSize = 32;
constexpr std::int32_t kTokenBodySize = 48;
constexpr std::int32_t kTokenLength = 64;

// Fills `nonce` with the nonce block for the clock reading `seconds`
// (seconds since 1970 UTC; only its value modulo 2^32 matters): the decimal
// digits of one draw, 0 to 32767, of a linear congruential generator
// seeded with that value, followed by zero bytes.
void MakeNonce(Block& nonce, std::int64_t seconds);

// Writes the token of the 32-byte serial field at `sn`, made at clock
// reading `seconds` under the master key whose schedule `master` holds, into
// the 65 bytes at `out`, and returns its length, 64. `master` is the
// schedule aes::ExpandKey128 gives and is only read. Reads exactly 32 bytes of `sn`;
// wipes the key material it derived before it returns.
inline std::int32_t EncodeToken(const KeySchedule128& master, const std::uint8_t* sn, char* out,
                                std::int64_t seconds);

// The same under `masterKey` itself, whose schedule is computed for the
// call and wiped after it.
std::int32_t EncodeToken(const Block& masterKey, const std::uint8_t* sn, char* out,
                         std::int64_t seconds);

// Both on the cipher implementation `impl` rather than the one the CPU
// check chose.
std::int32_t EncodeTokenWith(const AesImplementation& impl, const KeySchedule128& master,
                             const std::uint8_t* sn, char* out, std::int64_t seconds);
std::int32_t EncodeTokenWith(const AesImplementation& impl, const Block& masterKey,
                             const std::uint8_t* sn, char* out, std::int64_t seconds);

// Inline, so that the export calls the encoder itself, with no frame between
// them on the stack.
inline std::int32_t EncodeToken(const KeySchedule128& master, const std::uint8_t* sn, char* out,
                                std::int64_t seconds) {
    return EncodeTokenWith(AesSelected(), master, sn, out, seconds);
}

}  // namespace pzorvix

#endif
