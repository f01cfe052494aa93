// The oracle through OpenSSL's libcrypto.
#include <openssl/evp.h>

#include <memory>
#include <utility>

#include "oracle.hpp"

namespace testing_support {
namespace {

// A size other than 16, 24 or 32 gives null, which Block turns into a refusal before any cipher
// call is made.
const EVP_CIPHER* EcbFor(std::size_t keySize) {
    switch (keySize) {
        case 16:
            return EVP_aes_128_ecb();
        case 24:
            return EVP_aes_192_ecb();
        case 32:
            return EVP_aes_256_ecb();
        default:
            return nullptr;
    }
}

// One context per thread, kept for the thread's life: fuzzers call the
// oracle millions of times.
EVP_CIPHER_CTX* Context() {
    thread_local const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(
        EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    return ctx.get();
}

bool Block(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* in, std::uint8_t* out,
           int encrypt) {
    const EVP_CIPHER* cipher = EcbFor(keySize);
    EVP_CIPHER_CTX* ctx = Context();
    int len = 0;
    // The chain stops at the first step that fails. Setting the context up afresh on each call
    // lets one context serve any key, key size and direction. Padding is turned off because a
    // padded decryption would hold back the last block, so that len would come out as 0 and not
    // 16.
    return cipher != nullptr && ctx != nullptr &&
           EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, encrypt) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
           EVP_CipherUpdate(ctx, out, &len, in, 16) == 1 && len == 16;
}

}  // namespace

bool OracleEncryptBlock(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* in,
                        std::uint8_t* out) {
    return Block(key, keySize, in, out, 1);
}

bool OracleDecryptBlock(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* in,
                        std::uint8_t* out) {
    return Block(key, keySize, in, out, 0);
}

bool OracleBase64(const std::uint8_t* data, std::size_t size, std::string& text) {
    // Base64 writes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a
    // zero byte after them. For 4 bytes that is 4 * 2 + 1 = 9, cut to 8 by the resize below.
    text.assign(4 * ((size + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), data, static_cast<int>(size));
    if (n < 0) return false;
    text.resize(static_cast<std::size_t>(n));
    return true;
}

bool OracleUnbase64(std::string_view text, Bytes& out) {
    out.clear();
    if (text.size() % 4 != 0) return false;
    Bytes bytes(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return false;
    // EVP_DecodeBlock counts the padding as decoded zero bytes, so "QQ==" gives n = 3; with pad =
    // 2 one byte is kept. The test against text.size() keeps empty text from being indexed.
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=')
        ++pad;
    bytes.resize(static_cast<std::size_t>(n) - pad);
    out = std::move(bytes);
    return true;
}

}  // namespace testing_support
