#include "support.hpp"

#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>

#include "token/token.hpp"

namespace testing_support {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

bool ParseHex(std::string_view text, Bytes& out) {
    out.clear();
    int high = -1;
    for (char c : text) {
        if (IsSpace(c)) continue;
        const int v = HexValue(c);
        if (v < 0) return false;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return high < 0;
}

std::string ToHex(const std::uint8_t* data, std::size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

bool LoadKeyFile(const std::string& path, std::array<std::uint8_t, 16>& key, std::string& problem) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        problem = "cannot read key file " + path;
        return false;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && IsSpace(text[first]))
        ++first;
    while (last > first && IsSpace(text[last - 1]))
        --last;
    const std::string_view digits(text.data() + first, last - first);
    Bytes bytes;
    if (digits.size() != 2 * key.size() || !ParseHex(digits, bytes) || bytes.size() != key.size()) {
        problem = "key file " + path + " does not hold exactly 32 hexadecimal digits";
        return false;
    }
    std::memcpy(key.data(), bytes.data(), key.size());
    return true;
}

std::optional<std::int64_t> SecondWithNonce(const std::uint8_t* nonce, std::int64_t before,
                                            std::int64_t after) {
    for (std::int64_t t = before; t <= after; ++t) {
        pzorvix::Block block;
        pzorvix::MakeNonce(block, t);
        if (std::memcmp(block.data(), nonce, block.size()) == 0) return t;
    }
    return std::nullopt;
}

}  // namespace testing_support
