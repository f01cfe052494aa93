/*
 * Turns a 64-character Base64 token back into a serial and a nonce. The text is checked and
 * decoded to 48 bytes, whose last 16 are the nonce block; encrypting that block under the master
 * key gives the key that decrypts the serial at the front. Malformed tokens come back as a code
 * with a reason, while a failing OpenSSL call throws. The reader keeps two contexts, one fixed on
 * the master key and one re-keyed on each successful parse, so calls on the same reader must not
 * overlap.
 */
#include "token_reader.hpp"

#include <array>
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>

#include "errors.hpp"

namespace pzorvix::tool {
namespace {

constexpr std::size_t kTokenLength = 64;
constexpr std::size_t kBodySize = 48;
constexpr std::size_t kNonceOffset = 32;
constexpr std::size_t kBlockSize = 16;
constexpr unsigned kMaxNonce = 32767;

// The value of each Base64 character, -1 outside the standard alphabet.
struct Base64Values {
    std::array<signed char, 256> value{};
    constexpr Base64Values() {
        // The array starts as zeros, and 0 is the value of 'A', so each entry must become -1
        // before the alphabet is filled in.
        for (auto& v : value)
            v = -1;
        constexpr char kAlphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // Stopping at 64 leaves out the literal's closing null, so byte 0 stays invalid.
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    }
};
constexpr Base64Values kBase64{};

// Key material in transit: wiped on every way out.
template <std::size_t N>
struct Secret {
    std::array<unsigned char, N> bytes{};
    Secret() = default;
    ~Secret() {
        // Unlike a plain memset before destruction, this call is not optimised away.
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
};

[[noreturn]] void CipherFailed() {
    throw Error(kExitUsage, "OpenSSL cannot run AES-128-ECB");
}

void Run(EVP_CIPHER_CTX* ctx, const unsigned char* in, std::size_t size, unsigned char* out) {
    int got = 0;
    // With padding off, whole blocks come out at once and no final call is needed. A size that is
    // not a multiple of 16 leaves got short and ends in the throw.
    if (EVP_CipherUpdate(ctx, out, &got, in, static_cast<int>(size)) != 1 ||
        static_cast<std::size_t>(got) != size) {
        CipherFailed();
    }
}

std::string Character(unsigned char b) {
    if (b >= 0x20 && b < 0x7f) return std::string("'") + static_cast<char>(b) + "'";
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", b);
    return hex;
}

// The nonce block must be what the module writes: the decimal digits of a
// value 0..32767 without leading zeros, then zero bytes. It is bytes 33 to
// 48 of the body, and messages number its bytes so.
std::string ReadNonce(const unsigned char* block, unsigned& nonce) {
    const std::string malformed = "malformed nonce block (body bytes 33-48): ";
    std::size_t digits = 0;
    while (digits < kBlockSize && block[digits] >= '0' && block[digits] <= '9')
        ++digits;
    // Runs before the digit count is judged, so a stray byte is named first: for "12a" digits is 2
    // and the message says byte 35 (32 + 2 + 1).
    for (std::size_t i = digits; i < kBlockSize; ++i) {
        if (block[i] != 0) {
            return malformed + "byte " + std::to_string(kNonceOffset + i + 1) + " is " +
                   Character(block[i]) +
                   "; it must hold 1 to 5 decimal digits followed by zero bytes";
        }
    }
    if (digits == 0) return malformed + "it holds no decimal digit";
    // Five digits reach 99999 at most, so the sum below cannot overflow.
    if (digits > 5) return malformed + std::to_string(digits) + " digits; at most 5";
    // A lone "0" passes, as zero is a valid nonce; "07" does not.
    if (digits > 1 && block[0] == '0') return malformed + "the number has a leading zero";
    unsigned value = 0;
    for (std::size_t i = 0; i < digits; ++i)
        value = value * 10 + (block[i] - '0');
    if (value > kMaxNonce) {
        return malformed + "nonce " + std::to_string(value) + " is above " +
               std::to_string(kMaxNonce);
    }
    // Set only once all checks have passed, so a malformed block leaves the caller's nonce as it
    // was.
    nonce = value;
    return "";
}

EVP_CIPHER_CTX* NewContext(const unsigned char* key, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr ||
        EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        // No owner holds the context yet, so it is freed before the throw; freeing null does
        // nothing.
        EVP_CIPHER_CTX_free(ctx);
        CipherFailed();
    }
    return ctx;
}

}  // namespace

std::string_view TrimBlanks(std::string_view text) {
    // Only the view shrinks and no text is copied, so the result lives as long as the caller's
    // buffer. All blanks give an empty view.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Freeing a context wipes the key schedule OpenSSL made in it.
TokenReader::TokenReader(const MasterKey& key)
    : master_(NewContext(key.data(), true), &EVP_CIPHER_CTX_free),
      token_(NewContext(key.data(), false), &EVP_CIPHER_CTX_free) {}

TokenProblem TokenReader::Read(std::string_view token, TokenContent& content) {
    if (token.empty()) return {"ERR_TOKEN_EMPTY", "is empty"};
    if (token.size() != kTokenLength) {
        return {"ERR_TOKEN_LENGTH", "is " + std::to_string(token.size()) +
                                        (token.size() == 1 ? " character" : " characters") +
                                        "; a token is " + std::to_string(kTokenLength)};
    }
    for (std::size_t i = 0; i < token.size(); ++i) {
        const auto c = static_cast<unsigned char>(token[i]);
        // From here on each lookup is known to be 0 to 63, which the decoding loop relies on.
        if (kBase64.value[c] >= 0) continue;
        if (c == '=') {
            return {"ERR_TOKEN_PADDING", "holds '=' at character " + std::to_string(i + 1) +
                                             "; tokens are never padded"};
        }
        return {"ERR_TOKEN_ALPHABET", "holds " + Character(c) + " at character " +
                                          std::to_string(i + 1) +
                                          ", outside the standard Base64 alphabet"};
    }

    // Four characters make three bytes; 64 characters without '=' are 48 bytes.
    std::array<unsigned char, kBodySize> body{};
    // "TWFu" has the values 19, 22, 5 and 46, which pack into 0x4D616E and give the bytes 4D 61
    // 6E.
    for (std::size_t i = 0, o = 0; i < kTokenLength; i += 4, o += 3) {
        std::uint32_t bits = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            bits = bits << 6 | static_cast<std::uint32_t>(
                                   kBase64.value[static_cast<unsigned char>(token[i + j])]);
        }
        body[o] = static_cast<unsigned char>(bits >> 16);
        body[o + 1] = static_cast<unsigned char>(bits >> 8);
        body[o + 2] = static_cast<unsigned char>(bits);
    }

    std::string problem = ReadNonce(body.data() + kNonceOffset, content.nonce);
    if (!problem.empty()) return {"ERR_TOKEN_NONCE", problem};

    Secret<kBlockSize> derived;
    Run(master_.get(), body.data() + kNonceOffset, kBlockSize, derived.bytes.data());
    // The null cipher keeps the AES-128-ECB chosen in NewContext and replaces only the key; the
    // closing 0 keeps the context decrypting.
    if (EVP_CipherInit_ex(token_.get(), nullptr, nullptr, derived.bytes.data(), nullptr, 0) != 1) {
        CipherFailed();
    }
    Run(token_.get(), body.data(), content.serial.size(), content.serial.data());
    return {};
}

std::string KeyCheckValue(const unsigned char* key) {
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(NewContext(key, true),
                                                                              &EVP_CIPHER_CTX_free);
    const std::array<unsigned char, kBlockSize> zero{};
    std::array<unsigned char, kBlockSize> block{};
    Run(ctx.get(), zero.data(), zero.size(), block.data());
    char id[8];
    std::snprintf(id, sizeof id, "%02X%02X%02X", block[0], block[1], block[2]);
    // Only three of the 16 bytes are shown, so the rest is wiped.
    OPENSSL_cleanse(block.data(), block.size());
    return id;
}

}  // namespace pzorvix::tool
