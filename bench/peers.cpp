#include "peers.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "peer_token.hpp"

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
    // With padding off and one whole block of input, the update writes all 16 bytes, so no final
    // call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Check(EVP_EncryptUpdate(ctx, out, &len, in, 16) == 1 && len == 16, "EVP_EncryptUpdate");
    EVP_CIPHER_CTX_free(ctx);
}

}  // namespace

std::int32_t TokenEvpFresh(const pzorvix::Block& masterKey, const std::uint8_t* sn, char* out,
                           std::int64_t seconds) {
    return PeerToken(
        sn, out, seconds,
        [&masterKey](const std::uint8_t* nonce, std::uint8_t* derivedKey) {
            EncryptFresh(masterKey.data(), nonce, derivedKey);
        },
        [](const std::uint8_t* derivedKey, const std::uint8_t* serial, std::uint8_t* body) {
            EncryptFresh(derivedKey, serial, body);
            EncryptFresh(derivedKey, serial + 16, body + 16);
        },
        OPENSSL_cleanse);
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
    EVP_CIPHER_CTX* const ctx = impl_->ctx;
    int len = 0;
    return PeerToken(
        sn, out, seconds,
        [&](const std::uint8_t* nonce, std::uint8_t* derivedKey) {
            Check(EVP_EncryptInit_ex2(ctx, nullptr, masterKey.data(), nullptr, nullptr) == 1,
                  "EVP_EncryptInit_ex2");
            Check(EVP_EncryptUpdate(ctx, derivedKey, &len, nonce, 16) == 1, "EVP_EncryptUpdate");
        },
        [&](const std::uint8_t* derivedKey, const std::uint8_t* serial, std::uint8_t* body) {
            Check(EVP_EncryptInit_ex2(ctx, nullptr, derivedKey, nullptr, nullptr) == 1,
                  "EVP_EncryptInit_ex2");
            Check(EVP_EncryptUpdate(ctx, body, &len, serial, 32) == 1, "EVP_EncryptUpdate");
        },
        OPENSSL_cleanse);
}

}  // namespace bench
