#include "testing.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

// Windows builds have no libcrypto: the system's CNG and CryptoAPI stand in
// as the oracle there (tests/windows/oracle_windows.cpp). Builds for a CPU
// that Debian has no libcrypto for use support/no_oracle.cpp.
#if !defined(_WIN32) && !defined(PZORVIX_TESTING_NO_ORACLE)
#include <openssl/evp.h>
#define PZORVIX_TESTING_LIBCRYPTO 1
#endif

namespace testing_support {

Bytes FromHex(const std::string& hex) {
    std::string digits;
    for (char c : hex) {
        if (std::isspace(static_cast<unsigned char>(c)) == 0) digits += c;
    }
    EXPECT_EQ(digits.size() % 2, 0u) << "odd hex string";
    Bytes out;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string ToHex(const std::uint8_t* data, std::size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

Bytes ReadKeyFile(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << "cannot read key file " << path;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Bytes key = FromHex(text);
    EXPECT_EQ(key.size(), 16u) << "key file " << path << " is not 16 bytes";
    return key;
}

std::uint64_t TestSeed() {
    const char* env = std::getenv("PZORVIX_TEST_SEED");
    return env != nullptr ? std::strtoull(env, nullptr, 0) : 0x5eed2026u;
}

Bytes RandomBytes(std::mt19937_64& rng, std::size_t size) {
    Bytes out(size);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(rng());
    return out;
}

#if defined(PZORVIX_TESTING_LIBCRYPTO)

namespace {

const EVP_CIPHER* EcbFor(std::size_t keySize) {
    switch (keySize) {
        case 16:
            return EVP_aes_128_ecb();
        case 24:
            return EVP_aes_192_ecb();
        case 32:
            return EVP_aes_256_ecb();
        default:
            ADD_FAILURE() << "no AES for a " << keySize << "-byte key";
            return nullptr;
    }
}

Bytes OpensslBlock(const Bytes& key, const Bytes& block, int encrypt) {
    Bytes out(16);
    const EVP_CIPHER* cipher = EcbFor(key.size());
    if (cipher == nullptr || block.size() != 16) return out;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    int len = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, encrypt), 1);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &len, block.data(), 16), 1);
    EXPECT_EQ(len, 16);
    return out;
}

}  // namespace

Bytes OpensslEncryptBlock(const Bytes& key, const Bytes& block) {
    return OpensslBlock(key, block, 1);
}

Bytes OpensslDecryptBlock(const Bytes& key, const Bytes& block) {
    return OpensslBlock(key, block, 0);
}

std::string OpensslBase64(const Bytes& data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data.data(),
                                  static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

Bytes OpensslUnbase64(const std::string& text) {
    EXPECT_EQ(text.size() % 4, 0u);
    Bytes out(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    EXPECT_GE(n, 0) << "not Base64: " << text;
    std::size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=')
        ++pad;
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n) - pad);
    return out;
}

#endif  // PZORVIX_TESTING_LIBCRYPTO

ReadToken ReadTokenWithOpenssl(const Bytes& masterKey, const std::string& token) {
    ReadToken r;
    const Bytes body = OpensslUnbase64(token);
    EXPECT_EQ(body.size(), 48u);
    if (body.size() != 48) return r;
    r.nonce.assign(body.begin() + 32, body.end());
    const Bytes derived = OpensslEncryptBlock(masterKey, r.nonce);
    const Bytes c1(body.begin(), body.begin() + 16);
    const Bytes c2(body.begin() + 16, body.begin() + 32);
    r.serial = OpensslDecryptBlock(derived, c1);
    const Bytes s2 = OpensslDecryptBlock(derived, c2);
    r.serial.insert(r.serial.end(), s2.begin(), s2.end());
    return r;
}

}  // namespace testing_support
