#include "testing.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

namespace testing_support {

Bytes FromHex(const std::string& hex) {
    Bytes out;
    EXPECT_TRUE(ParseHex(hex, out)) << "not hex digits in pairs: " << hex;
    return out;
}

Bytes ReadKeyFile(const std::string& path) {
    std::array<std::uint8_t, 16> key{};
    std::string problem;
    EXPECT_TRUE(LoadKeyFile(path, key, problem)) << problem;
    return Bytes(key.begin(), key.end());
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

namespace {

Bytes Block(const Bytes& key, const Bytes& block, bool encrypt) {
    Bytes out(16);
    if (block.size() != 16) {
        ADD_FAILURE() << "an AES block is 16 bytes, not " << block.size();
        return out;
    }
    const bool ok = encrypt ? OracleEncryptBlock(key.data(), key.size(), block.data(), out.data())
                            : OracleDecryptBlock(key.data(), key.size(), block.data(), out.data());
    EXPECT_TRUE(ok) << "the oracle refused AES with a " << key.size() << "-byte key";
    return out;
}

}  // namespace

Bytes OracleEncryptBlock(const Bytes& key, const Bytes& block) {
    return Block(key, block, true);
}

Bytes OracleDecryptBlock(const Bytes& key, const Bytes& block) {
    return Block(key, block, false);
}

std::string OracleBase64(const Bytes& data) {
    std::string text;
    EXPECT_TRUE(OracleBase64(data.data(), data.size(), text)) << "the oracle refused to encode";
    return text;
}

Bytes OracleUnbase64(const std::string& text) {
    Bytes out;
    EXPECT_TRUE(OracleUnbase64(text, out)) << "not Base64: " << text;
    return out;
}

ReadToken ReadTokenWithOracle(const Bytes& masterKey, const std::string& token) {
    ReadToken r;
    const Bytes body = OracleUnbase64(token);
    EXPECT_EQ(body.size(), 48u);
    if (body.size() != 48) return r;
    r.nonce.assign(body.begin() + 32, body.end());
    const Bytes derived = OracleEncryptBlock(masterKey, r.nonce);
    const Bytes c1(body.begin(), body.begin() + 16);
    const Bytes c2(body.begin() + 16, body.begin() + 32);
    r.serial = OracleDecryptBlock(derived, c1);
    const Bytes s2 = OracleDecryptBlock(derived, c2);
    r.serial.insert(r.serial.end(), s2.begin(), s2.end());
    return r;
}

}  // namespace testing_support
