// The job of one token done with OpenSSL's libcrypto or BearSSL in place
// of the library's cipher: the same clock value, nonce, key derivation, body and
// Base64 text, so that only the AES code differs. Each returns the token
// length, 64, as the library does.
#ifndef PZORVIX_BENCH_PEERS_HPP
#define PZORVIX_BENCH_PEERS_HPP

#include <cstdint>

#include "cipher/aes.hpp"

namespace bench {

// A fresh EVP cipher context for every block, as most hosts write it.
std::int32_t TokenEvpFresh(const pzorvix::Block& masterKey, const std::uint8_t* sn, char* out,
                           std::int64_t seconds);

// The cipher fetched and set, and padding turned off, once; one context
// re-keyed in place for each key.
class EvpCareful {
  public:
    EvpCareful();
    ~EvpCareful();
    EvpCareful(const EvpCareful&) = delete;
    EvpCareful& operator=(const EvpCareful&) = delete;
    std::int32_t Token(const pzorvix::Block& masterKey, const std::uint8_t* sn, char* out,
                       std::int64_t seconds);

  private:
    struct Impl;
    Impl* impl_;
};

// OpenSSL's low-level AES_set_encrypt_key and AES_encrypt.
std::int32_t TokenAesEncrypt(const pzorvix::Block& masterKey, const std::uint8_t* sn, char* out,
                             std::int64_t seconds);

#if defined(PZORVIX_BENCH_BEARSSL)
// BearSSL's constant-time bitsliced AES, on 32-bit words (ct) and on
// 64-bit words (ct64), as one-block CBC passes from a zero IV; the master
// key's schedule is set when the peer is made.
class BearSslCt {
  public:
    explicit BearSslCt(const pzorvix::Block& masterKey);
    ~BearSslCt();
    BearSslCt(const BearSslCt&) = delete;
    BearSslCt& operator=(const BearSslCt&) = delete;
    std::int32_t Token(const std::uint8_t* sn, char* out, std::int64_t seconds) const;

  private:
    struct Impl;
    Impl* impl_;
};

class BearSslCt64 {
  public:
    explicit BearSslCt64(const pzorvix::Block& masterKey);
    ~BearSslCt64();
    BearSslCt64(const BearSslCt64&) = delete;
    BearSslCt64& operator=(const BearSslCt64&) = delete;
    std::int32_t Token(const std::uint8_t* sn, char* out, std::int64_t seconds) const;

  private:
    struct Impl;
    Impl* impl_;
};
#endif

}  // namespace bench

#endif
