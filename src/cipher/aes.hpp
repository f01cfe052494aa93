// AES block cipher: key setup for 128-, 192- and 256-bit keys and the
// forward cipher on single 16-byte blocks, as FIPS-197 describes it. No
// decryption, no chaining mode.
//
// Every implementation runs in constant time: the portable one is bitsliced,
// its S-box a Boolean circuit, and a build with PZORVIX_HARDWARE_AES uses
// the CPU's AES instructions when it has them (cipher/aes_impl.hpp).
#ifndef PZORVIX_CIPHER_AES_HPP
#define PZORVIX_CIPHER_AES_HPP

#include <array>
#include <cstdint>

namespace pzorvix {

using Block = std::array<std::uint8_t, 16>;

// Everything the cipher changes. One context serves one thread at a time,
// from its key setup to its last block.
struct CipherContext {
    std::int32_t BlockWords;      // columns of the state: always 4
    std::int32_t KeyWords;        // key length in 32-bit words: 4, 6 or 8
    std::int32_t Rounds;          // 10, 12 or 14
    std::uint8_t KeyBytes[32];    // the key as last given, zero-filled
    std::uint8_t RoundKeys[240];  // byte k of word w[j] at 4j + k
    std::uint8_t State[16];       // state[r][c] at 4r + c
};

// The schedule of a 128-bit key that a program keeps for as long as it runs
// (a key fixed when it is built or deployed), in every form the cipher's
// implementations read. Bytes only, so that its layout is the same on every
// target and a tool can write one into a module built for another CPU.
struct KeySchedule128 {
    std::uint8_t RoundKeys[176];  // w[0] to w[43], byte k of w[j] at 4j + k
    // The same eleven round keys in the portable cipher's bitsliced form
    // (cipher/aes_bitsliced.hpp): round key r's plane i, each round key in
    // all four slots, as a 64-bit number least significant byte first at
    // 64r + 8i.
    std::uint8_t BitslicedRoundKeys[11 * 64];
};

// Keys `ctx` with the `length` bytes at `key`. Returns true for a length
// of 16, 24 or 32. For any other length nothing is read from `key`, the
// context is left all zero (unkeyed) and false is returned.
bool AesSetKey(CipherContext& ctx, std::int32_t length, const std::uint8_t* key);

// Encrypts the 16 bytes at `in` into the 16 bytes at `out` under the key of
// the last successful AesSetKey. `in` and `out` may be the same buffer.
//
// A context that holds no key (one whose AesSetKey refused the length, or
// any context whose Rounds is not 10, 12 or 14) encrypts nothing: `out` and
// State are zero-filled, `in` is not read, and nothing outside the context
// and the two blocks is touched.
void AesEncryptBlock(CipherContext& ctx, const std::uint8_t* in, std::uint8_t* out);

}  // namespace pzorvix

#endif
