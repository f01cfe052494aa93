#include "peers.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "token/base64.hpp"
#include "token/token.hpp"

namespace bench {
namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        (void)std::fprintf(stderr, "OpenSSL: %s failed\n", what);
        std::abort();
    }
}

void EncryptFresh(const std::uint8_t* key, const std::uint8_t* in, std::uint8_t* out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Check(ctx != nullptr, "EVP_CIPHER_CTX_new");
    int len = 0;
    Check(EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) == 1,
          "EVP_EncryptInit_ex");
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Check(EVP_EncryptUpdate(ctx, out, &len, in, 16) == 1 && len == 16, "EVP_EncryptUpdate");
    EVP_CIPHER_CTX_free(ctx);
}

}  // namespace

std::int32_t TokenEvpFresh(const pzorvix::Block& masterKey, const std::uint8_t* sn, char* out,
                           std::int64_t seconds) {
    std::uint8_t body[64] = {};
    std::uint8_t derivedKey[16] = {};
    pzorvix::Block nonce;
    pzorvix::MakeNonce(nonce, seconds);
    std::memcpy(body + 32, nonce.data(), 16);
    EncryptFresh(masterKey.data(), nonce.data(), derivedKey);
    EncryptFresh(derivedKey, sn, body);
    EncryptFresh(derivedKey, sn + 16, body + 16);
    const std::int32_t count = pzorvix::Base64Encode(body, out, 48);
    OPENSSL_cleanse(derivedKey, sizeof derivedKey);
    OPENSSL_cleanse(body, sizeof body);
    return count;
}

struct EvpCareful::Impl {
    EVP_CIPHER* cipher = nullptr;
    EVP_CIPHER_CTX* ctx = nullptr;
};

// The cipher and the padding are set once; each key after that only
// re-keys the context, the fastest correct use of EVP for a key per block.
EvpCareful::EvpCareful() : impl_(new Impl) {
    impl_->cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    impl_->ctx = EVP_CIPHER_CTX_new();
    Check(impl_->cipher != nullptr && impl_->ctx != nullptr, "EVP_CIPHER_fetch");
    Check(EVP_EncryptInit_ex2(impl_->ctx, impl_->cipher, nullptr, nullptr, nullptr) == 1,
          "EVP_EncryptInit_ex2");
    Check(EVP_CIPHER_CTX_set_padding(impl_->ctx, 0) == 1, "EVP_CIPHER_CTX_set_padding");
}

EvpCareful::~EvpCareful() {
    EVP_CIPHER_CTX_free(impl_->ctx);
    EVP_CIPHER_free(impl_->cipher);
    delete impl_;
}

std::int32_t EvpCareful::Token(const pzorvix::Block& masterKey, const std::uint8_t* sn, char* out,
                               std::int64_t seconds) {
    std::uint8_t body[64] = {};
    std::uint8_t derivedKey[16] = {};
    pzorvix::Block nonce;
    pzorvix::MakeNonce(nonce, seconds);
    std::memcpy(body + 32, nonce.data(), 16);
    int len = 0;
    Check(EVP_EncryptInit_ex2(impl_->ctx, nullptr, masterKey.data(), nullptr, nullptr) == 1,
          "EVP_EncryptInit_ex2");
    Check(EVP_EncryptUpdate(impl_->ctx, derivedKey, &len, nonce.data(), 16) == 1,
          "EVP_EncryptUpdate");
    Check(EVP_EncryptInit_ex2(impl_->ctx, nullptr, derivedKey, nullptr, nullptr) == 1,
          "EVP_EncryptInit_ex2");
    Check(EVP_EncryptUpdate(impl_->ctx, body, &len, sn, 32) == 1, "EVP_EncryptUpdate");
    const std::int32_t count = pzorvix::Base64Encode(body, out, 48);
    OPENSSL_cleanse(derivedKey, sizeof derivedKey);
    OPENSSL_cleanse(body, sizeof body);
    return count;
}

}  // namespace bench
