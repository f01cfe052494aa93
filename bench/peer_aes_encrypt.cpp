// OpenSSL's low-level AES functions are deprecated in OpenSSL 3; this peer
// measures them on purpose, so the deprecation is silenced here only.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/aes.h>
#include <openssl/crypto.h>

#include <cstring>

#include "peer_token.hpp"
#include "peers.hpp"

namespace bench {

std::int32_t TokenAesEncrypt(const pzorvix::Block& masterKey, const std::uint8_t* sn, char* out,
                             std::int64_t seconds) {
    AES_KEY key;
    const std::int32_t count = PeerToken(
        sn, out, seconds,
        [&](const std::uint8_t* nonce, std::uint8_t* derivedKey) {
            AES_set_encrypt_key(masterKey.data(), 128, &key);
            AES_encrypt(nonce, derivedKey, &key);
        },
        [&key](const std::uint8_t* derivedKey, const std::uint8_t* serial, std::uint8_t* body) {
            AES_set_encrypt_key(derivedKey, 128, &key);
            AES_encrypt(serial, body, &key);
            AES_encrypt(serial + 16, body + 16, &key);
        },
        OPENSSL_cleanse);
    OPENSSL_cleanse(&key, sizeof key);
    return count;
}

}  // namespace bench
