// OpenSSL's low-level AES functions are deprecated in OpenSSL 3; this peer
// measures them on purpose, so the deprecation is silenced here only.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/aes.h>
#include <openssl/crypto.h>

#include <cstring>

#include "peers.hpp"
#include "token/base64.hpp"
#include "token/token.hpp"

namespace bench {

std::int32_t TokenAesEncrypt(const pzorvix::Block& masterKey, const std::uint8_t* sn, char* out,
                             std::int64_t seconds) {
    std::uint8_t body[64] = {};
    std::uint8_t derivedKey[16] = {};
    pzorvix::Block nonce;
    pzorvix::MakeNonce(nonce, seconds);
    std::memcpy(body + 32, nonce.data(), 16);
    AES_KEY key;
    AES_set_encrypt_key(masterKey.data(), 128, &key);
    AES_encrypt(nonce.data(), derivedKey, &key);
    AES_set_encrypt_key(derivedKey, 128, &key);
    AES_encrypt(sn, body, &key);
    AES_encrypt(sn + 16, body + 16, &key);
    const std::int32_t count = pzorvix::Base64Encode(body, out, 48);
    OPENSSL_cleanse(&key, sizeof key);
    OPENSSL_cleanse(derivedKey, sizeof derivedKey);
    OPENSSL_cleanse(body, sizeof body);
    return count;
}

}  // namespace bench
