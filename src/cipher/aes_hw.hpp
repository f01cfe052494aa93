// The processor's AES instructions as a second implementation of the
// cipher in aes.hpp, used when the build enables it (PZORVIX_HARDWARE_AES,
// x86-64 only) and the running CPU has them; AesSetKey and AesEncryptBlock
// fall back to the table-based code otherwise. Both give the same round
// keys, state and ciphertext byte for byte.
//
// The hardware path is constant time with respect to the key and the data:
// no table lookups and no branches on either.
#ifndef PZORVIX_CIPHER_AES_HW_HPP
#define PZORVIX_CIPHER_AES_HW_HPP

#include <cstdint>

#include "cipher/aes.hpp"

namespace pzorvix {

enum class AesImplementation {
    Portable,  // byte-oriented, with the 256-byte S-box
    Hardware,  // AES instructions
};

// True when this build has the hardware path and the CPU running it has the
// AES instructions. Asks the CPU on every call; AesSetKey and
// AesEncryptBlock ask it once, on first use, and keep the answer.
bool AesHardwareSupported();

// The implementation AesSetKey and AesEncryptBlock use now.
AesImplementation AesActiveImplementation();

// Makes AesSetKey and AesEncryptBlock use `impl` from now on, for tests and
// benchmarks that compare the implementations. Returns false, changing
// nothing, if `impl` is not available here. Either implementation may
// encrypt with round keys the other set up.
bool AesUseImplementation(AesImplementation impl);

// For aes.cpp: KeyExpansion and the block cipher on the AES instructions.
// Each does its work and returns true when the hardware path is in use, and
// returns false, touching nothing, when it is not.
bool HardwareKeyExpansion(CipherContext& ctx);
bool HardwareEncryptBlock(CipherContext& ctx, const std::uint8_t* in, std::uint8_t* out);

}  // namespace pzorvix

#endif
