// The Python examples against the tool: host.py makes a token through the
// module that pzorvix decode reads; reader.py reads the tool's tokens as
// pzorvix decode does.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.hpp"

namespace pzorvix::tool_tests {
namespace {

using ::testing::HasSubstr;

// Runs the two Python examples as child processes and judges them by exit status, standard output
// and standard error. The host.py cases pass a serial in, cut the 64-byte token out of the output
// and give it to the tool's decode with kKeyFile, so a token counts as good when its serial comes
// back. The reader.py cases go the other way: the tool's tokens are read by the script, whose
// output must equal decode's. Cases that need files of their own build them in a ScratchDir.
const std::string kHostPython = PZORVIX_HOST_PYTHON;
const std::string kReaderPython = PZORVIX_READER_PYTHON;

// The cases run where tests/tool/CMakeLists.txt registers them: the HostPy
// ones where the build machine's python3 can load this build's module, the
// ReaderPy ones where a python3 with the cryptography package was found.
TEST(HostPy, RefusesASerialThatDoesNotFit) {
    // 33 bytes is one more than the longest serial, so this sits right on the limit; the next test
    // passes 32 bytes and expects success.
    const Outcome refused = RunProgram({kHostPython, PZORVIX_HOST_PY, std::string(33, 'S')});
    EXPECT_EQ(refused.status, 2);
    EXPECT_THAT(refused.err, HasSubstr("serial number is 33 bytes; at most 32 fit"));
    EXPECT_EQ(refused.out, "");
}

TEST(HostPy, MakesATokenThatTheToolReadsBack) {
    // An ordinary serial, one that fills the 32 bytes and leaves no room for padding, and the
    // shortest one that is not empty.
    for (const std::string& serial :
         std::vector<std::string>{"SN-py-1", "0123456789ABCDEF0123456789abcdef", "x"}) {
        const Outcome made =
            RunProgram({kHostPython, PZORVIX_HOST_PY, "--library", kModule, serial});
        ASSERT_EQ(made.status, 0) << made.err;
        // 64 bytes of token and the newline; the substr below drops that newline before decode
        // sees the token.
        ASSERT_EQ(made.out.size(), 65u) << made.out;
        const Outcome decoded = Tool({"decode", "--key-file", kKeyFile, made.out.substr(0, 64)});
        EXPECT_EQ(decoded.status, 0) << decoded.err;
        // The tab before and the newline after pin the whole serial, so extra or lost bytes fail.
        // The nonce in front is left open because the test does not know it.
        EXPECT_THAT(decoded.out, HasSubstr("\ttext\t" + serial + "\n"));
    }
}

TEST(ReaderPy, ReadsTheToolsTokensAsTheToolDoes) {
    // Without --hex, hexadecimal digits are ordinary text, so the second serial is 32 characters
    // and not 16 bytes.
    const Outcome text = Tool({"encode", "SN-reader", "0123456789ABCDEF0123456789abcdef"});
    // A short value that decode pads with zeros, a full 32 bytes of 0xee, and a lone zero byte.
    const Outcome hex = Tool({"encode", "--hex", "00ff0010", std::string(64, 'e'), "00"});
    ASSERT_EQ(text.status, 0) << text.err;
    ASSERT_EQ(hex.status, 0) << hex.err;
    std::vector<std::string> tokens = Lines(text.out + hex.out);
    // The tool's reader and OpenSSL's format-built token stand for each other
    // here; one made under the build key with a nonce of the largest value.
    tokens.push_back(
        MakeToken(KeyFromFile(kKeyFile), Field("SN-max"), "32767" + std::string(11, '\0')));

    // Both programs get the same key file and the same six tokens in the same order, so their
    // outputs can be compared as a whole.
    std::vector<std::string> args{kReaderPython, PZORVIX_READER_PY, kKeyFile};
    args.insert(args.end(), tokens.begin(), tokens.end());
    const Outcome read = RunProgram(args);
    ASSERT_EQ(read.status, 0) << read.err;
    std::vector<std::string> decodeArgs{"decode", "--key-file", kKeyFile};
    decodeArgs.insert(decodeArgs.end(), tokens.begin(), tokens.end());
    const Outcome decoded = Tool(decodeArgs);
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(read.out, decoded.out);
    // Equal outputs could still be wrong in the same way, so three lines are checked against known
    // values. 00ff0010 is 8 digits, and 56 zeros fill the field to 64; it is shown as hex because
    // it is not text.
    EXPECT_THAT(read.out, HasSubstr("\ttext\tSN-reader\n"));
    EXPECT_THAT(read.out, HasSubstr("\thex\t00ff0010" + std::string(56, '0') + "\n"));
    EXPECT_THAT(read.out, HasSubstr("32767\ttext\tSN-max\n"));

    // A valid token with its last byte, index 63, replaced, so the padding sign is the one thing
    // wrong with it. A refused token gives status 1, an unusable key file status 2.
    std::string padded = tokens[0];
    padded[63] = '=';
    const Outcome refused = RunProgram({kReaderPython, PZORVIX_READER_PY, kKeyFile, padded});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("token 1"));
}

// host.py without --library, in a checkout whose build/ holds the build
// trees of a case: the module it takes, and that it says so.
struct BuildTree {
    // Directory under build/, which is also how host.py's message tells the trees apart.
    std::string name;
    int age;  // seconds since its module was built
    // Written to the tree's CMakeCache.txt. The directory name does not carry it: tsan-old below
    // counts as a plain build.
    bool sanitized;
};
struct HostChoiceCase {
    const char* what;
    std::vector<BuildTree> trees;
    bool libraryVariable;  // PZORVIX_LIBRARY names the build's module
    int status;
    std::string said;  // on standard error
};

TEST(HostPy, ChoosesTheModuleAsDocumented) {
    // With a sanitizer set for this build, the loop skips the cases that expect a token and still
    // runs the two that expect a refusal.
    const bool loadable = std::string(PZORVIX_SANITIZE).empty();
    const std::vector<HostChoiceCase> cases = {
        {"the README's quick start and test command: release and ci, ci newer",
         {{"release", 60, false}, {"ci", 1, false}},
         false,
         0,
         "build/release/bin/libPzOrvix.so.1 (the release build tree; its key file is "},
        {"no release tree: the most recently built",
         {{"ci", 60, false}, {"memcheck", 1, false}, {"tsan-old", 120, false}},
         false,
         0,
         "build/memcheck/bin/libPzOrvix.so.1 (the most recently built of 3 build trees"},
        {"a newer sanitizer build is left out",
         {{"ci", 60, false}, {"asan", 1, true}},
         false,
         0,
         "build/ci/bin/libPzOrvix.so.1 (the build tree;"},
        {"PZORVIX_LIBRARY before the build trees",
         {{"release", 1, false}},
         true,
         0,
         " (PZORVIX_LIBRARY)"},
        {"no module anywhere", {}, false, 1, "no PzOrvix module beside host.py or in a build tree"},
        {"sanitizer builds only",
         {{"asan", 1, true}},
         false,
         1,
         "no PzOrvix module beside host.py"},
    };
    for (const HostChoiceCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.status == 0 && !loadable) continue;
        ScratchDir checkout;
        namespace fs = std::filesystem;
        fs::create_directories(checkout / "examples/python");
        fs::copy_file(PZORVIX_HOST_PY, checkout / "examples/python/host.py");
        for (const BuildTree& tree : c.trees) {
            // The layout must match the paths expected in `said`, such as
            // build/ci/bin/libPzOrvix.so.1.
            const std::string bin = checkout / ("build/" + tree.name + "/bin");
            fs::create_directories(bin);
            // The trees hold copies of one module, so the token cannot show which was taken; the
            // line on standard error does.
            fs::copy_file(kModule, bin + "/libPzOrvix.so.1");
            // Set by hand, since copies made moments apart would not differ reliably in age. In
            // the second case memcheck is 1 second old against 60 and 120, so it is the newest.
            fs::last_write_time(bin + "/libPzOrvix.so.1",
                                fs::file_time_type::clock::now() - std::chrono::seconds(tree.age));
            WriteFile(checkout / ("build/" + tree.name + "/master.key"), ReadFile(kKeyFile));
            WriteFile(checkout / ("build/" + tree.name + "/CMakeCache.txt"),
                      tree.sanitized ? "PZORVIX_SANITIZE:STRING=address\n"
                                     : "PZORVIX_SANITIZE:STRING=\n");
        }
        // env drops a PZORVIX_LIBRARY inherited from whoever runs the tests, which would otherwise
        // override the trees. Its options come first, then assignments, then the command, so the
        // order of these pushes matters.
        std::vector<std::string> argv{"/usr/bin/env", "-u", "PZORVIX_LIBRARY"};
        if (c.libraryVariable) argv.push_back("PZORVIX_LIBRARY=" + kModule);
        argv.insert(argv.end(), {kHostPython, checkout / "examples/python/host.py", "SN-choice"});
        const Outcome made = RunProgram(argv);
        EXPECT_EQ(made.status, c.status) << made.err;
        EXPECT_THAT(made.err, HasSubstr(c.said));
        // Exactly one line, on success as on refusal, so a warning or a Python traceback fails the
        // case.
        EXPECT_EQ(Lines(made.err).size(), 1u) << made.err;
        if (c.status != 0) continue;
        ASSERT_EQ(made.out.size(), 65u) << made.out;
        const Outcome decoded = Tool({"decode", "--key-file", kKeyFile, made.out.substr(0, 64)});
        EXPECT_THAT(decoded.out, HasSubstr("\ttext\tSN-choice\n"));
    }
}

// reader.py refuses a key file it cannot use with one line and exit 2.
TEST(ReaderPy, RefusesAnUnusableKeyFileInOneLine) {
    ScratchDir scratch;
    // Either line alone would be a key of 32 digits; together they are refused.
    WriteFile(scratch / "two.key", std::string(32, 'a') + "\n" + std::string(32, 'b') + "\n");
    // 0xff and 0xfe do not occur in UTF-8, so a reader that decodes the file as text must still
    // end in the one-line message.
    WriteFile(scratch / "binary.key", "\xff\xfe" + std::string(32, '0'));
    // Starts with 32 good digits, so reading only the beginning of the file would wrongly accept
    // it.
    WriteFile(scratch / "long.key", std::string(32, '0') + std::string(5000, ' '));
    std::filesystem::create_directory(scratch / "dir.key");
    const struct {
        std::string file;
        std::string said;
    } cases[] = {
        {scratch / "missing.key",
         "missing.key: cannot read the key file: No such file or directory"},
        {scratch / "dir.key", "dir.key: cannot read the key file: Is a directory"},
        {scratch / "two.key", "two.key: not a key file of 32 hexadecimal digits"},
        {scratch / "binary.key", "binary.key: not a key file of 32 hexadecimal digits"},
        {scratch / "long.key", "long.key: not a key file of 32 hexadecimal digits"},
    };
    // A good token, so that the key file is the one reason left for a refusal.
    const Outcome token = Tool({"encode", "SN-reader"});
    ASSERT_EQ(token.status, 0) << token.err;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Outcome refused =
            RunProgram({kReaderPython, PZORVIX_READER_PY, c.file, token.out.substr(0, 64)});
        EXPECT_EQ(refused.status, 2);
        EXPECT_THAT(refused.err, HasSubstr(c.said));
        EXPECT_EQ(Lines(refused.err).size(), 1u) << refused.err;
        EXPECT_EQ(refused.out, "");
    }
}

}  // namespace
}  // namespace pzorvix::tool_tests
