// The pzorvix tool's throughput against the export's own: in one run, the
// export's time per call, then the tool's encode and decode of a million
// lines each through files, per line, each as a ratio to the export, and
// decode under a ring of three keys against decode under one. The tokens
// decoded are made for a million consecutive seconds, so that their nonces
// cover the whole range. Prints the figures and exits with 1 when a target
// is missed; --smoke runs a few thousand lines once and gives no verdict.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support.hpp"
#include "token/token.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using ExportFn = std::int32_t (*)(const std::uint8_t*, char*);

constexpr double kToolTarget = 2.0;  // per line, against one call of the export
constexpr double kRingTarget = 1.2;  // a ring of three, token under the first, against one key

std::size_t g_lines = 1000000;
int g_rounds = 7;  // the best of these stands for each figure

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The export's time per call, over g_lines calls.
double ExportNanoseconds(ExportFn encrypt) {
    std::uint8_t field[32] = {'S', 'N', '-'};
    char token[65];
    const Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < g_lines; ++i) {
        field[3] = static_cast<std::uint8_t>('0' + i % 10);
        if (encrypt(field, token) != 64) std::abort();
    }
    return Seconds(Clock::now() - start) * 1e9 / static_cast<double>(g_lines);
}

// Runs the tool with `args`, standard input from `in` and output to `out`;
// returns the wall time per line in nanoseconds, or exits when it fails.
double RunTool(const std::vector<std::string>& args, const std::string& in,
               const std::string& out) {
    // A file left by the run before would be truncated inside the timing.
    unlink(out.c_str());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const Clock::time_point start = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned == 0) waitpid(pid, &status, 0);
    const double seconds = Seconds(Clock::now() - start);
    if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        (void)std::fprintf(stderr, "pzorvix %s failed\n", args[1].c_str());
        std::exit(2);
    }
    return seconds * 1e9 / static_cast<double>(g_lines);
}

void WriteKeyFile(const std::string& path, const char* hex) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || write(fd, hex, std::strlen(hex)) < 0 || close(fd) != 0) std::exit(2);
}

// The number of lines of the file at `path`.
std::size_t LineCount(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return 0;
    std::size_t count = 0;
    for (int c; (c = std::fgetc(file)) != EOF;) {
        if (c == '\n') ++count;
    }
    (void)std::fclose(file);
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = argc == 2 && std::string(argv[1]) == "--smoke";
    if (argc > 2 || (argc == 2 && !smoke)) {
        (void)std::fprintf(stderr, "usage: %s [--smoke]\n", argv[0]);
        return 2;
    }
    if (smoke) {
        g_lines = 5000;
        g_rounds = 1;
    }
    void* module = dlopen(PZORVIX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    void* symbol = module != nullptr ? dlsym(module, "PZ_Orvix_EncryptoSN") : nullptr;
    if (symbol == nullptr) {
        (void)std::fprintf(stderr, "cannot load the export from %s\n", PZORVIX_MODULE_PATH);
        return 2;
    }
    ExportFn encrypt = nullptr;
    std::memcpy(&encrypt, &symbol, sizeof encrypt);
    std::array<std::uint8_t, 16> key{};
    std::string problem;
    if (!testing_support::LoadKeyFile(PZORVIX_KEY_FILE, key, problem)) {
        (void)std::fprintf(stderr, "%s\n", problem.c_str());
        return 2;
    }

    std::string dir =
        (std::filesystem::temp_directory_path() / "pzorvix-tool-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) return 2;
    const std::string serials = dir + "/serials";
    const std::string tokens = dir + "/tokens";
    const std::string encoded = dir + "/encoded";
    const std::string decoded = dir + "/decoded";
    const std::string other1 = dir + "/other1.key";
    const std::string other2 = dir + "/other2.key";
    WriteKeyFile(other1, "2b7e151628aed2a6abf7158809cf4f3c\n");
    WriteKeyFile(other2, "3c4fcf098815f7aba6d2ae2816157e2b\n");
    {
        std::FILE* s = std::fopen(serials.c_str(), "w");
        std::FILE* t = std::fopen(tokens.c_str(), "w");
        if (s == nullptr || t == nullptr) return 2;
        for (std::size_t i = 0; i < g_lines; ++i) {
            char serial[32] = {};
            (void)std::snprintf(serial, sizeof serial, "SN-%07zu", i);
            if (std::fprintf(s, "%s\n", serial) < 0) return 2;
            char token[65] = {};
            pzorvix::EncodeToken(key, reinterpret_cast<const std::uint8_t*>(serial), token,
                                 static_cast<std::int64_t>(i));
            if (std::fprintf(t, "%s\n", token) < 0) return 2;
        }
        if (std::fclose(s) != 0 || std::fclose(t) != 0) return 2;
    }

    const std::string tool = PZORVIX_TOOL_PATH;
    const std::string mine = PZORVIX_KEY_FILE;
    struct Figure {
        const char* name;
        std::vector<std::string> args;
        const std::string* in;
        double best = 1e30;
    };
    std::vector<Figure> figures = {
        {"pzorvix encode", {tool, "encode"}, &serials},
        {"pzorvix decode", {tool, "decode", "--key-file", mine}, &tokens},
        {"decode --json", {tool, "decode", "--json", "--key-file", mine}, &tokens},
        {"ring of 3, first key",
         {tool, "decode", "--key-file", mine, "--key-file", other1, "--key-file", other2},
         &tokens},
        {"ring of 3, last key",
         {tool, "decode", "--key-file", other1, "--key-file", other2, "--key-file", mine},
         &tokens},
    };
    double exportNs = 1e30;
    // The rounds interleave the runs, so that every figure sees the same
    // states of a shared machine.
    for (int round = 0; round < g_rounds; ++round) {
        exportNs = std::min(exportNs, ExportNanoseconds(encrypt));
        for (Figure& figure : figures) {
            figure.best = std::min(figure.best, RunTool(figure.args, *figure.in,
                                                        figure.in == &serials ? encoded : decoded));
            if (LineCount(figure.in == &serials ? encoded : decoded) != g_lines) {
                (void)std::fprintf(stderr, "%s gave another count of lines than %zu\n", figure.name,
                                   g_lines);
                return 2;
            }
        }
    }
    std::filesystem::remove_all(dir);

    const double encodeNs = figures[0].best;
    const double decodeNs = figures[1].best;
    const double ringNs = figures[3].best;
    std::printf("pzorvix over %zu lines (nonces over the whole range), best of %d runs\n", g_lines,
                g_rounds);
    std::printf("  export, per call                %7.1f ns\n", exportNs);
    for (const Figure& figure : figures) {
        std::printf("  %-30s %7.1f ns  %.2fx the export\n", figure.name, figure.best,
                    figure.best / exportNs);
    }
    if (smoke) {
        std::printf("  smoke run: no verdict\n");
        return 0;
    }
    const bool encodeMet = encodeNs <= kToolTarget * exportNs;
    const bool decodeMet = decodeNs <= kToolTarget * exportNs;
    const bool ringMet = ringNs <= kRingTarget * decodeNs;
    std::printf("  encode at most %.1fx the export: %.2fx, %s\n", kToolTarget, encodeNs / exportNs,
                encodeMet ? "met" : "MISSED");
    std::printf("  decode at most %.1fx the export: %.2fx, %s\n", kToolTarget, decodeNs / exportNs,
                decodeMet ? "met" : "MISSED");
    std::printf("  ring of 3, first key, at most %.1fx one key: %.2fx, %s\n", kRingTarget,
                ringNs / decodeNs, ringMet ? "met" : "MISSED");
    return encodeMet && decodeMet && ringMet ? 0 : 1;
}
