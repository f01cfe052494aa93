// The token job around a peer's AES, the same for every peer (peers.hpp), so
// that only the AES code differs between them.
#ifndef PZORVIX_BENCH_PEER_TOKEN_HPP
#define PZORVIX_BENCH_PEER_TOKEN_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cipher/aes.hpp"
#include "token/base64.hpp"
#include "token/token.hpp"

namespace bench {

// The token of the serial field at `sn` at clock reading `seconds`, its text
// at `out`: the nonce block is the body's last block; derive(nonce,
// derivedKey) encrypts it under the master key into the derived key;
// encryptSerial(derivedKey, sn, body) encrypts the field's two blocks under
// that into the body's first 32 bytes; the body becomes the Base64 text; and
// wipe(pointer, size) clears the derived key and the body. Returns the
// text's length, 64.
template <typename Derive, typename EncryptSerial, typename Wipe>
std::int32_t PeerToken(const std::uint8_t* sn, char* out, std::int64_t seconds, Derive derive,
                       EncryptSerial encryptSerial, Wipe wipe) {
    std::uint8_t body[48] = {};
    std::uint8_t derivedKey[16] = {};
    pzorvix::Block nonce;
    pzorvix::MakeNonce(nonce, seconds);
    std::memcpy(body + 32, nonce.data(), 16);
    derive(nonce.data(), derivedKey);
    encryptSerial(static_cast<const std::uint8_t*>(derivedKey), sn, body);
    const std::int32_t count = pzorvix::Base64Encode(body, out, 48);
    wipe(derivedKey, sizeof derivedKey);
    wipe(body, sizeof body);
    return count;
}

}  // namespace bench

#endif
