// Makes a number of tokens with one subject, the module's export or one of
// the OpenSSL and BearSSL peers, for bench/instructions.sh to count
// instructions under callgrind. Only the calls inside CountedCalls are
// meant to be counted:
//   pzorvix_calls SUBJECT CALLS
//   SUBJECT: export, evp-fresh, evp-careful, aes-encrypt, bearssl-ct, bearssl-ct64
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "module.hpp"
#include "peers.hpp"
#include "token/token.hpp"

namespace {

using ExportFn = testing_support::EncryptFn;

const std::uint8_t kSerial[32] = {'S', 'N', '-', '2', '0', '2', '6', '-', '0', '0', '0', '1'};

// Any key does for counting; the peers' work does not depend on its value.
const pzorvix::Block kKey = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                             0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

struct Subject {
    ExportFn exported = nullptr;
    bench::EvpCareful* careful = nullptr;
#if defined(PZORVIX_BENCH_BEARSSL)
    const bench::BearSslCt* ct = nullptr;
    const bench::BearSslCt64* ct64 = nullptr;
#endif
    std::string name;

    std::int32_t Call(char* out) const {
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        if (exported != nullptr) return exported(kSerial, out);
        if (careful != nullptr) return careful->Token(kKey, kSerial, out, now);
#if defined(PZORVIX_BENCH_BEARSSL)
        if (ct != nullptr) return ct->Token(kSerial, out, now);
        if (ct64 != nullptr) return ct64->Token(kSerial, out, now);
#endif
        if (name == "evp-fresh") return bench::TokenEvpFresh(kKey, kSerial, out, now);
        return bench::TokenAesEncrypt(kKey, kSerial, out, now);
    }
};

// Kept out of line so that callgrind can be told to count this frame only.
__attribute__((noinline)) std::int32_t CountedCalls(const Subject& subject, long calls) {
    char out[65];
    std::int32_t sum = 0;
    for (long i = 0; i < calls; ++i) {
        sum += subject.Call(out);
    }
    return sum;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        (void)std::fprintf(
            stderr,
            "usage: %s export|evp-fresh|evp-careful|aes-encrypt|bearssl-ct|bearssl-ct64 "
            "CALLS\n",
            argv[0]);
        return 2;
    }
    Subject subject;
    subject.name = argv[1];
    const long calls = std::strtol(argv[2], nullptr, 10);
    bench::EvpCareful careful;
#if defined(PZORVIX_BENCH_BEARSSL)
    const bench::BearSslCt ct(kKey);
    const bench::BearSslCt64 ct64(kKey);
#endif
    if (subject.name == "export") {
        void* handle = dlopen(PZORVIX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        subject.exported = handle != nullptr ? testing_support::FindExport(handle) : nullptr;
        if (subject.exported == nullptr) {
            (void)std::fprintf(stderr, "cannot load %s\n", PZORVIX_MODULE_PATH);
            return 1;
        }
    } else if (subject.name == "evp-careful") {
        subject.careful = &careful;
#if defined(PZORVIX_BENCH_BEARSSL)
    } else if (subject.name == "bearssl-ct") {
        subject.ct = &ct;
    } else if (subject.name == "bearssl-ct64") {
        subject.ct64 = &ct64;
#endif
    } else if (subject.name != "evp-fresh" && subject.name != "aes-encrypt") {
        (void)std::fprintf(stderr, "unknown subject %s\n", argv[1]);
        return 2;
    }
    // One call first, so that one-time work (lazy binding, the CPU check,
    // OpenSSL's initialisation) is not counted.
    char out[65];
    subject.Call(out);
    return CountedCalls(subject, calls) == 64 * calls ? 0 : 1;
}
