// The Python examples against the tool: host.py makes a token through the
// module that pzorvix decode reads; reader.py reads the tool's tokens as
// pzorvix decode does.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.hpp"

namespace pzorvix::tool_tests {
namespace {

using ::testing::HasSubstr;

const std::string kHostPython = PZORVIX_HOST_PYTHON;
const std::string kReaderPython = PZORVIX_READER_PYTHON;

#define SKIP_WITHOUT_PYTHON(python) \
    if ((python).empty())           \
    GTEST_SKIP() << "skipped: no python3 interpreter was found when the build was configured"

// The interpreter chosen at configure time had the package; say so plainly
// if it has gone since.
#define SKIP_WITHOUT_CRYPTOGRAPHY(python)                                                \
    if ((python).empty())                                                                \
        GTEST_SKIP() << "skipped: no python3 with the 'cryptography' package (Debian: "  \
                        "python3-cryptography) was found when the build was configured"; \
    if (RunProgram({python, "-c", "import cryptography"}).status != 0)                   \
    GTEST_SKIP() << "skipped: " << (python) << " cannot import the 'cryptography' package"

TEST(HostPy, RefusesASerialThatDoesNotFit) {
    SKIP_WITHOUT_PYTHON(kHostPython);
    const Outcome refused = RunProgram({kHostPython, PZORVIX_HOST_PY, std::string(33, 'S')});
    EXPECT_EQ(refused.status, 2);
    EXPECT_THAT(refused.err, HasSubstr("serial number is 33 bytes; at most 32 fit"));
    EXPECT_EQ(refused.out, "");
}

TEST(HostPy, MakesATokenThatTheToolReadsBack) {
    SKIP_WITHOUT_PYTHON(kHostPython);
    if (!std::string(PZORVIX_SANITIZE).empty()) {
        GTEST_SKIP() << "skipped: this module is built with -fsanitize=" PZORVIX_SANITIZE
                        ", which an uninstrumented python3 cannot load";
    }
    for (const std::string& serial :
         std::vector<std::string>{"SN-py-1", "0123456789ABCDEF0123456789abcdef", "x"}) {
        const Outcome made =
            RunProgram({kHostPython, PZORVIX_HOST_PY, "--library", kModule, serial});
        ASSERT_EQ(made.status, 0) << made.err;
        ASSERT_EQ(made.out.size(), 65u) << made.out;
        const Outcome decoded = Tool({"decode", "--key-file", kKeyFile, made.out.substr(0, 64)});
        EXPECT_EQ(decoded.status, 0) << decoded.err;
        EXPECT_THAT(decoded.out, HasSubstr("\ttext\t" + serial + "\n"));
    }
}

TEST(ReaderPy, ReadsTheToolsTokensAsTheToolDoes) {
    SKIP_WITHOUT_CRYPTOGRAPHY(kReaderPython);
    const Outcome text = Tool({"encode", "SN-reader", "0123456789ABCDEF0123456789abcdef"});
    const Outcome hex = Tool({"encode", "--hex", "00ff0010", std::string(64, 'e'), "00"});
    ASSERT_EQ(text.status, 0) << text.err;
    ASSERT_EQ(hex.status, 0) << hex.err;
    std::vector<std::string> tokens = Lines(text.out + hex.out);
    // The tool's reader and OpenSSL's format-built token stand for each other
    // here; one made under the build key with a nonce of the largest value.
    tokens.push_back(
        MakeToken(KeyFromFile(kKeyFile), Field("SN-max"), "32767" + std::string(11, '\0')));

    std::vector<std::string> args{kReaderPython, PZORVIX_READER_PY, kKeyFile};
    args.insert(args.end(), tokens.begin(), tokens.end());
    const Outcome read = RunProgram(args);
    ASSERT_EQ(read.status, 0) << read.err;
    std::vector<std::string> decodeArgs{"decode", "--key-file", kKeyFile};
    decodeArgs.insert(decodeArgs.end(), tokens.begin(), tokens.end());
    const Outcome decoded = Tool(decodeArgs);
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(read.out, decoded.out);
    EXPECT_THAT(read.out, HasSubstr("\ttext\tSN-reader\n"));
    EXPECT_THAT(read.out, HasSubstr("\thex\t00ff0010" + std::string(56, '0') + "\n"));
    EXPECT_THAT(read.out, HasSubstr("32767\ttext\tSN-max\n"));

    std::string padded = tokens[0];
    padded[63] = '=';
    const Outcome refused = RunProgram({kReaderPython, PZORVIX_READER_PY, kKeyFile, padded});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("token 1"));
}

}  // namespace
}  // namespace pzorvix::tool_tests
