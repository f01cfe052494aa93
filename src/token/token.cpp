#include "token/token.hpp"

#include <cstring>

#include "cipher/aes_words.hpp"
#include "cipher/wipe.hpp"
#include "token/base64_choice.hpp"

namespace pzorvix {
namespace {

constexpr std::uint32_t kLcgMultiplier = 214013;
constexpr std::uint32_t kLcgIncrement = 2531011;

// How far below the token's frame the functions it calls may reach, which
// the scrub after them covers. The stack-use test checks the bound against
// the compiler's frame sizes in optimised builds on every CPU family. The
// deepest callees are the portable cipher's entry points, whose eight
// 64-bit planes, round keys and S-box circuit spill to the stack, more so
// on 32-bit ARM, where each 64-bit word takes two registers. On 64-bit
// POWER and IBM Z every frame that makes a call holds a fixed area for its
// callee at its bottom (ELFv1's 112-byte header and parameter save area,
// z/Architecture's 160-byte register save area), and the scrub's own fixed
// area lies below its buffer, so that buffer and area together span the
// callees there too. Unoptimised frames, and the sanitizers' instrumented
// ones, are several times larger: those builds take the larger bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PZORVIX_SANITIZED_FRAMES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PZORVIX_SANITIZED_FRAMES 1
#endif
#endif
#if defined(__OPTIMIZE__) && !defined(PZORVIX_SANITIZED_FRAMES) && defined(__powerpc64__)
// The instruction paths' rounds are called through a function of their
// own, whose frame holds one more fixed area.
constexpr std::size_t kCalleeStackBytes = 768;
#elif defined(__OPTIMIZE__) && !defined(PZORVIX_SANITIZED_FRAMES)
constexpr std::size_t kCalleeStackBytes = 640;
#else
constexpr std::size_t kCalleeStackBytes = 4096;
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
    KeySchedule128 master = aes::ExpandKey128(masterKey);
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

    WriteNonce(nonce, seconds);

    // The derived key, its schedule and the two blocks in one entry point,
    // which wipes what it keeps of the key in memory; its frames are
    // scrubbed below.
    impl.EncryptUnderDerivedKey(master, nonce, sn, c1, sn + 16, c2);

    Base64BodySelected()(body, out);

    SecureWipe(body, sizeof body);
    ScrubCalleeStack();
    return kTokenLength;
}

}  // namespace pzorvix
