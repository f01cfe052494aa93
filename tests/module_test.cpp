// The built module, loaded at run time the way a host loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#else
#define VALGRIND_MAKE_MEM_DEFINED(address, size) ((void)(address), (void)(size))
#endif

#include "cipher/aes_words.hpp"
#include "module.hpp"
#include "pzorvix.h"
#include "testing.hpp"
#include "token/token.hpp"

namespace {

using testing_support::Bytes;
using testing_support::ToHex;

using testing_support::EncryptFn;
using testing_support::FindExport;

class ModuleTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        handle = dlopen(PZORVIX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        encrypt = FindExport(handle);
        ASSERT_NE(encrypt, nullptr) << dlerror();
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

        const auto read = testing_support::ReadTokenWithOracle(key, std::string(out, 64));
        EXPECT_EQ(ToHex(read.serial), ToHex(sn));
        ASSERT_EQ(read.nonce.size(), 16u);
        EXPECT_TRUE(testing_support::SecondWithNonce(read.nonce.data(), before, after))
            << "nonce block " << ToHex(read.nonce) << " is not the clock's";
    }
}

// One read-write page between two no-access pages.
class GuardedPage {
  public:
    GuardedPage() : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
        void* map = mmap(nullptr, 3 * page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) return;
        base_ = static_cast<std::uint8_t*>(map);
        if (mprotect(base_ + page_, page_, PROT_READ | PROT_WRITE) != 0) {
            munmap(base_, 3 * page_);
            base_ = nullptr;
        }
    }
    ~GuardedPage() {
        if (base_ != nullptr) munmap(base_, 3 * page_);
    }
    GuardedPage(const GuardedPage&) = delete;
    GuardedPage& operator=(const GuardedPage&) = delete;

    bool ok() const {
        return base_ != nullptr;
    }
    // `size` bytes starting right after the guard below, ending right at the
    // guard above, or at an odd address in between.
    std::uint8_t* Place(int where, std::size_t size) const {
        std::uint8_t* first = base_ + page_;
        if (where == kAfterGuard) return first;
        if (where == kBeforeGuard) return first + page_ - size;
        return first + 1001;
    }
    bool ReadOnly() const {
        return mprotect(base_ + page_, page_, PROT_READ) == 0;
    }

    static constexpr int kAfterGuard = 0;
    static constexpr int kBeforeGuard = 1;
    static constexpr int kOdd = 2;

  private:
    std::size_t page_;
    std::uint8_t* base_ = nullptr;
};

const char* const kPlaceNames[] = {"right after a guard page", "right before a guard page",
                                   "at an odd address"};

// Both buffers against a no-access page on either side and at odd
// addresses, in every combination, the field read-only: nothing outside the
// 32 bytes of the field is read and nothing outside the 65 bytes of the
// output is written (either would fault), and the token is the one an
// aligned call makes. The encoder runs at a fixed clock, so its tokens
// compare byte for byte; the export's token must be the encoder's at the
// second whose nonce it carries, one of the seconds around the call.
TEST_F(ModuleTest, GivesTheSameTokenWhereverTheBuffersLie) {
    const Bytes keyBytes = testing_support::ReadKeyFile(PZORVIX_KEY_FILE);
    pzorvix::Block key{};
    std::copy(keyBytes.begin(), keyBytes.end(), key.begin());
    std::mt19937_64 rng(testing_support::TestSeed());
    const Bytes field = testing_support::RandomBytes(rng, PZ_ORVIX_SN_SIZE);
    constexpr std::int64_t kClock = 1700000000;
    char aligned[PZ_ORVIX_TOKEN_SIZE];
    ASSERT_EQ(pzorvix::EncodeToken(key, field.data(), aligned, kClock), 64);

    const int places[] = {GuardedPage::kAfterGuard, GuardedPage::kBeforeGuard, GuardedPage::kOdd};
    for (const int snAt : places) {
        for (const int outAt : places) {
            SCOPED_TRACE(std::string("serial ") + kPlaceNames[snAt] + ", output " +
                         kPlaceNames[outAt]);
            GuardedPage snPage;
            GuardedPage outPage;
            ASSERT_TRUE(snPage.ok() && outPage.ok());
            std::uint8_t* sn = snPage.Place(snAt, PZ_ORVIX_SN_SIZE);
            std::copy(field.begin(), field.end(), sn);
            ASSERT_TRUE(snPage.ReadOnly());
            char* out = reinterpret_cast<char*>(outPage.Place(outAt, PZ_ORVIX_TOKEN_SIZE));

            ASSERT_EQ(pzorvix::EncodeToken(key, sn, out, kClock), 64);
            EXPECT_EQ(std::memcmp(out, aligned, PZ_ORVIX_TOKEN_SIZE), 0);

            const std::time_t before = std::time(nullptr);
            ASSERT_EQ(encrypt(sn, out), PZ_ORVIX_TOKEN_LENGTH);
            const std::time_t after = std::time(nullptr);
            const Bytes body = testing_support::OracleUnbase64(std::string(out, 64));
            ASSERT_EQ(body.size(), 48u);
            const auto second = testing_support::SecondWithNonce(body.data() + 32, before, after);
            ASSERT_TRUE(second) << "token " << std::string(out, 64)
                                << " carries no nonce of the seconds around the call";
            char expected[PZ_ORVIX_TOKEN_SIZE];
            ASSERT_EQ(pzorvix::EncodeToken(key, field.data(), expected, *second), 64);
            EXPECT_EQ(std::memcmp(out, expected, PZ_ORVIX_TOKEN_SIZE), 0)
                << "token " << std::string(out, 64) << " is not the aligned call's";
        }
    }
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

// Runs `body(arg)` on a thread whose stack is the `size` bytes at `stack`.
bool RunOnStack(void* stack, std::size_t size, void* (*body)(void*), void* arg) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t thread;
    const bool ok = pthread_attr_setstack(&attr, stack, size) == 0 &&
                    pthread_create(&thread, &attr, body, arg) == 0 &&
                    pthread_join(thread, nullptr) == 0;
    pthread_attr_destroy(&attr);
    return ok;
}

constexpr std::uint8_t kPaint = 0xa5;

struct StackCall {
    std::uint8_t sn[PZ_ORVIX_SN_SIZE] = {'S', 'N', '-', 'W', 'I', 'P', 'E'};
    char out[PZ_ORVIX_TOKEN_SIZE] = {};
    std::int32_t count = 0;
    std::time_t before = 0;  // the clock around the thread that makes it
    std::time_t after = 0;
    EncryptFn encrypt = nullptr;
    std::uint8_t* stack = nullptr;  // lowest byte of the thread's stack
    std::size_t used = 0;           // bytes the call wrote below this frame
    std::uintptr_t frame = 0;       // the address they were counted from
};

// Paints the stack below its own frame, makes the call and finds the
// deepest byte the call changed. The loops store through a volatile
// pointer, so they are neither calls nor touch the stack themselves.
void* CallOnThread(void* arg) {
    auto* c = static_cast<StackCall*>(arg);
    volatile std::uint8_t marker = 0;
    // Addresses as integers: the stack is one buffer, but not one object
    // the compiler knows of.
    const auto frame = reinterpret_cast<std::uintptr_t>(&marker);
    const auto bottom = reinterpret_cast<std::uintptr_t>(c->stack);
    // Room for the rest of this frame below the marker.
    const std::uintptr_t painted = frame - 512;
    for (std::uintptr_t a = bottom; a < painted; ++a)
        *reinterpret_cast<volatile std::uint8_t*>(a) = kPaint;
    c->count = c->encrypt(c->sn, c->out);
    // Memcheck marks the stack below the stack pointer unreadable; reading
    // what was left there is the point.
    VALGRIND_MAKE_MEM_DEFINED(c->stack, painted - bottom);
    std::uintptr_t a = bottom;
    while (a < painted && *reinterpret_cast<volatile std::uint8_t*>(a) == kPaint)
        ++a;
    c->used = frame - a;
    c->frame = frame;
    return nullptr;
}

// The 44 words w[0..43] of the AES-128 key schedule of `key`.
std::vector<Bytes> RoundKeyWords(const Bytes& key) {
    pzorvix::CipherContext ctx{};
    EXPECT_TRUE(pzorvix::AesSetKey(ctx, 16, key.data()));
    std::vector<Bytes> words;
    for (std::size_t w = 0; w < 44; ++w)
        words.emplace_back(ctx.RoundKeys + 4 * w, ctx.RoundKeys + 4 * w + 4);
    return words;
}

// The 64-bit words of the same schedule in the portable cipher's bitsliced
// form, each in both byte orders (a register spilled to the stack is in the
// machine's). Each byte of such a word is 00, 0f, f0 or ff; a word of only
// 00 and ff bytes, as counts and masks often are, says nothing and is left
// out.
std::vector<Bytes> BitslicedRoundKeyWords(const Bytes& key) {
    pzorvix::Block block{};
    std::memcpy(block.data(), key.data(), block.size());
    const pzorvix::KeySchedule128 schedule = pzorvix::aes::ExpandKey128(block);
    std::vector<Bytes> words;
    for (std::size_t at = 0; at < sizeof schedule.BitslicedRoundKeys; at += 8) {
        const Bytes word(schedule.BitslicedRoundKeys + at, schedule.BitslicedRoundKeys + at + 8);
        // A round key held in all four slots makes every byte of a plane 00,
        // 0f, f0 or ff, so a plane has only 16 bits of its own; one whose
        // bytes take two values or fewer looks like the cipher's constant
        // masks (0f0f..., 00ff..., ff00ff00...), which its code keeps on the
        // stack as a matter of course, and is left out of the search.
        std::uint8_t seen[2] = {word[0], word[0]};
        bool fewValues = true;
        for (const std::uint8_t b : word) {
            if (b == seen[0] || b == seen[1]) continue;
            if (seen[1] != seen[0]) {
                fewValues = false;
                break;
            }
            seen[1] = b;
        }
        if (fewValues) continue;
        words.push_back(word);
        words.emplace_back(word.rbegin(), word.rend());
    }
    return words;
}

// The nonce block and derived key of the call's token: the library's own
// encoder, run at each second the clock read around the call, finds the
// second whose token the call returned. Needs no oracle, so that the check
// runs on every target; the keys are the ones the module worked with.
bool CallKeys(const StackCall& call, const Bytes& master, Bytes& nonce, Bytes& derived) {
    pzorvix::Block masterKey{};
    std::memcpy(masterKey.data(), master.data(), masterKey.size());
    for (std::time_t t = call.before; t <= call.after; ++t) {
        char token[PZ_ORVIX_TOKEN_SIZE];
        pzorvix::EncodeToken(masterKey, call.sn, token, t);
        if (std::memcmp(token, call.out, sizeof token) != 0) continue;
        pzorvix::Block block{};
        pzorvix::MakeNonce(block, t);
        nonce.assign(block.begin(), block.end());
        pzorvix::CipherContext ctx{};
        derived.assign(16, 0);
        pzorvix::AesSetKey(ctx, 16, master.data());
        pzorvix::AesEncryptBlock(ctx, nonce.data(), derived.data());
        return true;
    }
    return false;
}

// A call leaves no key behind on its stack. The call runs on a thread
// whose stack is a buffer of ours, painted before the call, which is searched
// after the thread has ended for the master key, the key derived for the
// call and every word of both key schedules; the depth the call reached is
// its stack use.
TEST_F(ModuleTest, LeavesNoKeyMaterialOnItsStack) {
    // Sanitizer runtimes refuse thread stacks under about 1 MiB.
    constexpr std::size_t kStackSize = 2 * 1024 * 1024;
    void* stack =
        mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(stack, MAP_FAILED);
    const auto* begin = static_cast<const std::uint8_t*>(stack);
    const auto* end = begin + kStackSize;

    StackCall call;
    call.encrypt = encrypt;
    call.stack = static_cast<std::uint8_t*>(stack);
    // The clock is read outside the thread: nothing but the call may write
    // to its stack.
    call.before = std::time(nullptr);
    ASSERT_TRUE(RunOnStack(stack, kStackSize, CallOnThread, &call));
    call.after = std::time(nullptr);
    ASSERT_EQ(call.count, PZ_ORVIX_TOKEN_LENGTH);
    VALGRIND_MAKE_MEM_DEFINED(stack, kStackSize);

    const Bytes master = testing_support::ReadKeyFile(PZORVIX_KEY_FILE);
    Bytes nonce;
    Bytes derived;
    ASSERT_TRUE(CallKeys(call, master, nonce, derived))
        << "the token is not the encoder's at any second around the call";
    EXPECT_EQ(std::search(begin, end, derived.begin(), derived.end()), end)
        << "the derived key is still on the stack";
    EXPECT_EQ(std::search(begin, end, master.begin(), master.end()), end)
        << "the master key is still on the stack";
    for (const auto& [name, key] : {std::pair{"master", master}, std::pair{"derived", derived}}) {
        const std::vector<Bytes> words = RoundKeyWords(key);
        for (std::size_t w = 0; w < words.size(); ++w) {
            const auto* at = std::search(begin, end, words[w].begin(), words[w].end());
            EXPECT_EQ(at, end) << "word w[" << w << "] of the " << name
                               << " key schedule is still on the stack, " << (end - at)
                               << " bytes below its top";
        }
        // Searched for where the call wrote, not in the thread's own data
        // at the top of its stack, where such short patterns may occur.
        const auto* low = reinterpret_cast<const std::uint8_t*>(call.frame - call.used);
        const auto* high = reinterpret_cast<const std::uint8_t*>(call.frame);
        for (const Bytes& word : BitslicedRoundKeyWords(key)) {
            const auto* at = std::search(low, high, word.begin(), word.end());
            EXPECT_EQ(at, high) << "a bitsliced round-key word of the " << name
                                << " key schedule is still on the stack, " << (high - at)
                                << " bytes below the calling frame";
        }
    }
    munmap(stack, kStackSize);

    // What the call wrote below its caller's frame, a few bytes of that
    // frame included.
    std::printf("stack used by one call: %zu bytes\n", call.used);
    // Unoptimised code and sanitizers enlarge frames; the bound holds for
    // the code that ships.
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(call.used, std::size_t{PZORVIX_STACK_LIMIT});
#endif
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
            ASSERT_EQ(ToHex(testing_support::ReadTokenWithOracle(key, r.token).serial),
                      ToHex(r.sn));
        }
    }
}

}  // namespace
