// The tests' independent oracle on Windows, where there is no libcrypto:
// AES from CNG (bcrypt.dll) and Base64 from CryptoAPI (crypt32.dll).
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// wincrypt.h and bcrypt.h need the declarations of windows.h first.
#include <bcrypt.h>
#include <wincrypt.h>

#include "testing.hpp"

namespace testing_support {
namespace {

// One AES block in ECB mode through CNG.
Bytes CngBlock(const Bytes& key, const Bytes& block, bool encrypt) {
    // Starts as 16 zero bytes and is what the early returns hand back. ADD_FAILURE and EXPECT_*
    // record a failure without leaving the function, so the caller still gets a block of the right
    // size.
    Bytes out(16);
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
        ADD_FAILURE() << "no AES for a " << key.size() << "-byte key";
        return out;
    }
    if (block.size() != 16) {
        ADD_FAILURE() << "an AES block is 16 bytes, not " << block.size();
        return out;
    }
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_KEY_HANDLE handle = nullptr;
    NTSTATUS status = BCryptOpenAlgorithmProvider(&alg, BCRYPT_AES_ALGORITHM, nullptr, 0);
    EXPECT_TRUE(BCRYPT_SUCCESS(status)) << "BCryptOpenAlgorithmProvider " << status;
    if (!BCRYPT_SUCCESS(status)) return out;

    // The mode is a wide string, and sizeof counts its bytes with the terminating zero, as CNG
    // expects. It is set on the provider before the key is generated, because a key takes its
    // chaining mode from the provider. The array is writable since the call takes a non-const
    // pointer.
    wchar_t mode[] = BCRYPT_CHAIN_MODE_ECB;
    status = BCryptSetProperty(alg, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(mode),
                               sizeof mode, 0);
    EXPECT_TRUE(BCRYPT_SUCCESS(status)) << "ECB mode " << status;
    // CNG takes the key through a non-const pointer, so it gets a copy; the input block is copied
    // below for the same reason.
    Bytes keyCopy = key;
    if (BCRYPT_SUCCESS(status)) {
        status = BCryptGenerateSymmetricKey(alg, &handle, nullptr, 0, keyCopy.data(),
                                            static_cast<ULONG>(keyCopy.size()), 0);
        EXPECT_TRUE(BCRYPT_SUCCESS(status)) << "BCryptGenerateSymmetricKey " << status;
    }
    if (BCRYPT_SUCCESS(status)) {
        Bytes in = block;
        ULONG written = 0;
        // ECB has no IV, hence the null pointer and 0. The last argument, 0, asks for no padding,
        // so 16 bytes in give 16 bytes out; with block padding a full block would encrypt to 32.
        status = encrypt ? BCryptEncrypt(handle, in.data(), 16, nullptr, nullptr, 0, out.data(), 16,
                                         &written, 0)
                         : BCryptDecrypt(handle, in.data(), 16, nullptr, nullptr, 0, out.data(), 16,
                                         &written, 0);
        EXPECT_TRUE(BCRYPT_SUCCESS(status))
            << (encrypt ? "BCryptEncrypt " : "BCryptDecrypt ") << status;
        EXPECT_EQ(written, 16u);
    }
    // The handle is still null if setting the mode failed. The key goes before the provider it was
    // made from.
    if (handle != nullptr) BCryptDestroyKey(handle);
    BCryptCloseAlgorithmProvider(alg, 0);
    return out;
}

}  // namespace

Bytes OpensslEncryptBlock(const Bytes& key, const Bytes& block) {
    return CngBlock(key, block, true);
}

Bytes OpensslDecryptBlock(const Bytes& key, const Bytes& block) {
    return CngBlock(key, block, false);
}

std::string OpensslBase64(const Bytes& data) {
    if (data.empty()) return std::string();
    // Without CRYPT_STRING_NOCRLF the text would be broken into lines ending in CR LF.
    constexpr DWORD kFlags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD size = 0;
    const DWORD n = static_cast<DWORD>(data.size());
    // With no buffer, the call only reports the size needed, counting the zero byte: 16 bytes of
    // data make 24 characters, so size is 25.
    if (!CryptBinaryToStringA(data.data(), n, kFlags, nullptr, &size)) {
        ADD_FAILURE() << "CryptBinaryToStringA: error " << GetLastError();
        return std::string();
    }
    std::string out(size, '\0');
    if (!CryptBinaryToStringA(data.data(), n, kFlags, &out[0], &size)) {
        ADD_FAILURE() << "CryptBinaryToStringA: error " << GetLastError();
        return std::string();
    }
    out.resize(size);  // the second call reports the length without the zero byte
    return out;
}

Bytes OpensslUnbase64(const std::string& text) {
    // Records a failure for a bad length but goes on.
    EXPECT_EQ(text.size() % 4, 0u);
    for (char c : text) {
        // Checked here because CryptStringToBinaryA tolerates white space such as line breaks,
        // which would otherwise pass as Base64.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
        if (!ok) {
            ADD_FAILURE() << "not Base64: " << text;
            return Bytes();
        }
    }
    if (text.empty()) return Bytes();
    // Four characters hold at most three bytes, so this is an upper bound: "QQ==" gets room for 3,
    // the call sets size to 1, and the resize below trims the result.
    Bytes out(text.size() / 4 * 3);
    DWORD size = static_cast<DWORD>(out.size());
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                              out.data(), &size, nullptr, nullptr)) {
        ADD_FAILURE() << "not Base64: " << text << " (error " << GetLastError() << ")";
        return Bytes();
    }
    out.resize(size);
    return out;
}

}  // namespace testing_support
