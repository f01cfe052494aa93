#include "token/base64.hpp"

namespace pzorvix {
namespace {

constexpr char kAlphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline char Sextet(unsigned v) {
    return kAlphabet[v & 0x3f];
}

}  // namespace

std::int32_t Base64Encode(const std::uint8_t* data, char* out, std::int32_t n) {
    std::int32_t i = 0;
    std::int32_t o = 0;
    for (; n - i >= 3; i += 3) {
        const unsigned b0 = data[i];
        const unsigned b1 = data[i + 1];
        const unsigned b2 = data[i + 2];
        out[o++] = Sextet(b0 >> 2);
        out[o++] = Sextet((b0 << 4) | (b1 >> 4));
        out[o++] = Sextet((b1 << 2) | (b2 >> 6));
        out[o++] = Sextet(b2);
    }
    if (n - i == 1) {
        const unsigned b0 = data[i];
        out[o++] = Sextet(b0 >> 2);
        out[o++] = Sextet(b0 << 4);
        out[o++] = '=';
        out[o++] = '=';
    } else if (n - i == 2) {
        const unsigned b0 = data[i];
        const unsigned b1 = data[i + 1];
        out[o++] = Sextet(b0 >> 2);
        out[o++] = Sextet((b0 << 4) | (b1 >> 4));
        out[o++] = Sextet(b1 << 2);
        out[o++] = '=';
    }
    out[o] = '\0';
    return o;
}

}  // namespace pzorvix
