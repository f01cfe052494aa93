#include "aes_ni.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#include <wmmintrin.h>
#define PZORVIX_TOOL_AES_NI 1
#endif

namespace pzorvix::tool::aes_ni {

#if PZORVIX_TOOL_AES_NI
namespace {

#define PZORVIX_AES_TARGET __attribute__((target("aes,sse2")))

PZORVIX_AES_TARGET inline __m128i Next(__m128i key, __m128i assist) {
    assist = _mm_shuffle_epi32(assist, 0xff);
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, assist);
}

// The eleven round keys of `key`, in registers.
PZORVIX_AES_TARGET inline void ExpandKeys(__m128i key, __m128i (&k)[11]) {
    k[0] = key;
    k[1] = Next(k[0], _mm_aeskeygenassist_si128(k[0], 0x01));
    k[2] = Next(k[1], _mm_aeskeygenassist_si128(k[1], 0x02));
    k[3] = Next(k[2], _mm_aeskeygenassist_si128(k[2], 0x04));
    k[4] = Next(k[3], _mm_aeskeygenassist_si128(k[3], 0x08));
    k[5] = Next(k[4], _mm_aeskeygenassist_si128(k[4], 0x10));
    k[6] = Next(k[5], _mm_aeskeygenassist_si128(k[5], 0x20));
    k[7] = Next(k[6], _mm_aeskeygenassist_si128(k[6], 0x40));
    k[8] = Next(k[7], _mm_aeskeygenassist_si128(k[7], 0x80));
    k[9] = Next(k[8], _mm_aeskeygenassist_si128(k[8], 0x1b));
    k[10] = Next(k[9], _mm_aeskeygenassist_si128(k[9], 0x36));
}

PZORVIX_AES_TARGET inline __m128i EncryptBlock(const Schedule& s, __m128i block) {
    const auto* k = reinterpret_cast<const __m128i*>(s.keys.data());
    block = _mm_xor_si128(block, _mm_load_si128(k));
    for (int i = 1; i < 10; ++i) {
        block = _mm_aesenc_si128(block, _mm_load_si128(k + i));
    }
    return _mm_aesenclast_si128(block, _mm_load_si128(k + 10));
}

}  // namespace

bool Available() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
}

PZORVIX_AES_TARGET void Expand(const unsigned char* key, Schedule& schedule) {
    __m128i k[11];
    ExpandKeys(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key)), k);
    auto* out = reinterpret_cast<__m128i*>(schedule.keys.data());
    for (int i = 0; i < 11; ++i) {
        _mm_store_si128(out + i, k[i]);
    }
}

PZORVIX_AES_TARGET void Encrypt(const Schedule& schedule, const unsigned char* in,
                                unsigned char* out) {
    const __m128i block =
        EncryptBlock(schedule, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
}

PZORVIX_AES_TARGET void DeriveAndDecrypt(const Schedule& master, const unsigned char* nonceBlock,
                                         const unsigned char* in, unsigned char* out) {
    const __m128i derived =
        EncryptBlock(master, _mm_loadu_si128(reinterpret_cast<const __m128i*>(nonceBlock)));
    __m128i k[11];
    ExpandKeys(derived, k);
    // The equivalent inverse cipher: the round keys in reverse order, the
    // inner ones through InvMixColumns. Both blocks go through the rounds
    // side by side.
    __m128i a = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), k[10]);
    __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16)), k[10]);
    for (int i = 9; i > 0; --i) {
        const __m128i round = _mm_aesimc_si128(k[i]);
        a = _mm_aesdec_si128(a, round);
        b = _mm_aesdec_si128(b, round);
    }
    a = _mm_aesdeclast_si128(a, k[0]);
    b = _mm_aesdeclast_si128(b, k[0]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), b);
}

PZORVIX_AES_TARGET void DeriveDecryption(const Schedule& master, const unsigned char* nonceBlock,
                                         Schedule& out) {
    const __m128i derived =
        EncryptBlock(master, _mm_loadu_si128(reinterpret_cast<const __m128i*>(nonceBlock)));
    __m128i k[11];
    ExpandKeys(derived, k);
    auto* d = reinterpret_cast<__m128i*>(out.keys.data());
    _mm_store_si128(d, k[10]);
    for (int i = 1; i < 10; ++i) {
        _mm_store_si128(d + i, _mm_aesimc_si128(k[10 - i]));
    }
    _mm_store_si128(d + 10, k[0]);
}

PZORVIX_AES_TARGET void Decrypt(const Schedule& decryption, const unsigned char* in,
                                unsigned char* out) {
    const auto* d = reinterpret_cast<const __m128i*>(decryption.keys.data());
    __m128i round = _mm_load_si128(d);
    __m128i a = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), round);
    __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16)), round);
    for (int i = 1; i < 10; ++i) {
        round = _mm_load_si128(d + i);
        a = _mm_aesdec_si128(a, round);
        b = _mm_aesdec_si128(b, round);
    }
    round = _mm_load_si128(d + 10);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_aesdeclast_si128(a, round));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_aesdeclast_si128(b, round));
}

bool HaveSsse3() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
}

// Sixteen characters at a time: the values of the alphabet's ranges come
// from their high and low nibbles through small tables, a character of no
// range is caught by the same nibbles, and the 6-bit values are packed to
// twelve bytes by multiplies and a shuffle.
__attribute__((target("ssse3"))) bool Base64Decode64(const unsigned char* in, unsigned char* out) {
    const __m128i lutLo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                        0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a);
    const __m128i lutHi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                        0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m128i lutRoll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i nibble = _mm_set1_epi8(0x0f);
    const __m128i slash = _mm_set1_epi8('/');
    const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    __m128i bad = _mm_setzero_si128();
    alignas(16) unsigned char packed[4][16];
    for (std::size_t i = 0; i < 4; ++i) {
        const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
        const __m128i hi = _mm_and_si128(_mm_srli_epi32(text, 4), nibble);
        const __m128i lo = _mm_and_si128(text, nibble);
        bad = _mm_or_si128(bad,
                           _mm_and_si128(_mm_shuffle_epi8(lutLo, lo), _mm_shuffle_epi8(lutHi, hi)));
        const __m128i roll =
            _mm_shuffle_epi8(lutRoll, _mm_add_epi8(_mm_cmpeq_epi8(text, slash), hi));
        const __m128i values = _mm_add_epi8(text, roll);
        const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
        const __m128i words = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        _mm_store_si128(reinterpret_cast<__m128i*>(packed[i]), _mm_shuffle_epi8(words, pack));
    }
    // A byte with its top bit set has a high nibble of 8 or more, which the
    // table marks too.
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) != 0xffff) return false;
    for (std::size_t i = 0; i < 4; ++i) {
        __builtin_memcpy(out + 12 * i, packed[i], 12);
    }
    return true;
}

#else

bool HaveSsse3() {
    return false;
}
bool Base64Decode64(const unsigned char*, unsigned char*) {
    return false;
}

bool Available() {
    return false;
}
void Expand(const unsigned char*, Schedule&) {}
void Encrypt(const Schedule&, const unsigned char*, unsigned char*) {}
void DeriveAndDecrypt(const Schedule&, const unsigned char*, const unsigned char*, unsigned char*) {
}
void DeriveDecryption(const Schedule&, const unsigned char*, Schedule&) {}
void Decrypt(const Schedule&, const unsigned char*, unsigned char*) {}

#endif

}  // namespace pzorvix::tool::aes_ni
