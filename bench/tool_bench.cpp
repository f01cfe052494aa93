// The pzorvix tool's throughput against the export's own: in one run, the
// export's time per call, then the tool's encode and decode of a million
// lines each through files, per line, and each as a ratio to the export.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using ExportFn = std::int32_t (*)(const std::uint8_t*, char*);

constexpr std::size_t kLines = 1000000;
constexpr int kRounds = 3;  // the best of these stands for each figure

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The export's time per call, the best of kRounds rounds of kLines calls.
double ExportNanoseconds(ExportFn encrypt) {
    std::uint8_t field[32] = {'S', 'N', '-'};
    char token[65];
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const Clock::time_point start = Clock::now();
        for (std::size_t i = 0; i < kLines; ++i) {
            field[3] = static_cast<std::uint8_t>('0' + i % 10);
            if (encrypt(field, token) != 64) std::abort();
        }
        best = std::min(best, Seconds(Clock::now() - start) * 1e9 / kLines);
    }
    return best;
}

// Runs the tool with `args`, standard input from `in` and output to `out`;
// returns the wall time in seconds, or a negative value when it fails.
double RunTool(const std::vector<std::string>& args, const std::string& in,
               const std::string& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const Clock::time_point start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return -1;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = Seconds(Clock::now() - start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

double BestOf(const std::vector<std::string>& args, const std::string& in, const std::string& out) {
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const double seconds = RunTool(args, in, out);
        if (seconds < 0) {
            std::fprintf(stderr, "%s failed\n", args[1].c_str());
            std::exit(1);
        }
        best = std::min(best, seconds);
    }
    return best * 1e9 / kLines;
}

}  // namespace

int main() {
    void* module = dlopen(PZORVIX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    void* symbol = module != nullptr ? dlsym(module, "PZ_Orvix_EncryptoSN") : nullptr;
    if (symbol == nullptr) {
        std::fprintf(stderr, "cannot load the export from %s\n", PZORVIX_MODULE_PATH);
        return 1;
    }
    ExportFn encrypt = nullptr;
    std::memcpy(&encrypt, &symbol, sizeof encrypt);

    std::string dir =
        (std::filesystem::temp_directory_path() / "pzorvix-tool-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) return 1;
    const std::string serials = dir + "/serials";
    const std::string tokens = dir + "/tokens";
    const std::string decoded = dir + "/decoded";
    {
        std::FILE* file = std::fopen(serials.c_str(), "w");
        if (file == nullptr) return 1;
        for (std::size_t i = 0; i < kLines; ++i)
            std::fprintf(file, "SN-%07zu\n", i);
        if (std::fclose(file) != 0) return 1;
    }

    const double exportNs = ExportNanoseconds(encrypt);
    const double encodeNs = BestOf({PZORVIX_TOOL_PATH, "encode"}, serials, tokens);
    const double decodeNs =
        BestOf({PZORVIX_TOOL_PATH, "decode", "--key-file", PZORVIX_KEY_FILE}, tokens, decoded);
    std::filesystem::remove_all(dir);

    std::printf("pzorvix over %zu lines, best of %d runs, against the export's own time\n", kLines,
                kRounds);
    std::printf("  export, per call          %7.1f ns\n", exportNs);
    std::printf("  pzorvix encode, per line  %7.1f ns  %.2fx the export\n", encodeNs,
                encodeNs / exportNs);
    std::printf("  pzorvix decode, per line  %7.1f ns  %.2fx the export\n", decodeNs,
                decodeNs / exportNs);
    const bool met = encodeNs <= 2 * exportNs && decodeNs <= 2 * exportNs;
    std::printf("  target: at most 2x each: %s\n", met ? "met" : "missed");
    return 0;
}
