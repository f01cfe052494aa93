// Loading and unloading the module a thousand times, with calls between:
// every load gives tokens that read back to the field, each unload removes
// the module from the process, and the process ends with the descriptors
// it started with and no more mappings than a few.
//
// Loads: PZORVIX_RELOADS in the environment, else 1000.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "module.hpp"
#include "pzorvix.h"
#include "testing.hpp"

namespace {

using testing_support::Bytes;
using testing_support::EncryptFn;
using testing_support::FindExport;

int Reloads() {
    const char* env = std::getenv("PZORVIX_RELOADS");
    const long n = env != nullptr ? std::strtol(env, nullptr, 10) : 1000;
    return n > 0 ? static_cast<int>(n) : 1;
}

int OpenDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int n = 0;
    while (readdir(dir) != nullptr)
        ++n;
    closedir(dir);
    return n;
}

int Mappings() {
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);)
        ++n;
    return n;
}

bool ModuleMapped() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find("libPzOrvix.so") != std::string::npos) return true;
    }
    return false;
}

// One load, `calls` calls and an unload. Returns "" or what went wrong.
std::string LoadCallUnload(const Bytes& key, const std::uint8_t* sn, int calls,
                           std::string& lastGood) {
    void* handle = dlopen(PZORVIX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return std::string("dlopen: ") + dlerror();
    const EncryptFn encrypt = FindExport(handle);
    if (encrypt == nullptr) return "no PZ_Orvix_EncryptoSN";
    for (int i = 0; i < calls; ++i) {
        char out[PZ_ORVIX_TOKEN_SIZE];
        const std::time_t before = std::time(nullptr);
        if (encrypt(sn, out) != PZ_ORVIX_TOKEN_LENGTH) return "a call did not return 64";
        const std::time_t after = std::time(nullptr);
        const std::string token(out, 64);
        if (token == lastGood) continue;
        const auto read = testing_support::ReadTokenWithOracle(key, token);
        if (read.serial != Bytes(sn, sn + PZ_ORVIX_SN_SIZE)) return "token " + token;
        if (read.nonce.size() != 16 ||
            !testing_support::SecondWithNonce(read.nonce.data(), before, after)) {
            return "nonce of token " + token;
        }
        lastGood = token;
    }
    if (dlclose(handle) != 0) return std::string("dlclose: ") + dlerror();
    if (dlopen(PZORVIX_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD) != nullptr) return "still loaded";
    return "";
}

TEST(Reload, AThousandLoadsAndUnloadsLeaveNothingBehind) {
    const Bytes key = testing_support::ReadKeyFile(PZORVIX_KEY_FILE);
    const std::uint8_t sn[PZ_ORVIX_SN_SIZE] = {'S', 'N', '-', 'R', 'E', 'L', 'O', 'A', 'D'};
    std::string lastGood;
    // The first load sets up what the loader keeps for good.
    ASSERT_EQ(LoadCallUnload(key, sn, 3, lastGood), "");
    ASSERT_FALSE(ModuleMapped());
    const int descriptors = OpenDescriptors();
    const int mappings = Mappings();

    const int loads = Reloads();
    for (int i = 0; i < loads; ++i) {
        const std::string problem = LoadCallUnload(key, sn, 3, lastGood);
        ASSERT_EQ(problem, "") << "load " << i;
    }
    EXPECT_FALSE(ModuleMapped());
    EXPECT_EQ(OpenDescriptors(), descriptors);
    // A mapping kept by each load would add one per load; the allocator and
    // the sanitizer and Valgrind runtimes may split or merge a few of their own.
    EXPECT_LE(Mappings(), mappings + 8);
}

}  // namespace
