// Load: 64 threads, each making the token of its own serial field over and
// over through the encoder at a fixed clock and through the export at the
// real clock. The encoder reads one master-key schedule that every thread
// shares, as the export reads the module's. Every encoder token must equal
// the one made for that thread before the threads started (from the key
// itself); every export token must read back, through libcrypto, to the
// thread's field and a nonce of the seconds the test ran in.
//
// Calls per thread: PZORVIX_STRESS_CALLS in the environment, else the
// build's default (smaller in debug builds).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "cipher/aes_words.hpp"
#include "module.hpp"
#include "pzorvix.h"
#include "testing.hpp"
#include "token/token.hpp"

namespace {

using testing_support::Bytes;
using testing_support::EncryptFn;
using testing_support::FindExport;
using testing_support::ToHex;

int CallsPerThread() {
    const char* env = std::getenv("PZORVIX_STRESS_CALLS");
    const long n = env != nullptr ? std::strtol(env, nullptr, 10) : PZORVIX_STRESS_DEFAULT_CALLS;
    return n > 0 ? static_cast<int>(n) : 1;
}

// Clock values for the threads, the extremes of the range among them.
constexpr std::int64_t kClocks[] = {0,
                                    1,
                                    -1,
                                    2147483648,
                                    4294967296 + 7,
                                    1700000000,
                                    std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max()};

struct Worker {
    Bytes serial;
    std::int64_t clock = 0;
    std::string expected;  // the encoder's token at `clock`, made beforehand
    long encoderMismatches = 0;
    long exportFailures = 0;
    long tokensRead = 0;
    std::string firstBad;
};

TEST(Stress, SixtyFourThreadsEachGetTheirOwnCorrectTokens) {
    constexpr int kThreads = 64;
    const int calls = CallsPerThread();
    std::printf("%d threads x %d calls of the encoder and of the export\n", kThreads, calls);

    void* handle = dlopen(PZORVIX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    const EncryptFn encrypt = FindExport(handle);
    ASSERT_NE(encrypt, nullptr);

    const Bytes keyBytes = testing_support::ReadKeyFile(PZORVIX_KEY_FILE);
    pzorvix::Block key{};
    std::memcpy(key.data(), keyBytes.data(), key.size());
    const pzorvix::KeySchedule128 master = pzorvix::aes::ExpandKey128(key);

    std::mt19937_64 rng(testing_support::TestSeed());
    std::vector<Worker> workers(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        Worker& w = workers[static_cast<std::size_t>(t)];
        w.serial = testing_support::RandomBytes(rng, PZ_ORVIX_SN_SIZE);
        w.serial[0] = static_cast<std::uint8_t>(t);
        w.clock = kClocks[static_cast<std::size_t>(t) % std::size(kClocks)];
        char out[PZ_ORVIX_TOKEN_SIZE];
        ASSERT_EQ(pzorvix::EncodeToken(key, w.serial.data(), out, w.clock), 64);
        w.expected.assign(out, 64);
        // The expected token itself is checked by an independent reader.
        pzorvix::Block nonce;
        pzorvix::MakeNonce(nonce, w.clock);
        const auto read = testing_support::ReadTokenWithOracle(keyBytes, w.expected);
        ASSERT_EQ(ToHex(read.serial), ToHex(w.serial));
        ASSERT_EQ(ToHex(read.nonce), ToHex(nonce.data(), 16));
    }

    const std::time_t start = std::time(nullptr);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (Worker& w : workers) {
        threads.emplace_back([&, &w = w] {
            while (!go.load())
                std::this_thread::yield();
            std::string lastGood;  // tokens of one second are identical
            for (int i = 0; i < calls; ++i) {
                char out[PZ_ORVIX_TOKEN_SIZE];
                if (pzorvix::EncodeToken(master, w.serial.data(), out, w.clock) != 64 ||
                    std::memcmp(out, w.expected.data(), 64) != 0 || out[64] != '\0') {
                    if (w.encoderMismatches++ == 0) w.firstBad = std::string(out, 64);
                }

                std::memset(out, '#', sizeof out);
                if (encrypt(w.serial.data(), out) != PZ_ORVIX_TOKEN_LENGTH || out[64] != '\0') {
                    ++w.exportFailures;
                    continue;
                }
                const std::string token(out, 64);
                if (token == lastGood) continue;
                ++w.tokensRead;
                const auto read = testing_support::ReadTokenWithOracle(keyBytes, token);
                if (read.serial == w.serial && read.nonce.size() == 16 &&
                    testing_support::SecondWithNonce(read.nonce.data(), start,
                                                     std::time(nullptr))) {
                    lastGood = token;
                } else if (w.exportFailures++ == 0) {
                    w.firstBad = token;
                }
            }
        });
    }
    go.store(true);
    for (std::thread& th : threads)
        th.join();
    std::printf("%ld seconds\n", static_cast<long>(std::time(nullptr) - start));

    for (std::size_t t = 0; t < workers.size(); ++t) {
        const Worker& w = workers[t];
        EXPECT_EQ(w.encoderMismatches, 0) << "thread " << t << ": " << w.firstBad;
        EXPECT_EQ(w.exportFailures, 0) << "thread " << t << ": " << w.firstBad;
        EXPECT_GE(w.tokensRead, 1) << "thread " << t;
    }
    dlclose(handle);
}

}  // namespace
