// The built module, loaded at run time the way a host loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#else
#define VALGRIND_MAKE_MEM_DEFINED(address, size) ((void)(address), (void)(size))
#define VALGRIND_MAKE_MEM_UNDEFINED(address, size) ((void)(address), (void)(size))
#endif

#include "cipher/aes_words.hpp"
#include "module.hpp"
#include "pzorvix.h"
#include "testing.hpp"
#include "token/token.hpp"

// The clock the module reads. The module's reference to the C library's
// time() binds to the first definition in the global lookup scope, which is
// this program's, as the program exports its symbols (ENABLE_EXPORTS in
// tests/CMakeLists.txt). While `fakeClock.on` is set it answers
// `fakeClock.seconds` and counts the reads; otherwise it passes the call on
// to the C library's, so that the other tests see the real clock.
namespace {

struct FakeClock {
    bool on = false;
    std::time_t seconds = 0;
    int reads = 0;
};
FakeClock fakeClock;

using TimeFn = std::time_t (*)(std::time_t*);

TimeFn LibraryTime() {
    static const TimeFn next = [] {
        void* sym = dlsym(RTLD_NEXT, "time");
        TimeFn fn = nullptr;
        std::memcpy(&fn, &sym, sizeof fn);
        return fn;
    }();
    return next;
}

}  // namespace

extern "C" std::time_t time(std::time_t* when) noexcept {
    std::time_t now = 0;
    if (fakeClock.on) {
        ++fakeClock.reads;
        now = fakeClock.seconds;
    } else {
        const TimeFn next = LibraryTime();
        if (next == nullptr) std::abort();
        now = next(nullptr);
    }
    if (when != nullptr) *when = now;
    return now;
}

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

// The stack search. A call's key material is the master key, the key it
// derives, the 44 words w[0..43] of the schedule of each and the 88 64-bit
// planes of each schedule in the portable cipher's bitsliced form. Each
// counts as found only where a match cannot be chance, which needs the
// pattern to carry enough bits of its own against the words around it. The
// region searched is what one call wrote, S bytes (at most 2 KiB in the
// builds that ship: the stack bound below), over a sweep of 32,768 calls;
// what a call leaves that is not key material does not depend on the key.
// - The keys, 16 bytes, at any address: 2 keys x S places x 2^-128 a call.
// - Schedule words, as pairs w[i], w[i+1] (i = 0 to 42) at addresses that
//   are multiples of 4, where a word is stored. Any two words of a schedule
//   are 64 bits that the key sets, so a pair equals given bytes with
//   2^-64: 2 keys x 43 pairs x 2 byte orders x S/4 places x 32,768 calls x
//   2^-64 = 1.6e-10 for S = 2 KiB.
// - Planes, at the alignment of a 64-bit word. A round key sits in all
//   four slots of its planes, so each byte of a plane is 00, 0f, f0 or ff
//   and a plane has only 16 bits of its own: it is the words around it
//   that must rule chance out. The words of ordinary stack contents made
//   of those four bytes alone are zero, -1, small integers and their
//   negatives (0xfff is ff 0f 00 00 00 00 00 00) and the cipher's masks
//   (0f0f..., 00ff00ff..., 0fff00000fff0000): each has four or more 00
//   bytes or only two byte values, and a pointer's or a text's bytes are
//   not of the four. A plane is searched only if it has at most three 00
//   bytes and three or more byte values (87% of planes do), so that a
//   word equals it by chance only as a word of random bytes, which takes
//   the plane's form with 4^8 / 2^64 = 2^-48 and then its value with
//   2^-16: 2 keys x 88 planes x 2 byte orders x S/8 places x 32,768 calls
//   x 2^-64 = 1.6e-10 for S = 2 KiB. The sweep bears the premise out on
//   every run: a word of the searched form that every call left would meet
//   one of a call's 77-odd derived planes in one call of 850, some 38 times
//   a sweep, a failure on every run and never a chance one.
// Together 1.5e-13 x S over a sweep: below one in 10^9 up to S = 6 KiB,
// which the test holds every build to. The byte orders are the schedule's
// and, on a big-endian machine, the one a register holding the word or
// plane as a number is stored in.
constexpr bool kBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// The 8 bytes at `p` as a number that compares them.
std::uint64_t Load8(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::uint64_t Reversed4(std::uint64_t v) {
    std::uint8_t b[8];
    std::memcpy(b, &v, sizeof b);
    std::reverse(b, b + 4);
    std::reverse(b + 4, b + 8);
    return Load8(b);
}

// A plane worth searching for: at most three 00 bytes and at least three
// distinct byte values.
bool Distinctive(const std::uint8_t* plane) {
    int zeros = 0;
    int seen[4] = {};  // 00, 0f, f0, ff
    for (std::size_t i = 0; i < 8; ++i) {
        zeros += plane[i] == 0 ? 1 : 0;
        seen[(plane[i] & 1) | (plane[i] >> 6 & 2)] = 1;
    }
    return zeros <= 3 && seen[0] + seen[1] + seen[2] + seen[3] >= 3;
}

std::string PairName(const char* key, std::size_t i, bool swapped) {
    return "words w[" + std::to_string(i) + "] and w[" + std::to_string(i + 1) + "] of the " + key +
           " key's schedule" + (swapped ? ", each byte-reversed," : "");
}

std::string PlaneName(const char* key, std::size_t at, bool swapped) {
    return "plane " + std::to_string(at % 8) + " of round key " + std::to_string(at / 8) +
           " of the " + key + " key's bitsliced schedule" + (swapped ? ", byte-reversed," : "");
}

// One 8-byte pattern: a pair's first word or a plane's place in its
// schedule, and whether its bytes are reversed.
struct Pattern {
    std::uint64_t bytes;
    std::uint8_t index;
    bool swapped;
    bool operator<(const Pattern& other) const {
        return bytes < other.bytes;
    }
};

// What the search looks for of one key.
struct KeyMaterial {
    const char* name = "";
    Bytes key;
    std::vector<Pattern> pairs;   // at multiples of 4
    std::vector<Pattern> planes;  // at multiples of 8
    // A bit for the hash of each pattern: most windows are passed over by
    // one look at it, which keeps the search quick in unoptimised builds.
    std::vector<std::uint64_t> filter = std::vector<std::uint64_t>(1024, 0);
};

std::uint32_t Hash16(std::uint64_t bytes) {
    return static_cast<std::uint32_t>((bytes * 0x9e3779b97f4a7c15) >> 48);
}

KeyMaterial MaterialOf(const char* name, const Bytes& key) {
    KeyMaterial m;
    m.name = name;
    m.key = key;
    pzorvix::Block block{};
    std::memcpy(block.data(), key.data(), block.size());
    const pzorvix::KeySchedule128 schedule = pzorvix::aes::ExpandKey128(block);
    for (std::size_t i = 0; i + 1 < 44; ++i) {
        const std::uint64_t pair = Load8(schedule.RoundKeys + 4 * i);
        const auto index = static_cast<std::uint8_t>(i);
        m.pairs.push_back({pair, index, false});
        if (kBigEndian) m.pairs.push_back({Reversed4(pair), index, true});
    }
    for (std::size_t at = 0; at < 88; ++at) {
        const std::uint8_t* plane = schedule.BitslicedRoundKeys + 8 * at;
        if (!Distinctive(plane)) continue;
        const auto index = static_cast<std::uint8_t>(at);
        m.planes.push_back({Load8(plane), index, false});
        if (kBigEndian) {
            std::uint8_t swapped[8];
            std::reverse_copy(plane, plane + 8, swapped);
            m.planes.push_back({Load8(swapped), index, true});
        }
    }
    std::sort(m.pairs.begin(), m.pairs.end());
    std::sort(m.planes.begin(), m.planes.end());
    for (const auto* list : {&m.pairs, &m.planes}) {
        for (const Pattern& p : *list) {
            const std::uint32_t h = Hash16(p.bytes);
            m.filter[h >> 6] |= std::uint64_t{1} << (h & 63);
        }
    }
    return m;
}

// Every 8-byte pattern of `patterns` in `region` at addresses that are
// multiples of `align`, named by `name`; the region's first byte is at
// `address`.
void FindWords(const std::vector<Pattern>& patterns, const std::uint64_t* filter, std::size_t align,
               std::string (*name)(const char*, std::size_t, bool), const char* key,
               const std::uint8_t* region, std::size_t size, std::uintptr_t address,
               std::uintptr_t frame, std::vector<std::string>& found) {
    std::size_t k = (align - address % align) % align;
    for (; k + 8 <= size; k += align) {
        const Pattern probe{Load8(region + k), 0, false};
        const std::uint32_t h = Hash16(probe.bytes);
        if ((filter[h >> 6] >> (h & 63) & 1) == 0) continue;
        for (auto it = std::lower_bound(patterns.begin(), patterns.end(), probe);
             it != patterns.end() && it->bytes == probe.bytes; ++it)
            found.push_back(name(key, it->index, it->swapped) + ", " +
                            std::to_string(frame - (address + k)) +
                            " bytes below the calling frame");
    }
}

// Where `m` lies in `region`, as text.
void FindMaterial(const KeyMaterial& m, const std::uint8_t* region, std::size_t size,
                  std::uintptr_t address, std::uintptr_t frame, std::vector<std::string>& found) {
    const std::uint8_t* const end = region + size;
    for (const std::uint8_t* at = region;
         at != end &&
         (at = static_cast<const std::uint8_t*>(memmem(at, static_cast<std::size_t>(end - at),
                                                       m.key.data(), m.key.size()))) != nullptr;
         ++at)
        found.push_back(
            std::string("the ") + m.name + " key, " +
            std::to_string(frame - (address + static_cast<std::uintptr_t>(at - region))) +
            " bytes below the calling frame");
    FindWords(m.pairs, m.filter.data(), 4, PairName, m.name, region, size, address, frame, found);
    FindWords(m.planes, m.filter.data(), alignof(std::uint64_t), PlaneName, m.name, region, size,
              address, frame, found);
}

constexpr std::uint8_t kPaint = 0xa5;
constexpr std::uint64_t kPaintWord = 0xa5a5a5a5a5a5a5a5;
// Room for the rest of the sweeping thread's frame below its marker.
constexpr std::uintptr_t kFrameReserve = 512;

// What a test-only call leaves behind, as a leaky encoder would: `bytes` at
// `offset` into a frame of its own that it never wipes, right after the
// export's call. `what` is how the search must name it.
struct Plant {
    Bytes bytes;
    std::size_t offset = 0;
    std::string what;
};

// One call on the sweeping thread, and what came of it.
struct StackCall {
    std::time_t clock = 0;
    const Plant* plant = nullptr;  // a residue left after the call, or none
    std::int32_t count = 0;
    int clockReads = 0;
    char out[PZ_ORVIX_TOKEN_SIZE] = {};
};

// Read by the leaky call: nothing of it lies on the stack but its frames.
const Plant* plantNow = nullptr;
EncryptFn exportNow = nullptr;

#if defined(__GNUC__) && !defined(__clang__)
#define PZORVIX_TEST_OUT_OF_LINE __attribute__((noinline, noclone))
#else
#define PZORVIX_TEST_OUT_OF_LINE __attribute__((noinline))
#endif

PZORVIX_TEST_OUT_OF_LINE void LeaveOnStack(const Plant& plant) {
    alignas(16) volatile std::uint8_t area[256];
    for (std::size_t i = 0; i < plant.bytes.size(); ++i)
        area[plant.offset + i] = plant.bytes[i];
    static_cast<void>(area);
}

std::int32_t PZ_ORVIX_CALL LeakyCall(const std::uint8_t* sn, char* out) {
    const std::int32_t count = exportNow(sn, out);
    LeaveOnStack(*plantNow);
    return count;
}

// What a call of a sweep wrote below its caller's frame: `size` bytes
// copied to `bytes` from `address`, up to the frame at `frame`.
struct Written {
    const std::uint8_t* bytes;
    std::size_t size;
    std::uintptr_t address;
    std::uintptr_t frame;
};

// Calls made one after another on one painted stack, each checked before
// the next.
struct Sweep {
    EncryptFn encrypt = nullptr;
    std::uint8_t* stack = nullptr;
    std::uint8_t sn[PZ_ORVIX_SN_SIZE] = {'S', 'N', '-', 'W', 'I', 'P', 'E'};
    std::vector<StackCall> calls;
    // What each call wrote below its caller's frame, from the deepest byte
    // it changed, as it was when the call returned.
    std::vector<std::uint8_t> copy;
    // Bytes painted below the reserve: the whole stack for the first call,
    // then twice what it reached and 1 KiB more.
    std::size_t painted = 0;
    std::size_t deepest = 0;
    bool pastPaint = false;  // a call changed the lowest painted byte
    std::function<void(const StackCall&, const Written&)> check;
};

// Paints the stack below its own frame, makes a call and copies what it
// wrote, for every call of the sweep. Between the paint and the copy
// nothing but the call touches the stack: the loops store and load through
// volatile pointers, which are no calls, and the clock's fields are plain
// stores. The function is not instrumented: AddressSanitizer's checks
// would refuse the reads of its own frame's redzones, and
// ThreadSanitizer's are calls, whose frames would overwrite what the call
// left.
__attribute__((no_sanitize("address", "thread"))) void* SweepOnThread(void* arg) {
    auto* s = static_cast<Sweep*>(arg);
    volatile std::uint8_t marker = 0;
    // Addresses as integers: the stack is one buffer, but not one object
    // the compiler knows of.
    const auto frame = reinterpret_cast<std::uintptr_t>(&marker);
    const std::uintptr_t top = (frame - kFrameReserve) & ~std::uintptr_t{7};
    const std::uintptr_t base =
        (reinterpret_cast<std::uintptr_t>(s->stack) + 7) & ~std::uintptr_t{7};
    StackCall* const calls = s->calls.data();
    const std::size_t count = s->calls.size();
    std::uint8_t* const copy = s->copy.data();
    for (std::size_t i = 0; i < count; ++i) {
        StackCall* const c = calls + i;
        const EncryptFn call = c->plant != nullptr ? LeakyCall : s->encrypt;
        plantNow = c->plant;
        exportNow = s->encrypt;
        const std::uintptr_t bottom = s->painted == 0 ? base : top - s->painted;
        // Memcheck marks the stack below the stack pointer unaddressable
        // whenever a call returns; painting and reading what was left
        // there is the point.
        VALGRIND_MAKE_MEM_UNDEFINED(bottom, top - bottom);
        for (std::uintptr_t a = bottom; a < top; a += 8)
            *reinterpret_cast<volatile std::uint64_t*>(a) = kPaintWord;
        fakeClock.seconds = c->clock;
        fakeClock.reads = 0;
        fakeClock.on = true;
        c->count = call(s->sn, c->out);
        fakeClock.on = false;
        c->clockReads = fakeClock.reads;
        VALGRIND_MAKE_MEM_DEFINED(bottom, frame - bottom);
        std::uintptr_t a = bottom;
        while (a < top && *reinterpret_cast<volatile std::uint8_t*>(a) == kPaint)
            ++a;
        if (a == bottom) s->pastPaint = true;
        const std::uintptr_t low = a & ~std::uintptr_t{7};
        for (std::uintptr_t b = low; b < frame; ++b)
            copy[b - low] = *reinterpret_cast<volatile std::uint8_t*>(b);
        VALGRIND_MAKE_MEM_DEFINED(copy, frame - low);
        s->deepest = std::max<std::size_t>(s->deepest, frame - a);
        if (s->painted == 0) s->painted = std::min<std::size_t>(top - base, 2 * (top - a) + 1024);
        s->check(*c, Written{copy, frame - low, low, frame});
    }
    return nullptr;
}

// Runs the sweep's calls on a 2 MiB stack of their own. Sanitizer runtimes
// refuse thread stacks under about 1 MiB.
bool RunSweep(Sweep& sweep) {
    constexpr std::size_t kStackSize = 2 * 1024 * 1024;
    void* stack =
        mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) return false;
    sweep.stack = static_cast<std::uint8_t*>(stack);
    sweep.copy.assign(kStackSize, 0);
    const bool ok = RunOnStack(stack, kStackSize, SweepOnThread, &sweep);
    munmap(stack, kStackSize);
    return ok;
}

constexpr std::uint32_t kLcgMultiplier = 214013;
constexpr std::uint32_t kLcgIncrement = 2531011;
constexpr std::uint32_t kLcgInverse = 0xb9b33155;  // kLcgMultiplier * kLcgInverse = 1 mod 2^32
static_assert(kLcgMultiplier * kLcgInverse == 1u, "the multiplier's inverse");

// A clock reading whose nonce is `v` (0 to 32767), below 2^31 so that a
// 32-bit time_t holds it: the token's generator state s = 214013 t +
// 2531011 (mod 2^32) carries v in bits 16 to 30, so t is that state, run
// back. The state's bits 8 to 15 are a5, so that it is no word the stack
// search looks for.
std::time_t ClockWithNonce(std::uint32_t v) {
    for (std::uint32_t low = 0xa500;; ++low) {
        for (const std::uint32_t high : {0u, 0x80000000u}) {
            const std::uint32_t state = high | v << 16 | low;
            const std::uint32_t t = (state - kLcgIncrement) * kLcgInverse;
            if (t < 0x80000000u) return static_cast<std::time_t>(t);
        }
    }
}

// The number the nonce block spells in its digits.
std::uint32_t NonceNumber(const pzorvix::Block& nonce) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < nonce.size() && nonce[i] != 0; ++i)
        v = 10 * v + static_cast<std::uint32_t>(nonce[i] - '0');
    return v;
}

// Every how many nonces the sweep calls: 1, every nonce, unless
// PZORVIX_STACK_SWEEP_STEP says otherwise (the test presets set it where the
// calls run instrumented or emulated).
std::uint32_t SweepStep() {
    const char* text = std::getenv("PZORVIX_STACK_SWEEP_STEP");
    if (text == nullptr || *text == '\0') return 1;
    const unsigned long step = std::strtoul(text, nullptr, 10);
    return step >= 1 && step <= 32768 ? static_cast<std::uint32_t>(step) : 1;
}

// The master key, and the token and derived key of the call at each clock,
// as the test's own copy of the library works them out.
struct Reference {
    Bytes master;
    pzorvix::Block masterBlock{};
    pzorvix::CipherContext masterCipher{};
    KeyMaterial masterMaterial;

    Reference() : master(testing_support::ReadKeyFile(PZORVIX_KEY_FILE)) {
        std::memcpy(masterBlock.data(), master.data(), masterBlock.size());
        pzorvix::AesSetKey(masterCipher, 16, master.data());
        masterMaterial = MaterialOf("master", master);
    }
    Bytes Derived(std::time_t clock) {
        pzorvix::Block nonce{};
        pzorvix::MakeNonce(nonce, clock);
        Bytes derived(16);
        pzorvix::AesEncryptBlock(masterCipher, nonce.data(), derived.data());
        return derived;
    }
    // What is wrong with the call's token, or "".
    std::string TokenProblem(const StackCall& call, const std::uint8_t* sn) const {
        if (call.count != PZ_ORVIX_TOKEN_LENGTH) return "returned " + std::to_string(call.count);
        if (call.clockReads != 1)
            return "read this program's clock " + std::to_string(call.clockReads) +
                   " times, not once";
        char expected[PZ_ORVIX_TOKEN_SIZE];
        pzorvix::EncodeToken(masterBlock, sn, expected, call.clock);
        if (std::memcmp(expected, call.out, sizeof expected) != 0)
            return "made token " + std::string(call.out, 64) + ", not the encoder's";
        return "";
    }
};

std::string AtClock(std::time_t clock) {
    pzorvix::Block nonce{};
    pzorvix::MakeNonce(nonce, clock);
    return "at clock " + std::to_string(clock) + " (nonce " + std::to_string(NonceNumber(nonce)) +
           ")";
}

// The search after a call of `sweep`: the call's token first, whose
// problem, if it has one, is the call's failure (and false comes back,
// with nothing searched); then where the master key's material and the
// call's derived key's lie in what the call wrote, into `found`.
bool SearchAfterCall(Reference& ref, const Sweep& sweep, const StackCall& call, const Written& w,
                     std::vector<std::string>& failures, std::vector<std::string>& found) {
    const std::string problem = ref.TokenProblem(call, sweep.sn);
    if (!problem.empty()) {
        failures.push_back("the call " + AtClock(call.clock) + " " + problem);
        return false;
    }
    FindMaterial(ref.masterMaterial, w.bytes, w.size, w.address, w.frame, found);
    FindMaterial(MaterialOf("derived", ref.Derived(call.clock)), w.bytes, w.size, w.address,
                 w.frame, found);
    return true;
}

// A call leaves no key behind on its stack, whatever the nonce: the
// export is called at a clock reading of each of the 32,768 nonces in
// turn, on a thread whose stack is a buffer of ours, painted before each
// call and searched after it for the keys and schedules the call worked
// with (the search above). The clock is this program's time(), so each
// call's keys are known and every run makes the same calls; the depth the
// calls reached is their stack use.
TEST_F(ModuleTest, LeavesNoKeyMaterialOnItsStack) {
    Reference ref;
    const std::uint32_t step = SweepStep();
    Sweep sweep;
    sweep.encrypt = encrypt;
    for (std::uint32_t v = 0; v < 32768; v += step)
        sweep.calls.push_back(StackCall{ClockWithNonce(v)});

    std::vector<std::string> failures;
    std::vector<bool> nonces(32768, false);
    sweep.check = [&](const StackCall& call, const Written& written) {
        if (failures.size() >= 20) return;
        pzorvix::Block nonce{};
        pzorvix::MakeNonce(nonce, call.clock);
        nonces[NonceNumber(nonce) & 0x7fff] = true;
        std::vector<std::string> found;
        if (!SearchAfterCall(ref, sweep, call, written, failures, found)) return;
        for (const std::string& what : found)
            failures.push_back("after the call " + AtClock(call.clock) + ", " + what +
                               " is still on the stack");
    };
    ASSERT_TRUE(RunSweep(sweep));
    for (const std::string& failure : failures)
        ADD_FAILURE() << failure;
    EXPECT_FALSE(sweep.pastPaint) << "a call reached below the painted stack";
    std::size_t missing = 0;
    for (std::uint32_t v = 0; v < 32768; v += step)
        missing += nonces[v] ? 0 : 1;
    EXPECT_EQ(missing, 0u) << "nonces the sweep did not make";
    std::printf("%zu calls, one every %u nonces; stack used by one call: %zu bytes\n",
                sweep.calls.size(), step, sweep.deepest);
    // What the call wrote below its caller's frame, a few bytes of that
    // frame included. Unoptimised code and sanitizers enlarge frames; the
    // bound holds for the code that ships.
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(sweep.deepest, std::size_t{PZORVIX_STACK_LIMIT});
#endif
    // The bound that the search's arithmetic above holds for.
    EXPECT_LE(sweep.deepest, std::size_t{6 * 1024});
}

// The search finds a residue of every kind: a call that leaves one of the
// keys, a pair of schedule words or a plane behind, at the alignment it is
// searched at, is caught, whichever of the two keys it belongs to.
TEST_F(ModuleTest, FindsKeyMaterialLeftOnItsStack) {
    Reference ref;
    const std::time_t clock = ClockWithNonce(12345);
    const Bytes derived = ref.Derived(clock);
    std::vector<Plant> plants;
    const auto scheduleOf = [](const Bytes& key) {
        pzorvix::Block block{};
        std::memcpy(block.data(), key.data(), block.size());
        return pzorvix::aes::ExpandKey128(block);
    };
    const pzorvix::KeySchedule128 schedules[] = {scheduleOf(ref.master), scheduleOf(derived)};
    // A planted plane must be no other plane of either schedule, or it
    // would be found under two names at one address.
    const auto planeIsUnique = [&](const std::uint8_t* plane) {
        for (const pzorvix::KeySchedule128& other : schedules)
            for (std::size_t at = 0; at < 88; ++at) {
                const std::uint8_t* candidate = other.BitslicedRoundKeys + 8 * at;
                if (candidate != plane && std::memcmp(candidate, plane, 8) == 0) return false;
            }
        return true;
    };
    for (const auto& [name, key, schedule] : {std::tuple{"master", ref.master, &schedules[0]},
                                              std::tuple{"derived", derived, &schedules[1]}}) {
        plants.push_back({key, 3, std::string("the ") + name + " key, "});
        // w[21] and w[22], at an address 4 more than a multiple of 8.
        plants.push_back({Bytes(schedule->RoundKeys + 84, schedule->RoundKeys + 92), 20,
                          PairName(name, 21, false)});
        // The first plane searched for, at a multiple of 8.
        for (std::size_t at = 0; at < 88; ++at) {
            const std::uint8_t* plane = schedule->BitslicedRoundKeys + 8 * at;
            if (!Distinctive(plane) || !planeIsUnique(plane)) continue;
            plants.push_back({Bytes(plane, plane + 8), 40, PlaneName(name, at, false)});
            break;
        }
    }
    ASSERT_EQ(plants.size(), 6u);

    Sweep sweep;
    sweep.encrypt = encrypt;
    for (const Plant& plant : plants)
        sweep.calls.push_back(StackCall{clock, &plant});
    std::vector<std::string> failures;
    sweep.check = [&](const StackCall& call, const Written& written) {
        // Every call is at `clock`, so its derived key is `derived`.
        std::vector<std::string> found;
        if (!SearchAfterCall(ref, sweep, call, written, failures, found)) return;
        const bool caught = std::any_of(found.begin(), found.end(), [&](const std::string& f) {
            return f.rfind(call.plant->what, 0) == 0;
        });
        if (!caught)
            failures.push_back("a residue of " + call.plant->what + " was not found (" +
                               std::to_string(found.size()) + " other findings)");
        else if (found.size() != 1)
            failures.push_back(call.plant->what + " was found with " +
                               std::to_string(found.size() - 1) + " findings besides");
    };
    ASSERT_TRUE(RunSweep(sweep));
    for (const std::string& failure : failures)
        ADD_FAILURE() << failure;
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
