#include "token/token.hpp"

#include "cipher/wipe.hpp"
#include "token/base64.hpp"

namespace pzorvix {
namespace {

constexpr std::uint32_t kLcgMultiplier = 214013;
constexpr std::uint32_t kLcgIncrement = 2531011;

}  // namespace

void MakeNonce(Block& nonce, std::int64_t seconds) {
    // Conversion to unsigned is reduction modulo 2^32, negative values included.
    std::uint32_t state = static_cast<std::uint32_t>(seconds);
    state = state * kLcgMultiplier + kLcgIncrement;
    std::uint32_t v = (state >> 16) & 0x7fff;

    // Digits come out least significant first; at most five for 32767.
    char digits[5] = {};
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);

    nonce.fill(0);
    for (int i = 0; i < n; ++i) {
        nonce[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(digits[n - 1 - i]);
    }
}

std::int32_t EncodeToken(const Block& masterKey, const std::uint8_t* sn, char* out,
                         std::int64_t seconds) {
    Block nonce{};
    Block derivedKey{};
    Block c1{};
    Block c2{};
    std::uint8_t body[64] = {};
    CipherContext ctx{};

    MakeNonce(nonce, seconds);

    AesSetKey(ctx, 16, masterKey.data());
    AesEncryptBlock(ctx, nonce.data(), derivedKey.data());

    AesSetKey(ctx, 16, derivedKey.data());
    AesEncryptBlock(ctx, sn, c1.data());
    AesEncryptBlock(ctx, sn + 16, c2.data());

    for (std::size_t i = 0; i < 16; ++i) {
        body[i] = c1[i];
        body[16 + i] = c2[i];
        body[32 + i] = nonce[i];
    }
    const std::int32_t count = Base64Encode(body, out, kTokenBodySize);

    SecureWipe(&ctx, sizeof ctx);
    SecureWipe(derivedKey.data(), derivedKey.size());
    SecureWipe(c1.data(), c1.size());
    SecureWipe(c2.data(), c2.size());
    SecureWipe(body, sizeof body);
    return count;
}

}  // namespace pzorvix
