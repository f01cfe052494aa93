// The token job on BearSSL's constant-time AES, through its public API,
// which has no ECB: each block is a CBC pass of one block from a zero IV,
// three passes a token. The master key's schedule is set once, as the
// library keeps its own; the derived key is set up for each token.
#include <bearssl_block.h>

#include <cstring>

#include "cipher/wipe.hpp"
#include "peers.hpp"
#include "token/base64.hpp"
#include "token/token.hpp"

namespace bench {
namespace {

// One AES encryption of the block at `data`, in place: CBC of one block
// from a zero IV is the block cipher itself.
template <typename Keys, typename Run>
void EncryptOneBlock(const Keys& keys, Run run, std::uint8_t* data) {
    std::uint8_t iv[16] = {};
    run(&keys, iv, data, 16);
}

template <typename Keys, typename Init, typename Run>
std::int32_t Token(const Keys& master, Init init, Run run, const std::uint8_t* sn, char* out,
                   std::int64_t seconds) {
    std::uint8_t body[48];
    pzorvix::Block nonce;
    pzorvix::MakeNonce(nonce, seconds);
    std::memcpy(body + 32, nonce.data(), 16);
    std::uint8_t derivedKey[16];
    std::memcpy(derivedKey, nonce.data(), 16);
    EncryptOneBlock(master, run, derivedKey);
    Keys keys;
    init(&keys, derivedKey, 16);
    std::memcpy(body, sn, 32);
    EncryptOneBlock(keys, run, body);
    EncryptOneBlock(keys, run, body + 16);
    const std::int32_t count = pzorvix::Base64Encode(body, out, 48);
    pzorvix::SecureWipe(&keys, sizeof keys);
    pzorvix::SecureWipe(derivedKey, sizeof derivedKey);
    pzorvix::SecureWipe(body, sizeof body);
    return count;
}

}  // namespace

struct BearSslCt::Impl {
    br_aes_ct_cbcenc_keys master;
};

BearSslCt::BearSslCt(const pzorvix::Block& masterKey) : impl_(new Impl) {
    br_aes_ct_cbcenc_init(&impl_->master, masterKey.data(), masterKey.size());
}

BearSslCt::~BearSslCt() {
    pzorvix::SecureWipe(impl_, sizeof *impl_);
    delete impl_;
}

std::int32_t BearSslCt::Token(const std::uint8_t* sn, char* out, std::int64_t seconds) const {
    return bench::Token(impl_->master, br_aes_ct_cbcenc_init, br_aes_ct_cbcenc_run, sn, out,
                        seconds);
}

struct BearSslCt64::Impl {
    br_aes_ct64_cbcenc_keys master;
};

BearSslCt64::BearSslCt64(const pzorvix::Block& masterKey) : impl_(new Impl) {
    br_aes_ct64_cbcenc_init(&impl_->master, masterKey.data(), masterKey.size());
}

BearSslCt64::~BearSslCt64() {
    pzorvix::SecureWipe(impl_, sizeof *impl_);
    delete impl_;
}

std::int32_t BearSslCt64::Token(const std::uint8_t* sn, char* out, std::int64_t seconds) const {
    return bench::Token(impl_->master, br_aes_ct64_cbcenc_init, br_aes_ct64_cbcenc_run, sn, out,
                        seconds);
}

}  // namespace bench
