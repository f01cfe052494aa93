#include "token/token.hpp"

#include <cstring>

#include "cipher/wipe.hpp"

namespace pzorvix {
namespace {

constexpr std::uint32_t kLcgMultiplier = 214013;
constexpr std::uint32_t kLcgIncrement = 2531011;

// How far below the token's frame the functions it calls may reach, which
// the scrub after them covers. The stack-use test checks it against the
// compiler's frame sizes in optimised builds. With GCC 12 the callees reach
// 72 to 288 bytes on x86, ARM and RISC-V. On 64-bit POWER and IBM Z every
// frame that makes a call holds a fixed area for its callee at its bottom
// (ELFv1's 112-byte header and parameter save area, z/Architecture's
// 160-byte register save area): the callees reach 496 and 544 bytes, and
// since the scrub's own fixed area lies below its buffer, the buffer alone
// spans that with 64 bytes to spare. Unoptimised frames are several times
// larger.
#if defined(__OPTIMIZE__) && (defined(__powerpc64__) || defined(__s390x__))
constexpr std::size_t kCalleeStackBytes = 608;
#elif defined(__OPTIMIZE__)
constexpr std::size_t kCalleeStackBytes = 336;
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

// The nonce block for `seconds` into the 16 bytes at `block`, written as
// one 16-byte value: the cipher reads the block whole straight after, and
// a load of 16 bytes that byte stores made must wait for them to reach
// the cache, where one store of the same 16 bytes hands its value on.
void WriteNonce(std::uint8_t* block, std::int64_t seconds) {
    // Conversion to unsigned is reduction modulo 2^32, negative values included.
    std::uint32_t state = static_cast<std::uint32_t>(seconds);
    state = state * kLcgMultiplier + kLcgIncrement;
    std::uint32_t v = (state >> 16) & 0x7fff;

    // "%ld" of 0 to 32767: one to five digits, no sign, no leading zeros.
    // The five digits with leading zeros are bytes 0 to 4 of `text`, the
    // first in byte 0; shifting down past the zeros leaves the digits.
    const unsigned digits =
        1 + (v >= 10 ? 1 : 0) + (v >= 100 ? 1 : 0) + (v >= 1000 ? 1 : 0) + (v >= 10000 ? 1 : 0);
    std::uint64_t text = 0;
    for (unsigned i = 5; i-- > 0;) {
        text |= std::uint64_t{'0' + v % 10} << (8 * i);
        v /= 10;
    }
    text >>= 8 * (5 - digits);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    text = __builtin_bswap64(text);
#endif
    // A vector of two words, so that the compiler makes it one store where
    // the target has 16-byte registers.
    using Words = std::uint64_t __attribute__((vector_size(16)));
    const Words words = {text, 0};
    std::memcpy(block, &words, sizeof words);
}

}  // namespace

void MakeNonce(Block& nonce, std::int64_t seconds) {
    WriteNonce(nonce.data(), seconds);
}

std::int32_t EncodeToken(const Block& masterKey, const std::uint8_t* sn, char* out,
                         std::int64_t seconds) {
    return EncodeTokenWith(AesSelected(), masterKey, sn, out, seconds);
}

std::int32_t EncodeTokenWith(const AesImplementation& impl, const Block& masterKey,
                             const std::uint8_t* sn, char* out, std::int64_t seconds) {
    CipherContext keyed;
    AesSetKeyWith(impl, keyed, 16, masterKey.data());
    KeySchedule128 master;
    std::memcpy(master.RoundKeys, keyed.RoundKeys, sizeof master.RoundKeys);
    SecureWipe(&keyed, sizeof keyed);
    const std::int32_t count = EncodeTokenWith(impl, master, sn, out, seconds);
    SecureWipe(&master, sizeof master);
    return count;
}

std::int32_t EncodeTokenWith(const AesImplementation& impl, const KeySchedule128& master,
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
    impl.EncryptBlock128(master, nonce, derivedKey.data());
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
