/*
 * memcpy and memset for PzOrvix.dll, which links no C library. Optimised
 * builds expand every copy and fill of the library inline; an unoptimised
 * build calls these. They live in a static library of their own, so the
 * linker takes them only when something calls them, and they are not
 * exported (the module's exports are those of its .def file).
 */
#include <stddef.h>

void* memcpy(void* dest, const void* src, size_t count) {
    unsigned char* d = (unsigned char*)dest;
    const unsigned char* s = (const unsigned char*)src;
    while (count-- > 0) {
        *d++ = *s++;
    }
    return dest;
}

void* memset(void* dest, int value, size_t count) {
    unsigned char* d = (unsigned char*)dest;
    while (count-- > 0) {
        *d++ = (unsigned char)value;
    }
    return dest;
}
