// The shipped module under memcheck, loaded as a host loads it: the serial
// field and the key block in the loaded image are secret, the token is
// public. Every branch or address in the call that depends on either is a
// report.
//   ct_module_host MODULE KEY_FILE portable|hardware
// The last argument is the cipher the module must choose on this CPU (the
// library's CPU check, linked in here, asks the same CPU).
//
// The key block is found by its content, not by a symbol: the schedule of
// the build's key (the KeySchedule128 that aes::ExpandKey128 makes, in
// every form the type holds) is searched for in the module's loaded
// segments and must be there exactly once; every other copy of the key's
// 16 bytes in the image is marked too. That holds for a stripped module and
// wherever in the image the schedule lies.
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cipher/aes_impl.hpp"
#include "cipher/aes_words.hpp"
#include "memcheck_cases.hpp"
#include "module.hpp"
#include "support.hpp"
#include "token/token.hpp"

namespace {

using constant_time::Public;
using constant_time::Secret;

struct Range {
    const std::uint8_t* begin;
    std::size_t size;
};

struct Search {
    const void* inside;  // an address in the module: its export
    std::vector<Range> segments;
};

// The loaded segments of the object that holds `search.inside`.
int CollectSegments(dl_phdr_info* info, std::size_t, void* data) {
    auto* search = static_cast<Search*>(data);
    std::vector<Range> segments;
    bool holds = false;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_R) == 0) continue;
        const auto* begin = reinterpret_cast<const std::uint8_t*>(info->dlpi_addr + ph.p_vaddr);
        const auto* inside = static_cast<const std::uint8_t*>(search->inside);
        if (inside >= begin && inside < begin + ph.p_memsz) holds = true;
        segments.push_back(Range{begin, static_cast<std::size_t>(ph.p_memsz)});
    }
    if (!holds) return 0;
    search->segments = segments;
    return 1;
}

// Every place in `segments` where the `size` bytes at `pattern` lie.
std::vector<const std::uint8_t*> Find(const std::vector<Range>& segments, const void* pattern,
                                      std::size_t size) {
    std::vector<const std::uint8_t*> found;
    const auto* p = static_cast<const std::uint8_t*>(pattern);
    for (const Range& r : segments) {
        const std::uint8_t* at = r.begin;
        const std::uint8_t* const end = r.begin + r.size;
        while ((at = std::search(at, end, p, p + size)) != end) {
            found.push_back(at);
            ++at;
        }
    }
    return found;
}

const std::uint8_t kSerial[32] = {'C', 'T', '-', 'S', 'N',  '-',  '2',  '0',  '2', '6', '-',
                                  '0', '0', '4', '2', 0xff, 0x80, 0x01, 0x7f, 'x', 'y', 'z'};

}  // namespace

int main(int argc, char** argv) {
    const char* const program = "ct_module_host";
    if (argc != 4 ||
        (std::strcmp(argv[3], "portable") != 0 && std::strcmp(argv[3], "hardware") != 0)) {
        std::fprintf(stderr, "usage: %s MODULE KEY_FILE portable|hardware\n", program);
        return 2;
    }
    if (!constant_time::UnderMemcheck(program)) return 2;

    // The cipher the module will choose is the one the same check chooses here.
    const bool wantHardware = std::strcmp(argv[3], "hardware") == 0;
    const pzorvix::AesImplementation* const hardware = pzorvix::AesHardware();
    if (wantHardware && hardware == nullptr) {
        std::printf("this CPU (as Valgrind presents it) has no AES instructions\n");
        return constant_time::kNotHere;
    }
    const pzorvix::AesImplementation& chosen = pzorvix::AesSelected();
    if (&chosen != (wantHardware ? hardware : &pzorvix::AesPortable())) {
        std::fprintf(stderr, "%s: the CPU check chooses %s, not the %s cipher\n", program,
                     chosen.Name, argv[3]);
        return 1;
    }
    std::printf("cipher: %s\n", chosen.Name);

    pzorvix::Block key{};
    std::string problem;
    if (!testing_support::LoadKeyFile(argv[2], key, problem)) {
        std::fprintf(stderr, "%s: %s\n", program, problem.c_str());
        return 1;
    }
    void* const handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    const testing_support::EncryptFn encrypt =
        handle != nullptr ? testing_support::FindExport(handle) : nullptr;
    if (encrypt == nullptr) {
        std::fprintf(stderr, "%s: cannot load %s: %s\n", program, argv[1], dlerror());
        return 1;
    }

    Search search{};
    void* exported = nullptr;
    std::memcpy(&exported, &encrypt, sizeof exported);
    search.inside = exported;
    dl_iterate_phdr(CollectSegments, &search);
    if (search.segments.empty()) {
        std::fprintf(stderr, "%s: the export lies in no loaded segment\n", program);
        return 1;
    }

    // The key block: the schedule, found once, and any copy of the key
    // outside it.
    const pzorvix::KeySchedule128 schedule = pzorvix::aes::ExpandKey128(key);
    const auto schedules = Find(search.segments, &schedule, sizeof schedule);
    if (schedules.size() != 1) {
        std::fprintf(stderr,
                     "%s: the schedule of the build's key is %zu times in the module's image, "
                     "not once\n",
                     program, schedules.size());
        return 1;
    }
    // Both searches come before any marking, which would make the second
    // search's own comparisons depend on secret bytes.
    const std::uint8_t* const block = schedules.front();
    std::vector<const std::uint8_t*> keyCopies;
    for (const std::uint8_t* at : Find(search.segments, key.data(), key.size())) {
        if (at < block || at >= block + sizeof schedule) keyCopies.push_back(at);
    }
    Secret(block, sizeof schedule);
    for (const std::uint8_t* at : keyCopies) {
        Secret(at, key.size());
    }
    std::printf(
        "key block: the %zu-byte schedule at image offset 0x%zx, %zu other copies of the key\n",
        sizeof schedule, static_cast<std::size_t>(block - search.segments.front().begin),
        keyCopies.size());

    // A few calls: memcheck follows definedness exactly, so one call shows
    // every branch and address that depends on a secret; more calls show
    // that the first call's one-time work (the CPU check) changes nothing.
    constexpr int kCalls = 3;
    unsigned long reports = 0;
    int checked = 0;
    for (int call = 1; call <= kCalls; ++call) {
        std::uint8_t sn[32];
        std::memcpy(sn, kSerial, sizeof sn);
        Secret(sn, sizeof sn);
        char token[65];
        std::int32_t count = 0;
        const std::time_t before = std::time(nullptr);
        const std::string name = "PZ_Orvix_EncryptoSN, call " + std::to_string(call);
        const unsigned long reportsBefore = reports;
        constant_time::RunCase(name.c_str(), reports, [&] { count = encrypt(sn, token); });
        const std::time_t after = std::time(nullptr);
        // A call without reports must show that the secrets reached the
        // token, so that the marks were on what the call read (a table
        // lookup at a secret address, which memcheck reports, gives a value
        // it counts as public): each character of the two blocks' text
        // holds secret bits (characters 0 to 41; 42 straddles the second
        // block and the nonce), and the nonce's characters hold none (48 to
        // 63 and the zero byte). Memcheck follows definedness through adds
        // and multiplies a whole lane at a time, so the characters computed
        // in one lane with character 42 may count as secret too: 43 in the
        // SSSE3 text's 16-bit lanes, 40 to 47 in the portable text's 64-bit
        // words of eight characters.
        if (reports == reportsBefore &&
            (!constant_time::AllSecret(token, 42) || !constant_time::NoneSecret(token + 48, 17))) {
            std::fprintf(stderr,
                         "%s: the token's definedness is not that of secret blocks and a public "
                         "nonce: the marks missed what the call read\n",
                         program);
            return 1;
        }
        Public(token, sizeof token);
        if (count != pzorvix::kTokenLength) {
            std::fprintf(stderr, "%s: the export returned %d\n", program, static_cast<int>(count));
            return 1;
        }
        // The call did the whole job on the marked bytes: its token is the
        // library's for the second it read.
        if (before == after) {
            char expected[65];
            pzorvix::EncodeToken(key, kSerial, expected, static_cast<std::int64_t>(before));
            if (std::strcmp(token, expected) != 0) {
                std::fprintf(stderr, "%s: token %s, the library's is %s\n", program, token,
                             expected);
                return 1;
            }
            ++checked;
        }
    }
    if (checked == 0) {
        std::fprintf(stderr, "%s: the clock moved during every call; no token was checked\n",
                     program);
        return 1;
    }
    std::printf("ct_module_host: %d calls, %d tokens checked, %lu reports\n", kCalls, checked,
                reports);
    return reports == 0 ? 0 : 1;
}
