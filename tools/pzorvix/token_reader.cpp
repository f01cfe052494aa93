#include "token_reader.hpp"

#include <array>
#include <cstdint>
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

// The value of each Base64 character, kOutside outside the standard
// alphabet: the one value with its top bit set.
constexpr unsigned char kOutside = 0x80;
struct Base64Values {
    std::array<unsigned char, 256> value{};
    constexpr Base64Values() {
        for (auto& v : value) {
            v = kOutside;
        }
        constexpr char kAlphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) {
            value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
        }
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

// One call of the context's cipher over whole blocks: the shortest way
// through EVP for a context whose key and padding are set.
void Run(EVP_CIPHER_CTX* ctx, const unsigned char* in, std::size_t size, unsigned char* out) {
    if (EVP_Cipher(ctx, out, in, static_cast<unsigned>(size)) <= 0) CipherFailed();
}

// The two hexadecimal digits of `b`, from `digits` (lower or upper case).
void AppendHex(std::string& out, unsigned char b, const char (&digits)[17]) {
    out += digits[b >> 4];
    out += digits[b & 0xf];
}
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

std::string Character(unsigned char b) {
    if (b >= 0x20 && b < 0x7f) return std::string("'") + static_cast<char>(b) + "'";
    std::string hex = "0x";
    AppendHex(hex, b, kLowerHex);
    return hex;
}

// The nonce block must be what the module writes: the decimal digits of a
// value 0..32767 without leading zeros, then zero bytes. It is bytes 33 to
// 48 of the body, and messages number its bytes so.
std::string ReadNonce(const unsigned char* block, unsigned& nonce) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < kBlockSize && block[digits] >= '0' && block[digits] <= '9') {
        if (digits < 5) value = value * 10 + static_cast<unsigned>(block[digits] - '0');
        ++digits;
    }
    bool zeros = true;
    for (std::size_t i = digits; i < kBlockSize; ++i) {
        zeros = zeros && block[i] == 0;
    }
    if (zeros && digits >= 1 && digits <= 5 && (digits == 1 || block[0] != '0') &&
        value <= kMaxNonce) {
        nonce = value;
        return "";
    }
    const std::string malformed = "malformed nonce block (body bytes 33-48): ";
    for (std::size_t i = digits; i < kBlockSize; ++i) {
        if (block[i] != 0) {
            return malformed + "byte " + std::to_string(kNonceOffset + i + 1) + " is " +
                   Character(block[i]) +
                   "; it must hold 1 to 5 decimal digits followed by zero bytes";
        }
    }
    if (digits == 0) return malformed + "it holds no decimal digit";
    if (digits > 5) return malformed + std::to_string(digits) + " digits; at most 5";
    if (digits > 1 && block[0] == '0') return malformed + "the number has a leading zero";
    return malformed + "nonce " + std::to_string(value) + " is above " + std::to_string(kMaxNonce);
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

long TextLength(const SerialField& field) {
    std::size_t used = 0;
    while (used < field.size() && field[used] != 0) {
        ++used;
    }
    unsigned bad = 0;
    for (std::size_t i = 0; i < used; ++i) {
        bad |= static_cast<unsigned>(static_cast<std::uint8_t>(field[i] - 0x20) > 0x5e);
    }
    for (std::size_t i = used; i < field.size(); ++i) {
        bad |= field[i];
    }
    return bad != 0 ? -1 : static_cast<long>(used);
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

FormCheck::FormCheck(const std::string& form) {
    std::string pattern;
    if (form == "text") {
        kind_ = Kind::kText;
        return;
    }
    if (form.compare(0, 5, "text:") == 0) {
        kind_ = Kind::kTextPattern;
        pattern = form.substr(5);
    } else if (form.compare(0, 4, "hex:") == 0) {
        kind_ = Kind::kHexPattern;
        pattern = form.substr(4);
    } else {
        throw UsageError("--expect takes text, text:RE or hex:RE, not '" + form +
                         "'; see 'pzorvix decode --help'");
    }
    const int status = regcomp(&pattern_, pattern.c_str(), REG_EXTENDED);
    if (status != 0) {
        char message[256];
        regerror(status, &pattern_, message, sizeof message);
        kind_ = Kind::kNone;
        throw UsageError("--expect " + form +
                         ": the regular expression does not compile: " + message);
    }
}

FormCheck::~FormCheck() {
    if (kind_ == Kind::kTextPattern || kind_ == Kind::kHexPattern) regfree(&pattern_);
}

FormCheck::FormCheck(FormCheck&& other) noexcept : kind_(other.kind_), pattern_(other.pattern_) {
    other.kind_ = Kind::kNone;
}

// A match must span the whole form; POSIX matching takes the leftmost of
// the longest matches, so one that starts at 0 and ends at the end exists
// exactly when that is the match found.
bool FormCheck::Matches(const char* text, std::size_t length) const {
    regmatch_t match{};
    return regexec(&pattern_, text, 1, &match, 0) == 0 && match.rm_so == 0 &&
           static_cast<std::size_t>(match.rm_eo) == length;
}

bool FormCheck::Passes(const SerialField& field, long length) const {
    switch (kind_) {
        case Kind::kNone:
            return true;
        case Kind::kText:
            return length >= 0;
        case Kind::kTextPattern: {
            if (length < 0) return false;
            char text[std::tuple_size<SerialField>::value + 1] = {};
            std::memcpy(text, field.data(), static_cast<std::size_t>(length));
            return Matches(text, static_cast<std::size_t>(length));
        }
        case Kind::kHexPattern: {
            static constexpr char kDigits[] = "0123456789abcdef";
            char hex[2 * std::tuple_size<SerialField>::value + 1] = {};
            for (std::size_t i = 0; i < field.size(); ++i) {
                hex[2 * i] = kDigits[field[i] >> 4];
                hex[2 * i + 1] = kDigits[field[i] & 0xf];
            }
            return Matches(hex, 2 * field.size());
        }
    }
    return false;
}

TokenReader::TokenReader(const MasterKey& key) : TokenReader({&key}, FormCheck()) {}

TokenReader::TokenReader(const std::vector<const MasterKey*>& keys, FormCheck check)
    : check_(std::move(check)), aesNi_(aes_ni::Available()), ssse3_(aes_ni::HaveSsse3()) {
    keys_.resize(keys.size());
    try {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (aesNi_) {
                aes_ni::Expand(keys[i]->data(), keys_[i].schedule);
                keys_[i].cached.assign(kMaxNonce + 1, -1);
            } else {
                keys_[i].master = NewContext(keys[i]->data(), true);
            }
            keys_[i].id = KeyCheckValue(keys[i]->data());
        }
        if (aesNi_) cache_.reserve(kCacheEntries);
        if (!aesNi_) {
            const unsigned char zero[kBlockSize] = {};
            token_ = NewContext(zero, false);
        }
    } catch (...) {
        for (Key& key : keys_) {
            EVP_CIPHER_CTX_free(key.master);
            OPENSSL_cleanse(key.schedule.keys.data(), key.schedule.keys.size());
        }
        throw;
    }
}

// Freeing a context wipes the key schedule OpenSSL made in it.
TokenReader::~TokenReader() {
    for (Key& key : keys_) {
        EVP_CIPHER_CTX_free(key.master);
        OPENSSL_cleanse(key.schedule.keys.data(), key.schedule.keys.size());
    }
    for (aes_ni::Schedule& schedule : cache_) {
        OPENSSL_cleanse(schedule.keys.data(), schedule.keys.size());
    }
    EVP_CIPHER_CTX_free(token_);
}

void TokenReader::DecryptSerial(Key& key, const unsigned char* body, unsigned nonce,
                                SerialField& serial) {
    if (aesNi_) {
        std::int32_t& place = key.cached[nonce];
        if (place < 0 && cache_.size() < kCacheEntries) {
            cache_.emplace_back();
            aes_ni::DeriveDecryption(key.schedule, body + kNonceOffset, cache_.back());
            place = static_cast<std::int32_t>(cache_.size() - 1);
        }
        if (place >= 0) {
            aes_ni::Decrypt(cache_[static_cast<std::size_t>(place)], body, serial.data());
        } else {
            aes_ni::DeriveAndDecrypt(key.schedule, body + kNonceOffset, body, serial.data());
        }
        return;
    }
    Secret<kBlockSize> derived;
    Run(key.master, body + kNonceOffset, kBlockSize, derived.bytes.data());
    if (EVP_CipherInit_ex(token_, nullptr, nullptr, derived.bytes.data(), nullptr, 0) != 1) {
        CipherFailed();
    }
    Run(token_, body, serial.size(), serial.data());
}

TokenProblem TokenReader::Read(std::string_view token, TokenContent& content) {
    // A length past any line's is refused on its own, before anything else.
    if (token.size() > kMaxLine) {
        return {"ERR_TOKEN_LENGTH", "is longer than " + std::to_string(kMaxLine) +
                                        " bytes; a token is " + std::to_string(kTokenLength)};
    }
    token = TrimBlanks(token);
    if (token.empty()) return {"ERR_TOKEN_EMPTY", "is empty"};
    if (token.size() != kTokenLength) {
        return {"ERR_TOKEN_LENGTH", "is " + std::to_string(token.size()) +
                                        (token.size() == 1 ? " byte" : " bytes") + "; a token is " +
                                        std::to_string(kTokenLength)};
    }

    // Four characters make three bytes; 64 characters without '=' are 48
    // bytes. A character outside the alphabet has the top bit of its value
    // set, and the union of all values tells whether there was one; only
    // then are the characters looked at one by one, for the first.
    std::array<unsigned char, kBodySize> body{};
    const auto* text = reinterpret_cast<const unsigned char*>(token.data());
    std::uint32_t bad = 0;
    if (ssse3_) {
        bad = aes_ni::Base64Decode64(text, body.data()) ? 0 : kOutside;
    } else {
        for (std::size_t i = 0, o = 0; i < kTokenLength; i += 4, o += 3) {
            const std::uint32_t a = kBase64.value[text[i]];
            const std::uint32_t b = kBase64.value[text[i + 1]];
            const std::uint32_t c = kBase64.value[text[i + 2]];
            const std::uint32_t d = kBase64.value[text[i + 3]];
            bad |= a | b | c | d;
            const std::uint32_t bits = a << 18 | b << 12 | c << 6 | d;
            body[o] = static_cast<unsigned char>(bits >> 16);
            body[o + 1] = static_cast<unsigned char>(bits >> 8);
            body[o + 2] = static_cast<unsigned char>(bits);
        }
    }
    if ((bad & kOutside) != 0) {
        for (std::size_t i = 0; i < kTokenLength; ++i) {
            const unsigned char c = text[i];
            if (kBase64.value[c] != kOutside) continue;
            if (c == '=') {
                return {"ERR_TOKEN_PADDING",
                        "holds '=' at byte " + std::to_string(i + 1) + "; tokens are never padded"};
            }
            return {"ERR_TOKEN_ALPHABET", "holds " + Character(c) + " at byte " +
                                              std::to_string(i + 1) +
                                              ", outside the standard Base64 alphabet"};
        }
    }

    std::string problem = ReadNonce(body.data() + kNonceOffset, content.nonce);
    if (!problem.empty()) return {"ERR_TOKEN_NONCE", problem};

    for (std::size_t k = 0; k < keys_.size(); ++k) {
        DecryptSerial(keys_[k], body.data(), content.nonce, content.serial);
        content.text = TextLength(content.serial);
        if (check_.Passes(content.serial, content.text)) {
            content.key = k;
            return {};
        }
    }
    content.serial.fill(0);
    return {"ERR_TOKEN_KEY", "no key gives a serial of the expected form"};
}

std::string KeyCheckValue(const unsigned char* key) {
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(NewContext(key, true),
                                                                              &EVP_CIPHER_CTX_free);
    const std::array<unsigned char, kBlockSize> zero{};
    std::array<unsigned char, kBlockSize> block{};
    Run(ctx.get(), zero.data(), zero.size(), block.data());
    std::string id;
    for (std::size_t i = 0; i < 3; ++i) {
        AppendHex(id, block[i], kUpperHex);
    }
    OPENSSL_cleanse(block.data(), block.size());
    return id;
}

}  // namespace pzorvix::tool
