// The oracle on Windows, where there is no libcrypto: AES from CNG
// (bcrypt.dll) and Base64 from CryptoAPI (crypt32.dll). A refusal is
// reported on standard error with the system's status code.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// wincrypt.h and bcrypt.h need the declarations of windows.h first.
#include <bcrypt.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "oracle.hpp"

namespace testing_support {
namespace {

// Turns a status into a bool so that the CNG calls can be chained with &&; `what` names the step
// that failed in the message.
bool Succeeded(NTSTATUS status, const char* what) {
    if (BCRYPT_SUCCESS(status)) return true;
    std::fprintf(stderr, "oracle: %s failed, status 0x%08lx\n", what,
                 static_cast<unsigned long>(status));
    return false;
}

// One AES block in ECB mode through CNG.
bool CngBlock(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* in,
              std::uint8_t* out, bool encrypt) {
    // This test has to come before the copy into keyCopy, which holds 32 bytes at most. A bad size
    // is refused without a message, as no system call has failed.
    if (keySize != 16 && keySize != 24 && keySize != 32) return false;
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (!Succeeded(BCryptOpenAlgorithmProvider(&alg, BCRYPT_AES_ALGORITHM, nullptr, 0),
                   "BCryptOpenAlgorithmProvider")) {
        return false;
    }
    BCRYPT_KEY_HANDLE handle = nullptr;
    // An array rather than a pointer, so that it can be passed as writable and `sizeof mode` gives
    // the size in bytes with the closing zero.
    wchar_t mode[] = BCRYPT_CHAIN_MODE_ECB;
    // CNG takes the key and the input through non-const pointers.
    UCHAR keyCopy[32];
    UCHAR block[16];
    std::memcpy(keyCopy, key, keySize);
    std::memcpy(block, in, 16);
    ULONG written = 0;
    // The mode is set on the provider before the key is made, because a key takes over its
    // provider's chaining mode when it is created. A failure leaves `ok` false instead of
    // returning, so that the clean-up at the end still runs.
    bool ok = Succeeded(BCryptSetProperty(alg, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(mode),
                                          sizeof mode, 0),
                        "ECB mode") &&
              Succeeded(BCryptGenerateSymmetricKey(alg, &handle, nullptr, 0, keyCopy,
                                                   static_cast<ULONG>(keySize), 0),
                        "BCryptGenerateSymmetricKey");
    if (ok) {
        // With no IV and no padding flag, 16 bytes in must give exactly 16 bytes out, which the
        // check of `written` confirms.
        ok = encrypt
                 ? Succeeded(
                       BCryptEncrypt(handle, block, 16, nullptr, nullptr, 0, out, 16, &written, 0),
                       "BCryptEncrypt")
                 : Succeeded(
                       BCryptDecrypt(handle, block, 16, nullptr, nullptr, 0, out, 16, &written, 0),
                       "BCryptDecrypt");
        ok = ok && written == 16;
    }
    // The handle is still null when a step before the key's creation failed. The key goes before
    // the provider it was made from.
    if (handle != nullptr) BCryptDestroyKey(handle);
    BCryptCloseAlgorithmProvider(alg, 0);
    return ok;
}

bool IsBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

}  // namespace

bool OracleEncryptBlock(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* in,
                        std::uint8_t* out) {
    return CngBlock(key, keySize, in, out, true);
}

bool OracleDecryptBlock(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* in,
                        std::uint8_t* out) {
    return CngBlock(key, keySize, in, out, false);
}

bool OracleBase64(const std::uint8_t* data, std::size_t size, std::string& text) {
    text.clear();
    // Empty input is answered here with empty text, without asking CryptoAPI.
    if (size == 0) return true;
    constexpr DWORD kFlags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    const DWORD n = static_cast<DWORD>(size);
    DWORD length = 0;
    // With a null buffer the call only reports the room needed, closing zero included: 3 bytes of
    // data give 5 here and 4 after the second call. Without CRYPT_STRING_NOCRLF the text would
    // hold line breaks.
    if (!CryptBinaryToStringA(data, n, kFlags, nullptr, &length)) {
        std::fprintf(stderr, "oracle: CryptBinaryToStringA failed, error %lu\n", GetLastError());
        return false;
    }
    text.assign(length, '\0');
    if (!CryptBinaryToStringA(data, n, kFlags, &text[0], &length)) {
        std::fprintf(stderr, "oracle: CryptBinaryToStringA failed, error %lu\n", GetLastError());
        return false;
    }
    text.resize(length);  // the second call reports the length without the zero byte
    return true;
}

bool OracleUnbase64(std::string_view text, Bytes& out) {
    out.clear();
    if (text.size() % 4 != 0) return false;
    // CryptoAPI skips white space when it decodes, so text such as "QUJD" followed by four line
    // feeds would pass the length test and decode. Checking each character first keeps the decode
    // strict; where a '=' may stand is left to CryptoAPI.
    for (char c : text) {
        if (!IsBase64Char(c)) return false;
    }
    if (text.empty()) return true;
    Bytes bytes(text.size() / 4 * 3);
    // `size` goes in as the room in the buffer and comes back as the number of bytes decoded,
    // without those of the padding: "QQ==" goes in with 3 and comes back with 1.
    DWORD size = static_cast<DWORD>(bytes.size());
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                              bytes.data(), &size, nullptr, nullptr)) {
        std::fprintf(stderr, "oracle: CryptStringToBinaryA failed, error %lu\n", GetLastError());
        return false;
    }
    bytes.resize(size);
    out = std::move(bytes);
    return true;
}

}  // namespace testing_support
