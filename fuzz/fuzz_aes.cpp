// The cipher against OpenSSL's libcrypto (the tests' oracle) on one block.
//
// Input: a selector byte, then key bytes, then the block; missing bytes are
// zero. Selector % 4 picks a 16-, 24- or 32-byte key, or (3) a length that
// the key setup must refuse without touching the key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cipher/aes.hpp"
#include "oracle.hpp"

namespace {

// Copies `size` bytes from the input at `at`, zero past its end.
void Take(const std::uint8_t* data, std::size_t size, std::size_t at, std::uint8_t* out,
          std::size_t n) {
    std::memset(out, 0, n);
    if (at < size) std::memcpy(out, data + at, size - at < n ? size - at : n);
}

bool AllZero(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i) {
        if (b[i] != 0) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr std::int32_t kLengths[] = {16, 24, 32};
    const unsigned selector = data[0] % 4u;

    pzorvix::CipherContext ctx;
    std::memset(&ctx, 0x5a, sizeof ctx);

    if (selector == 3) {
        // Any other length, negative ones included, is refused; the null
        // key shows that nothing is read from it.
        std::int32_t length = 0;
        std::uint8_t raw[4];
        Take(data, size, 1, raw, sizeof raw);
        std::memcpy(&length, raw, sizeof length);
        if (length == 16 || length == 24 || length == 32) return 0;
        if (pzorvix::AesSetKey(ctx, length, nullptr)) std::abort();
        if (!AllZero(&ctx, sizeof ctx)) std::abort();
        return 0;
    }

    const std::int32_t length = kLengths[selector];
    const std::size_t keySize = static_cast<std::size_t>(length);
    std::uint8_t key[32];
    std::uint8_t block[16];
    Take(data, size, 1, key, keySize);
    Take(data, size, 1 + keySize, block, sizeof block);

    // The key and the block in buffers of their exact size, so that any
    // read past them is reported.
    auto* exactKey = static_cast<std::uint8_t*>(std::malloc(keySize));
    auto* exactBlock = static_cast<std::uint8_t*>(std::malloc(sizeof block));
    auto* ours = static_cast<std::uint8_t*>(std::malloc(sizeof block));
    if (exactKey == nullptr || exactBlock == nullptr || ours == nullptr) std::abort();
    std::memcpy(exactKey, key, keySize);
    std::memcpy(exactBlock, block, sizeof block);

    if (!pzorvix::AesSetKey(ctx, length, exactKey)) std::abort();
    pzorvix::AesEncryptBlock(ctx, exactBlock, ours);

    std::uint8_t theirs[16];
    if (!testing_support::OracleEncryptBlock(key, keySize, block, theirs)) std::abort();
    if (std::memcmp(ours, theirs, sizeof theirs) != 0) std::abort();

    // In place, and a second time under the same key setup: the same block.
    pzorvix::AesEncryptBlock(ctx, exactBlock, exactBlock);
    if (std::memcmp(exactBlock, theirs, sizeof theirs) != 0) std::abort();

    std::free(exactKey);
    std::free(exactBlock);
    std::free(ours);
    return 0;
}
