// The token job on BearSSL's constant-time AES, through its public API,
// which has no ECB: each block is a CBC pass of one block from a zero IV,
// three passes a token. The master key's schedule is set once, as the
// library keeps its own; the derived key is set up for each token.
#include <bearssl_block.h>

#include <cstring>

#include "cipher/wipe.hpp"
#include "peer_token.hpp"
#include "peers.hpp"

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
    Keys keys;
    const std::int32_t count = PeerToken(
        sn, out, seconds,
        [&](const std::uint8_t* nonce, std::uint8_t* derivedKey) {
            std::memcpy(derivedKey, nonce, 16);
            EncryptOneBlock(master, run, derivedKey);
        },
        [&](const std::uint8_t* derivedKey, const std::uint8_t* serial, std::uint8_t* body) {
            init(&keys, derivedKey, 16);
            std::memcpy(body, serial, 32);
            EncryptOneBlock(keys, run, body);
            EncryptOneBlock(keys, run, body + 16);
        },
        pzorvix::SecureWipe);
    pzorvix::SecureWipe(&keys, sizeof keys);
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
