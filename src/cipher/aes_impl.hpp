// The implementations of the cipher in aes.hpp, each a table of its own entry
// points, and the choice among them.
//
// Every implementation gives the same round keys, state and ciphertext byte
// for byte, so any of them may encrypt with round keys another set up.
// AesSetKey and AesEncryptBlock use AesSelected(); tests and benchmarks call
// an implementation by name through AesSetKeyWith and AesEncryptBlockWith,
// which check the arguments exactly as AesSetKey and AesEncryptBlock do.
#ifndef PZORVIX_CIPHER_AES_IMPL_HPP
#define PZORVIX_CIPHER_AES_IMPL_HPP

#include <cstdint>

#include "cipher/aes.hpp"

namespace pzorvix {

struct AesImplementation {
    const char* Name;
    // Writes all 240 bytes of ctx.RoundKeys from ctx.KeyBytes and
    // ctx.KeyWords, which AesSetKeyWith has set to 4, 6 or 8.
    void (*KeyExpansion)(CipherContext& ctx);
    // Encrypts the block at `in` into `out` with ctx.RoundKeys and leaves the
    // final state in ctx.State; ctx.Rounds is 10, 12 or 14.
    void (*EncryptBlock)(CipherContext& ctx, const std::uint8_t* in, std::uint8_t* out);
    // Encrypts two independent blocks under the same round keys, as two
    // EncryptBlock calls would: `in1` into `out1`, then `in2` into `out2`,
    // ctx.State ending with the second block's state. Each input is read
    // whole before its output is written.
    void (*EncryptTwoBlocks)(CipherContext& ctx, const std::uint8_t* in1, std::uint8_t* out1,
                             const std::uint8_t* in2, std::uint8_t* out2);
};

// The byte-oriented cipher with the 256-byte S-box. Always present; not
// constant time.
const AesImplementation& AesPortable();

// The processor's AES instructions, or null when this build does not have
// them (PZORVIX_HARDWARE_AES) or the CPU running it lacks them. Asks the CPU
// on every call. Constant time: no table lookups and no branches on the key
// or the data.
const AesImplementation* AesHardware();

// What AesSetKey and AesEncryptBlock use: the hardware implementation where
// there is one, else the portable one. The CPU is asked once, on first use;
// the answer is kept in the library's one mutable global.
const AesImplementation& AesSelected();

// AesSetKey and AesEncryptBlock on the implementation `impl`.
bool AesSetKeyWith(const AesImplementation& impl, CipherContext& ctx, std::int32_t length,
                   const std::uint8_t* key);
void AesEncryptBlockWith(const AesImplementation& impl, CipherContext& ctx, const std::uint8_t* in,
                         std::uint8_t* out);
// Two blocks at once on `impl`; an unkeyed context gives two zero blocks.
void AesEncryptTwoBlocksWith(const AesImplementation& impl, CipherContext& ctx,
                             const std::uint8_t* in1, std::uint8_t* out1, const std::uint8_t* in2,
                             std::uint8_t* out2);

}  // namespace pzorvix

#endif
