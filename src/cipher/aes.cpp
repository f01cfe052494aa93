// What the implementations share: the key-length table, the checked entry
// points that take any implementation. The choice among them is made in
// cipher/cpu.cpp.
#include "cipher/aes.hpp"

#include <cstring>

#include "cipher/aes_impl.hpp"
#include "cipher/wipe.hpp"

namespace pzorvix {
namespace {

// The key-length table: key words for a length in bytes, 0 for a length
// that is not an AES key.
constexpr std::int32_t KeyWordsFor(std::int32_t length) {
    return length == 16 ? 4 : length == 24 ? 6 : length == 32 ? 8 : 0;
}

bool Keyed(const CipherContext& ctx) {
    return ctx.Rounds == 10 || ctx.Rounds == 12 || ctx.Rounds == 14;
}

}  // namespace

bool AesSetKeyWith(const AesImplementation& impl, CipherContext& ctx, std::int32_t length,
                   const std::uint8_t* key) {
    const std::int32_t keyWords = KeyWordsFor(length);
    if (keyWords == 0) {
        SecureWipe(&ctx, sizeof ctx);
        return false;
    }
    const auto keyBytes = static_cast<std::size_t>(length);
    ctx.BlockWords = 4;
    ctx.KeyWords = keyWords;
    ctx.Rounds = keyWords + 6;
    std::memcpy(ctx.KeyBytes, key, keyBytes);
    std::memset(ctx.KeyBytes + keyBytes, 0, sizeof ctx.KeyBytes - keyBytes);
    std::memset(ctx.State, 0, sizeof ctx.State);
    impl.KeyExpansion(ctx);
    return true;
}

void AesEncryptBlockWith(const AesImplementation& impl, CipherContext& ctx, const std::uint8_t* in,
                         std::uint8_t* out) {
    if (!Keyed(ctx)) {
        std::memset(ctx.State, 0, sizeof ctx.State);
        std::memset(out, 0, 16);
        return;
    }
    impl.EncryptBlock(ctx, in, out, ctx.State);
}

void AesEncryptTwoBlocksWith(const AesImplementation& impl, CipherContext& ctx,
                             const std::uint8_t* in1, std::uint8_t* out1, const std::uint8_t* in2,
                             std::uint8_t* out2) {
    if (!Keyed(ctx)) {
        std::memset(ctx.State, 0, sizeof ctx.State);
        std::memset(out1, 0, 16);
        std::memset(out2, 0, 16);
        return;
    }
    impl.EncryptTwoBlocks(ctx, in1, out1, in2, out2, ctx.State);
}

bool AesSetKey(CipherContext& ctx, std::int32_t length, const std::uint8_t* key) {
    return AesSetKeyWith(AesSelected(), ctx, length, key);
}

void AesEncryptBlock(CipherContext& ctx, const std::uint8_t* in, std::uint8_t* out) {
    AesEncryptBlockWith(AesSelected(), ctx, in, out);
}

}  // namespace pzorvix
