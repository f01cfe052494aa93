// The test support's key-file reader, which every test and benchmark reads
// the build's key with, against the key-file cases all readers share.
#include <array>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "testing.hpp"

namespace testing_support {
namespace {

// A fresh directory for one case, removed with what it holds.
class CaseDir {
  public:
    CaseDir() {
        std::random_device seed;
        // Two random draws go into the name, so that test processes running at once are unlikely
        // to share a directory.
        path_ = std::filesystem::temp_directory_path() /
                ("pzorvix-key-file-" + std::to_string(seed()) + std::to_string(seed()));
        std::filesystem::create_directory(path_);
    }
    ~CaseDir() {
        std::error_code ignored;
        // The error_code overload reports failure without throwing, since an exception leaving a
        // destructor would end the program.
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the same directory a second time, perhaps while the other still uses it.
    CaseDir(const CaseDir&) = delete;
    CaseDir& operator=(const CaseDir&) = delete;
    std::string path() const {
        return path_.string();
    }

  private:
    std::filesystem::path path_;
};

TEST(SupportKeyFile, ReadsEveryCaseOfTheSharedTableAsItSays) {
    const Bytes expected = FromHex("000102030405060708090a0b0c0d0e0f");
    for (const KeyFileCase& c : ReadKeyFileCases(PZORVIX_KEY_FILE_CASES)) {
        SCOPED_TRACE(c.name);
        // Made anew in each pass and removed at its end, also on `continue`, so no case sees
        // another's files.
        CaseDir dir;
        const std::string path = MakeKeyFileCase(c, dir.path());
        if (path.empty()) {
            std::printf("not on this system: the case \"%s\"\n", c.name.c_str());
            continue;
        }
        std::array<std::uint8_t, 16> key{};
        const KeyFileResult result = ReadKeyFileChecked(path, key);
        if (c.ok) {
            EXPECT_EQ(result.code, "") << result.problem;
            EXPECT_EQ(Bytes(key.begin(), key.end()), expected);
        } else {
            EXPECT_EQ(result.code, c.code) << result.problem;
            EXPECT_NE(result.problem, "");
            // These digits are part of the expected key's hex text (00 01 02 03 04 05 ...), so a
            // message quoting that stretch of the key fails here.
            EXPECT_EQ(result.problem.find("0102030405"), std::string::npos) << result.problem;
        }
#if !defined(_WIN32)
        // Compared for accepted and refused files alike.
        EXPECT_EQ(!result.warning.empty(), c.warns) << result.warning;
#endif
    }
}

}  // namespace
}  // namespace testing_support
