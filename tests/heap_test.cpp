// The library allocates nothing. This program replaces the C allocator's
// entry points and the global operator new and delete with counting ones,
// and counts what a thousand calls of the export and of the encoder do.
// It is built without sanitizers, whose runtimes own these symbols.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "module.hpp"
#include "pzorvix.h"
#include "testing.hpp"
#include "token/token.hpp"

// glibc's allocator under its own names, which the replacements forward to.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);
}

namespace {

std::atomic<long> gCalls{0};

void Counted() {
    gCalls.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) noexcept {
    Counted();
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
    Counted();
    return __libc_calloc(count, size);
}

void* realloc(void* p, std::size_t size) noexcept {
    Counted();
    return __libc_realloc(p, size);
}

void free(void* p) noexcept {
    Counted();
    __libc_free(p);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    Counted();
    return __libc_memalign(alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    Counted();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    Counted();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"

void* operator new(std::size_t size) {
    Counted();
    if (void* p = __libc_malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size) {
    Counted();
    if (void* p = __libc_malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    Counted();
    __libc_free(p);
}

void operator delete[](void* p) noexcept {
    Counted();
    __libc_free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    Counted();
    __libc_free(p);
}

void operator delete[](void* p, std::size_t) noexcept {
    Counted();
    __libc_free(p);
}

namespace {

using testing_support::EncryptFn;
using testing_support::FindExport;

// Calls of the allocator's entry points while `body` runs.
template <typename Body>
long CountedCalls(Body body) {
    const long before = gCalls.load();
    body();
    return gCalls.load() - before;
}

// Reached through volatile pointers, so that the compiler cannot pair up
// and drop the allocations of the controls.
void* (*volatile gMalloc)(std::size_t) = malloc;
void* (*volatile gCalloc)(std::size_t, std::size_t) = calloc;
void* (*volatile gRealloc)(void*, std::size_t) = realloc;
void (*volatile gFree)(void*) = free;

// The counter sees each kind of allocation and release made in the window.
TEST(NoHeap, TheCounterSeesEveryAllocatorEntry) {
    EXPECT_EQ(CountedCalls([] { gFree(gMalloc(24)); }), 2);
    EXPECT_EQ(CountedCalls([] { gFree(gRealloc(gCalloc(3, 8), 64)); }), 3);
    EXPECT_EQ(CountedCalls([] {
                  void* p = nullptr;
                  ASSERT_EQ(posix_memalign(&p, 64, 64), 0);
                  gFree(p);
              }),
              2);
    EXPECT_EQ(CountedCalls([] {
                  auto* volatile p = new std::uint64_t(1);
                  delete p;
              }),
              2);
    EXPECT_EQ(CountedCalls([] {
                  auto* volatile p = new std::uint8_t[48];
                  delete[] p;
              }),
              2);
}

TEST(NoHeap, TheExportAllocatesNothing) {
    void* handle = dlopen(PZORVIX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    const EncryptFn encrypt = FindExport(handle);
    ASSERT_NE(encrypt, nullptr);

    std::uint8_t sn[PZ_ORVIX_SN_SIZE] = {'S', 'N', '-', 'H', 'E', 'A', 'P'};
    char out[PZ_ORVIX_TOKEN_SIZE];
    std::int32_t counts = 0;
    // The first call after loading is in the window too.
    const long calls = CountedCalls([&] {
        for (int i = 0; i < 1000; ++i) {
            sn[31] = static_cast<std::uint8_t>(i);
            counts += encrypt(sn, out);
        }
    });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(counts, 1000 * PZ_ORVIX_TOKEN_LENGTH);
    dlclose(handle);
}

TEST(NoHeap, TheEncoderAllocatesNothing) {
    const pzorvix::Block key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::uint8_t sn[pzorvix::kSerialSize] = {'S', 'N'};
    char out[PZ_ORVIX_TOKEN_SIZE];
    std::int32_t counts = 0;
    const long calls = CountedCalls([&] {
        for (int i = 0; i < 1000; ++i) {
            sn[2] = static_cast<std::uint8_t>(i);
            counts += pzorvix::EncodeToken(key, sn, out, 1700000000 + i);
        }
    });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(counts, 1000 * pzorvix::kTokenLength);
}

}  // namespace
