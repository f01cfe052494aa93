// The shipped module as the tests and benchmarks reach it: loaded by path
// with dlopen, its export looked up by name, as a host does.
#ifndef PZORVIX_TESTS_MODULE_HPP
#define PZORVIX_TESTS_MODULE_HPP

#include <dlfcn.h>

#include <cstdint>
#include <cstring>

#include "pzorvix.h"

namespace testing_support {

using EncryptFn = std::int32_t(PZ_ORVIX_CALL*)(const std::uint8_t*, char*);

// The export of the module behind `handle`, or null if it has none.
inline EncryptFn FindExport(void* handle) {
    void* sym = dlsym(handle, "PZ_Orvix_EncryptoSN");
    EncryptFn encrypt = nullptr;
    if (sym != nullptr) {
        std::memcpy(&encrypt, &sym, sizeof encrypt);
    }
    return encrypt;
}

}  // namespace testing_support

#endif
