// The built module, loaded at run time the way a host loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "pzorvix.h"
#include "testing.hpp"
#include "token/token.hpp"

namespace {

using testing_support::Bytes;
using testing_support::ToHex;

using EncryptFn = std::int32_t (*)(const std::uint8_t*, char*);

class ModuleTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        handle = dlopen(PZORVIX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        void* sym = dlsym(handle, "PZ_Orvix_EncryptoSN");
        ASSERT_NE(sym, nullptr) << dlerror();
        std::memcpy(&encrypt, &sym, sizeof encrypt);
    }

    static void TearDownTestSuite() {
        if (handle != nullptr) dlclose(handle);
        handle = nullptr;
    }

    static void* handle;
    static EncryptFn encrypt;
};

void* ModuleTest::handle = nullptr;
EncryptFn ModuleTest::encrypt = nullptr;

bool IsBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// The nonce a call made between clock readings `before` and `after` may carry.
bool NonceFromClock(const Bytes& nonce, std::time_t before, std::time_t after) {
    for (std::time_t t = before; t <= after; ++t) {
        pzorvix::Block expected;
        pzorvix::MakeNonce(expected, static_cast<std::int64_t>(t));
        if (ToHex(nonce) == ToHex(expected.data(), 16)) return true;
    }
    return false;
}

TEST_F(ModuleTest, MakesATokenTheBuildsKeyReadsBack) {
    const Bytes key = testing_support::ReadKeyFile(PZORVIX_KEY_FILE);
    std::mt19937_64 rng(testing_support::TestSeed());
    for (int i = 0; i < 8; ++i) {
        const Bytes sn = testing_support::RandomBytes(rng, PZ_ORVIX_SN_SIZE);
        char out[PZ_ORVIX_TOKEN_SIZE + 1];
        std::memset(out, '#', sizeof out);
        const std::time_t before = std::time(nullptr);
        ASSERT_EQ(encrypt(sn.data(), out), PZ_ORVIX_TOKEN_LENGTH);
        const std::time_t after = std::time(nullptr);

        for (int j = 0; j < PZ_ORVIX_TOKEN_LENGTH; ++j) {
            ASSERT_TRUE(IsBase64Char(out[j])) << "character " << j << " is '" << out[j] << "'";
        }
        EXPECT_EQ(out[64], '\0');
        EXPECT_EQ(out[65], '#') << "wrote past the token";

        const auto read = testing_support::ReadTokenWithOpenssl(key, std::string(out, 64));
        EXPECT_EQ(ToHex(read.serial), ToHex(sn));
        EXPECT_TRUE(NonceFromClock(read.nonce, before, after))
            << "nonce block " << ToHex(read.nonce) << " is not the clock's";
    }
}

// The field ends at the last readable byte and the output at the last
// writable one, with a no-access page after each: a read or write past
// either faults.
TEST_F(ModuleTest, TouchesNothingBeyondItsBuffers) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto* base = static_cast<std::uint8_t*>(map);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    ASSERT_EQ(mprotect(base + 3 * page, page, PROT_NONE), 0);

    std::uint8_t* sn = base + page - PZ_ORVIX_SN_SIZE;
    char* out = reinterpret_cast<char*>(base + 3 * page - PZ_ORVIX_TOKEN_SIZE);
    for (int i = 0; i < PZ_ORVIX_SN_SIZE; ++i)
        sn[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(mprotect(base, page, PROT_READ), 0);

    EXPECT_EQ(encrypt(sn, out), PZ_ORVIX_TOKEN_LENGTH);
    EXPECT_EQ(std::strlen(out), 64u);
    munmap(map, 4 * page);
}

TEST_F(ModuleTest, NullBuffersReturnZeroInsteadOfCrashing) {
    const std::uint8_t sn[PZ_ORVIX_SN_SIZE] = {'A'};
    EXPECT_EQ(encrypt(sn, nullptr), 0);
    EXPECT_EQ(encrypt(nullptr, nullptr), 0);

    char out[PZ_ORVIX_TOKEN_SIZE];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(encrypt(nullptr, out), 0);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], '#') << "only out[0] may be written";
}

// A call leaves no key behind on its stack. The call runs on a thread
// whose stack is a buffer of ours, which is searched after the thread has
// ended for the master key and the key derived for the call.
TEST_F(ModuleTest, LeavesNoKeyMaterialOnItsStack) {
    // Sanitizer runtimes refuse thread stacks under about 1 MiB.
    constexpr std::size_t kStackSize = 2 * 1024 * 1024;
    void* stack =
        mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(stack, MAP_FAILED);

    struct Call {
        std::uint8_t sn[PZ_ORVIX_SN_SIZE] = {'S', 'N', '-', 'W', 'I', 'P', 'E'};
        char out[PZ_ORVIX_TOKEN_SIZE] = {};
        std::int32_t count = 0;
    } call;
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstack(&attr, stack, kStackSize), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                      auto* c = static_cast<Call*>(arg);
                      c->count = encrypt(c->sn, c->out);
                      return nullptr;
                  },
                  &call),
              0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(call.count, PZ_ORVIX_TOKEN_LENGTH);

    const Bytes master = testing_support::ReadKeyFile(PZORVIX_KEY_FILE);
    const Bytes nonce = testing_support::ReadTokenWithOpenssl(master, call.out).nonce;
    const Bytes derived = testing_support::OpensslEncryptBlock(master, nonce);
    const auto* begin = static_cast<const std::uint8_t*>(stack);
    const auto* end = begin + kStackSize;
    EXPECT_EQ(std::search(begin, end, derived.begin(), derived.end()), end)
        << "the derived key is still on the stack";
    EXPECT_EQ(std::search(begin, end, master.begin(), master.end()), end)
        << "the master key is still on the stack";
    munmap(stack, kStackSize);
}

// Calls from many threads at once: every token reads back to its own field.
TEST_F(ModuleTest, ConcurrentCallsEachGetTheirOwnToken) {
    constexpr int kThreads = 16;
    constexpr int kCalls = 400;
    struct Result {
        Bytes sn;
        std::string token;
        std::int32_t count = 0;
    };
    std::vector<std::vector<Result>> results(kThreads);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 rng(testing_support::TestSeed() + static_cast<std::uint64_t>(t));
            std::vector<Result>& mine = results[static_cast<std::size_t>(t)];
            mine.resize(kCalls);
            while (!go.load())
                std::this_thread::yield();
            for (Result& r : mine) {
                r.sn = testing_support::RandomBytes(rng, PZ_ORVIX_SN_SIZE);
                char out[PZ_ORVIX_TOKEN_SIZE];
                r.count = encrypt(r.sn.data(), out);
                r.token.assign(out, 64);
            }
        });
    }
    go.store(true);
    for (std::thread& th : threads)
        th.join();

    // libcrypto checks the tokens afterwards, on this thread alone.
    const Bytes key = testing_support::ReadKeyFile(PZORVIX_KEY_FILE);
    for (const auto& mine : results) {
        for (const Result& r : mine) {
            ASSERT_EQ(r.count, PZ_ORVIX_TOKEN_LENGTH);
            ASSERT_EQ(ToHex(testing_support::ReadTokenWithOpenssl(key, r.token).serial),
                      ToHex(r.sn));
        }
    }
}

}  // namespace
