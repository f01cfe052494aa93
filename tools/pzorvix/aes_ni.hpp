// AES-128 with the processor's AES instructions, and Base64 with its SSSE3
// shuffles, for reading tokens fast:
// the master key's schedule is made once, and for each token the derived
// key is made and set up in registers, where re-keying an OpenSSL context
// would cost more than the rest of the token. Used only where the
// processor has the instructions; OpenSSL does the same work elsewhere.
#ifndef PZORVIX_TOOL_AES_NI_HPP
#define PZORVIX_TOOL_AES_NI_HPP

#include <array>
#include <cstddef>

namespace pzorvix::tool::aes_ni {

// The round keys of an AES-128 encryption, or of a decryption by the
// equivalent inverse cipher: 11 blocks.
struct Schedule {
    alignas(16) std::array<unsigned char, std::size_t{11} * 16> keys{};
};

// Whether this processor has the instructions.
bool Available();

// The encryption schedule of `key` (16 bytes).
void Expand(const unsigned char* key, Schedule& schedule);

// Encrypts one block under `schedule`.
void Encrypt(const Schedule& schedule, const unsigned char* in, unsigned char* out);

// The token's two serial blocks: the key derived for `nonceBlock` (its
// encryption under `master`) decrypts the 32 bytes at `in` into `out`.
// The derived key's round keys are made in registers and, on x86-64, stay
// there.
void DeriveAndDecrypt(const Schedule& master, const unsigned char* nonceBlock,
                      const unsigned char* in, unsigned char* out);

// The decryption schedule of the key derived for `nonceBlock`.
void DeriveDecryption(const Schedule& master, const unsigned char* nonceBlock, Schedule& out);

// Decrypts the 32 bytes at `in` into `out` under a decryption schedule.
void Decrypt(const Schedule& decryption, const unsigned char* in, unsigned char* out);

// Whether this processor has SSSE3, for Base64Decode64.
bool HaveSsse3();

// The 48 bytes of 64 Base64 characters at `in`, into `out`. Returns false,
// leaving `out` undefined, when a character is outside the standard
// alphabet ('=' included).
bool Base64Decode64(const unsigned char* in, unsigned char* out);

}  // namespace pzorvix::tool::aes_ni

#endif
