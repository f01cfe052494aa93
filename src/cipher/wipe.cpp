#include "cipher/wipe.hpp"

// Which function is used is found when the build is configured.
#if defined(PZORVIX_HAVE_SECUREZEROMEMORY)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#elif defined(PZORVIX_HAVE_MEMSET_S)
#define __STDC_WANT_LIB_EXT1__ 1
#include <string.h>
#elif defined(PZORVIX_HAVE_EXPLICIT_BZERO) || defined(PZORVIX_HAVE_EXPLICIT_MEMSET)
#include <string.h>
#endif

namespace pzorvix {

void SecureWipe(void* data, std::size_t size) {
    if (data == nullptr || size == 0) {
        return;
    }
#if defined(PZORVIX_HAVE_SECUREZEROMEMORY)
    SecureZeroMemory(data, size);
#elif defined(PZORVIX_HAVE_EXPLICIT_BZERO)
    explicit_bzero(data, size);
#elif defined(PZORVIX_HAVE_EXPLICIT_MEMSET)
    explicit_memset(data, 0, size);
#elif defined(PZORVIX_HAVE_MEMSET_S)
    memset_s(data, size, 0, size);
#else
    // Each store goes through a volatile lvalue, so none may be elided.
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        p[i] = 0;
    }
#endif
}

}  // namespace pzorvix
