#include "token_reader.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "errors.hpp"

namespace pzorvix::tool {
namespace {

constexpr std::size_t kTokenLength = 64;
constexpr std::size_t kBodySize = 48;
constexpr std::size_t kNonceOffset = 32;
constexpr std::size_t kBlockSize = 16;
constexpr unsigned kMaxNonce = 32767;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The key of one token, wiped on every way out.
struct DerivedKey {
    std::array<unsigned char, kBlockSize> bytes{};
    DerivedKey() = default;
    ~DerivedKey() {
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    DerivedKey(const DerivedKey&) = delete;
    DerivedKey& operator=(const DerivedKey&) = delete;
};

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-128-ECB over whole blocks, no padding. Freeing the context wipes the
// key schedule OpenSSL made.
void Aes128Ecb(bool encrypt, const unsigned char* key, const unsigned char* in, std::size_t size,
               unsigned char* out) {
    const CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int got = 0;
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) !=
            1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out, &got, in, static_cast<int>(size)) != 1 ||
        static_cast<std::size_t>(got) != size) {
        throw Error(kExitUsage, "OpenSSL cannot run AES-128-ECB");
    }
}

std::string Character(char c) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f) return std::string("'") + c + "'";
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", b);
    return hex;
}

// The nonce block must be what the module writes: the decimal digits of a
// value 0..32767 without leading zeros, then zero bytes.
std::string ReadNonce(const unsigned char* block, unsigned& nonce) {
    const std::string malformed = "malformed nonce block (bytes 32-47): ";
    std::size_t digits = 0;
    while (digits < kBlockSize && block[digits] >= '0' && block[digits] <= '9')
        ++digits;
    for (std::size_t i = digits; i < kBlockSize; ++i) {
        if (block[i] != 0) {
            return malformed + "byte " + std::to_string(i + 1) + " is " +
                   Character(static_cast<char>(block[i])) +
                   "; it must hold 1 to 5 decimal digits followed by zero bytes";
        }
    }
    if (digits == 0) return malformed + "it holds no decimal digit";
    if (digits > 5) return malformed + std::to_string(digits) + " digits; at most 5";
    if (digits > 1 && block[0] == '0') return malformed + "the number has a leading zero";
    unsigned value = 0;
    for (std::size_t i = 0; i < digits; ++i)
        value = value * 10 + (block[i] - '0');
    if (value > kMaxNonce) {
        return malformed + "nonce " + std::to_string(value) + " is above " +
               std::to_string(kMaxNonce);
    }
    nonce = value;
    return "";
}

}  // namespace

std::string ReadToken(const MasterKey& key, std::string_view token, TokenContent& content) {
    if (token.size() != kTokenLength) {
        return "is " + std::to_string(token.size()) +
               (token.size() == 1 ? " character" : " characters") + "; a token is " +
               std::to_string(kTokenLength);
    }
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '=') {
            return "holds '=' at character " + std::to_string(i + 1) + "; tokens are never padded";
        }
        if (token[i] == '\0' || std::strchr(kAlphabet, token[i]) == nullptr) {
            return "holds " + Character(token[i]) + " at character " + std::to_string(i + 1) +
                   ", outside the standard Base64 alphabet";
        }
    }

    // Four characters make three bytes; 64 characters without '=' are 48 bytes.
    std::array<unsigned char, kBodySize + 1> body{};
    const std::string text(token);
    if (EVP_DecodeBlock(body.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size())) != static_cast<int>(kBodySize)) {
        return "is not valid Base64";
    }

    std::string problem = ReadNonce(body.data() + kNonceOffset, content.nonce);
    if (!problem.empty()) return problem;

    DerivedKey derived;
    Aes128Ecb(true, key.data(), body.data() + kNonceOffset, kBlockSize, derived.bytes.data());
    Aes128Ecb(false, derived.bytes.data(), body.data(), content.serial.size(),
              content.serial.data());
    return "";
}

}  // namespace pzorvix::tool
