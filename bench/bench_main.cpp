// Loads the module, checks that every peer makes the library's token, runs
// the benchmarks and prints how the library's time compares with each peer's.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "bench_env.hpp"
#include "cipher/aes_impl.hpp"
#include "peers.hpp"
#include "support.hpp"
#include "token/token.hpp"

namespace bench {
namespace {

ExportFn g_export = nullptr;
pzorvix::Block g_masterKey{};

bool LoadModule() {
    void* handle = dlopen(PZORVIX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        (void)std::fprintf(stderr, "cannot load %s: %s\n", PZORVIX_MODULE_PATH, dlerror());
        return false;
    }
    g_export = testing_support::FindExport(handle);
    if (g_export == nullptr) {
        (void)std::fprintf(stderr, "no PZ_Orvix_EncryptoSN in %s\n", PZORVIX_MODULE_PATH);
        return false;
    }
    return true;
}

// The build's key file.
bool LoadMasterKey() {
    std::string problem;
    if (!testing_support::LoadKeyFile(PZORVIX_KEY_FILE, g_masterKey, problem)) {
        (void)std::fprintf(stderr, "%s\n", problem.c_str());
        return false;
    }
    return true;
}

// Every peer gives the library's token for a fixed clock value, and the
// module gives the library's token for the clock's current second.
bool CheckTokens() {
    const std::int64_t t = 1766400000;
    char expected[65];
    pzorvix::EncodeToken(g_masterKey, kSerial, expected, t);
    char out[65];
    bool ok = true;
    auto expect = [&](const char* who) {
        if (std::strcmp(out, expected) != 0) {
            (void)std::fprintf(stderr, "%s: token %s, the library's is %s\n", who, out, expected);
            ok = false;
        }
    };
    TokenEvpFresh(g_masterKey, kSerial, out, t);
    expect("OpenSSL EVP, fresh context");
    EvpCareful careful;
    careful.Token(g_masterKey, kSerial, out, t);
    expect("OpenSSL EVP, careful");
    TokenAesEncrypt(g_masterKey, kSerial, out, t);
    expect("OpenSSL AES_encrypt");
#if defined(PZORVIX_BENCH_BEARSSL)
    BearSslCt(g_masterKey).Token(kSerial, out, t);
    expect("BearSSL ct");
    BearSslCt64(g_masterKey).Token(kSerial, out, t);
    expect("BearSSL ct64");
#endif

    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::time_t before = std::time(nullptr);
        g_export(kSerial, out);
        if (std::time(nullptr) != before) continue;
        pzorvix::EncodeToken(g_masterKey, kSerial, expected, static_cast<std::int64_t>(before));
        expect("the module");
        return ok;
    }
    (void)std::fprintf(stderr, "the clock kept moving; the module's token was not checked\n");
    return false;
}

// Console output as usual, in colour only on a terminal, and the time of
// each run kept for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    SummaryReporter()
        : ConsoleReporter(isatty(fileno(stdout)) != 0 ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            // With repetitions, the median stands for the benchmark.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Iteration && times_.count(name) != 0) continue;
            times_[name] = run.GetAdjustedRealTime();
        }
    }

    void PrintSummary() const {
        const double* library = Find("BM_Export");
        if (library == nullptr) return;
        std::printf(
            "\nThe export through the module, %.0f ns per token, against the same job on:\n",
            *library);
        const struct {
            const char* name;
            const char* label;
        } peers[] = {
            {"BM_PeerEvpFresh", "OpenSSL EVP, a fresh context per encryption"},
            {"BM_PeerEvpCareful", "OpenSSL EVP, cipher fetched once, one context re-keyed"},
            {"BM_PeerAesEncrypt", "OpenSSL AES_encrypt"},
            {"BM_PeerBearSslCt", "BearSSL ct (constant time, 32-bit bitsliced)"},
            {"BM_PeerBearSslCt64", "BearSSL ct64 (constant time, 64-bit bitsliced)"},
        };
        for (const auto& peer : peers) {
            if (const double* t = Find(peer.name)) {
                std::printf("  %-56s %7.0f ns   library / peer = %.2f\n", peer.label, *t,
                            *library / *t);
            }
        }
        std::printf("The cipher in use: %s\n", pzorvix::AesSelected().Name);
        PrintFloor(*library);
    }

    // The floor (bench/floor_bench.cpp): the token's chain of dependent
    // steps at its tightest, timed as a latency, and the steps off the
    // chain that the call must still take, as they run; the export against
    // their sum. Then the library's own steps one by one, each a call of
    // its entry point timed the same way, which show where the export's
    // time above the floor goes.
    void PrintFloor(double library) const {
        const struct {
            const char* name;
            const char* label;
        } floor[] = {
            {"BM_FloorChain", "the chain: nonce, three blocks, schedule, text"},
            {"BM_FloorClock", "clock read"},
            {"BM_FloorWipes", "wipes: context, derived key, body"},
            {"BM_FloorStackScrub", "scrub of the callees' stack"},
            {"BM_FloorRegisterClear", "a call that clears the registers on return"},
        };
        const struct {
            const char* name;
            const char* label;
        } steps[] = {
            {"BM_FloorNonce", "nonce block from the second"},
            {"BM_FloorMasterBlock", "master-key block"},
            {"BM_FloorDerivedSchedule", "derived key's schedule"},
            {"BM_FloorTwoBlocks", "the two blocks of the serial field"},
            {"BM_FloorBase64", "the body's Base64 text"},
        };
        // The tight chain is written with AES-NI: it is the export's floor
        // only where the export chose the AES instructions.
        if (&pzorvix::AesSelected() == pzorvix::AesHardware()) {
            double sum = 0;
            double chain = 0;
            std::printf("\nThe floor of one token:\n");
            for (std::size_t i = 0; i < sizeof floor / sizeof floor[0]; ++i) {
                const double* t = Find(floor[i].name);
                if (t == nullptr) return;
                std::printf("  %-56s %7.1f ns\n", floor[i].label, *t);
                sum += *t;
                if (i < 2) chain = sum;
            }
            std::printf("  %-56s %7.1f ns   export / floor = %.2f\n", "the floor", sum,
                        library / sum);
            std::printf("  %-56s %7.1f ns   export / that = %.2f\n",
                        "the floor without wipes, scrub and clearing", chain, library / chain);
            if (const double* cycle = Find("BM_CpuCycle")) {
                std::printf("  %-56s %7.0f cycles (%.2f GHz by a chain of adds)\n", "the floor",
                            sum * 100 / *cycle, 100 / *cycle);
            }
        } else {
            std::printf(
                "\nThe floor is measured for the AES instructions, which the export "
                "does not use here.\n");
        }
        std::printf("The library's steps one by one, each a call of its entry point:\n");
        for (const auto& step : steps) {
            if (const double* t = Find(step.name)) {
                std::printf("  %-56s %7.1f ns\n", step.label, *t);
            }
        }
    }

  private:
    const double* Find(const std::string& prefix) const {
        for (const auto& entry : times_) {
            if (entry.first.rfind(prefix, 0) == 0 &&
                (entry.first.size() == prefix.size() || entry.first[prefix.size()] == '/')) {
                return &entry.second;
            }
        }
        return nullptr;
    }

    std::map<std::string, double> times_;
};

}  // namespace

const std::uint8_t kSerial[32] = {'S', 'N', '-', '2', '0', '2', '6', '-', '0', '0', '0', '1'};

ExportFn Export() {
    return g_export;
}

const pzorvix::Block& MasterKey() {
    return g_masterKey;
}

}  // namespace bench

int main(int argc, char** argv) {
    // A shared machine's load comes and goes: by default every benchmark runs
    // five times, interleaved at random with the others, and the median
    // counts. Flags given on the command line come later and win.
    std::vector<char*> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=5";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char aggregates[] = "--benchmark_report_aggregates_only=true";
    args.insert(args.begin() + 1, {repetitions, interleave, aggregates});
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    if (!bench::LoadModule() || !bench::LoadMasterKey() || !bench::CheckTokens()) return 1;
    bench::SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
    benchmark::Shutdown();
    return 0;
}
