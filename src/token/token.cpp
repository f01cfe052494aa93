#include "token/token.hpp"

#include <cstring>

#include "cipher/wipe.hpp"

namespace pzorvix {
namespace {

constexpr std::uint32_t kLcgMultiplier = 214013;
constexpr std::uint32_t kLcgIncrement = 2531011;

// How far below the caller's frame the functions that a token calls may
// reach. The stack-use test checks it against the compiler's frame sizes in
// optimised builds; unoptimised frames are several times larger.
#if defined(__OPTIMIZE__)
constexpr std::size_t kCalleeStackBytes = 256;
#else
constexpr std::size_t kCalleeStackBytes = 2048;
#endif

#if defined(__GNUC__) && !defined(__clang__)
#define PZORVIX_OUT_OF_LINE __attribute__((noinline, noclone))
#else
#define PZORVIX_OUT_OF_LINE __attribute__((noinline))
#endif

// Overwrites the stack that the functions called before it used. Their
// frames may keep words of a key schedule in spilled registers or saved
// ones, where no wipe of a variable reaches, on any target and at any
// optimisation level; this frame spans all of them.
PZORVIX_OUT_OF_LINE void ScrubCalleeStack() {
    unsigned char area[kCalleeStackBytes];
    SecureWipe(area, sizeof area);
}

// The nonce block for `seconds` into the 16 bytes at `block`.
void WriteNonce(std::uint8_t* block, std::int64_t seconds) {
    // Conversion to unsigned is reduction modulo 2^32, negative values included.
    std::uint32_t state = static_cast<std::uint32_t>(seconds);
    state = state * kLcgMultiplier + kLcgIncrement;
    std::uint32_t v = (state >> 16) & 0x7fff;

    // "%ld" of 0 to 32767: one to five digits, no sign, no leading zeros.
    const int digits =
        1 + (v >= 10 ? 1 : 0) + (v >= 100 ? 1 : 0) + (v >= 1000 ? 1 : 0) + (v >= 10000 ? 1 : 0);
    std::memset(block, 0, 16);
    for (int i = digits - 1; i >= 0; --i) {
        block[i] = static_cast<std::uint8_t>('0' + v % 10);
        v /= 10;
    }
}

}  // namespace

void MakeNonce(Block& nonce, std::int64_t seconds) {
    WriteNonce(nonce.data(), seconds);
}

std::int32_t EncodeToken(const CipherContext& master, const std::uint8_t* sn, char* out,
                         std::int64_t seconds) {
    return EncodeTokenWith(AesSelected(), master, sn, out, seconds);
}

std::int32_t EncodeToken(const Block& masterKey, const std::uint8_t* sn, char* out,
                         std::int64_t seconds) {
    return EncodeTokenWith(AesSelected(), masterKey, sn, out, seconds);
}

std::int32_t EncodeTokenWith(const AesImplementation& impl, const Block& masterKey,
                             const std::uint8_t* sn, char* out, std::int64_t seconds) {
    CipherContext master;
    AesSetKeyWith(impl, master, 16, masterKey.data());
    const std::int32_t count = EncodeTokenWith(impl, master, sn, out, seconds);
    SecureWipe(&master, sizeof master);
    return count;
}

std::int32_t EncodeTokenWith(const AesImplementation& impl, const CipherContext& master,
                             const std::uint8_t* sn, char* out, std::int64_t seconds) {
    // The token body is laid out in place: C1, C2 and the nonce block are
    // written straight into it.
    std::uint8_t body[kTokenBodySize];
    std::uint8_t* const c1 = body;
    std::uint8_t* const c2 = body + 16;
    std::uint8_t* const nonce = body + 32;
    Block derivedKey;
    // AesSetKey writes every byte of the context.
    CipherContext ctx;

    WriteNonce(nonce, seconds);

    // Both contexts are keyed with 16 bytes, so the entry points are called
    // straight, without the checks of an unkeyed context; neither block's
    // final state is kept.
    impl.EncryptBlock(master, nonce, derivedKey.data(), nullptr);
    AesSetKeyWith(impl, ctx, 16, derivedKey.data());
    impl.EncryptTwoBlocks(ctx, sn, c1, sn + 16, c2, nullptr);

    impl.Base64Body(body, out);

    SecureWipe(&ctx, sizeof ctx);
    SecureWipe(derivedKey.data(), derivedKey.size());
    SecureWipe(body, sizeof body);
    ScrubCalleeStack();
    return kTokenLength;
}

}  // namespace pzorvix
