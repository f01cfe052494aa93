#include "cipher/wipe.hpp"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#elif defined(__GLIBC__) || defined(__OpenBSD__) || defined(__FreeBSD__) || defined(__NetBSD__)
#include <string.h>
#define PZORVIX_HAVE_EXPLICIT_BZERO 1
#endif

namespace pzorvix {

void SecureWipe(void* data, std::size_t size) {
    if (data == nullptr || size == 0) {
        return;
    }
#if defined(_WIN32)
    SecureZeroMemory(data, size);
#elif defined(PZORVIX_HAVE_EXPLICIT_BZERO)
    explicit_bzero(data, size);
#else
    // Each store goes through a volatile lvalue, so none may be elided.
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        p[i] = 0;
    }
#endif
}

}  // namespace pzorvix
