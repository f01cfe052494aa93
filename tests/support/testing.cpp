/*
 * Turns the support helpers and the oracle into value-returning functions for GoogleTest: where a
 * helper reports failure, the running test is marked failed and the function still returns, so the
 * caller carries on. It also parses the table of key-file cases and makes on disk what a row
 * describes. For the ciphers it narrows the built implementations to those this CPU can run, and
 * it takes tokens apart with the oracle, independently of the library's own cipher.
 */
#include "testing.hpp"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif
#if defined(__riscv) && defined(PZORVIX_HARDWARE_AES)
#include <csetjmp>
#include <csignal>
#endif

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace testing_support {

Bytes FromHex(const std::string& hex) {
    Bytes out;
    EXPECT_TRUE(ParseHex(hex, out)) << "not hex digits in pairs: " << hex;
    return out;
}

Bytes ReadKeyFile(const std::string& path) {
    std::array<std::uint8_t, 16> key{};
    std::string problem;
    EXPECT_TRUE(LoadKeyFile(path, key, problem)) << problem;
    return Bytes(key.begin(), key.end());
}

std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        fields.push_back(line.substr(start, tab - start));
    // What follows the last tab is a field even when empty, so n tabs give n + 1 fields: "a", tab,
    // tab, "b" gives "a", "" and "b", and an empty line gives one empty field.
    fields.push_back(line.substr(start));
    return fields;
}

namespace {

// The table's escapes: \t \n \r \f \v \\ and \xhh.
std::string Unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash that ends the text is kept as it is, so the read of the next character below
        // stays inside the string.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 't') {
            out += '\t';
        } else if (c == 'n') {
            out += '\n';
        } else if (c == 'r') {
            out += '\r';
        } else if (c == 'f') {
            out += '\f';
        } else if (c == 'v') {
            out += '\v';
        } else if (c == '\\') {
            // Here i stands on the x, and both digits must exist. For \x41 alone, i is 1 and i + 2
            // is 3, below the size of 4; the step of 2 then leaves i on the last digit for the
            // loop to pass.
            out += '\\';
        } else if (c == 'x' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            ADD_FAILURE() << "unknown escape in " << text;
        }
    }
    return out;
}

}  // namespace

std::vector<KeyFileCase> ReadKeyFileCases(const std::string& table) {
    std::ifstream in(table, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << table;
    std::vector<std::string> header;
    std::vector<KeyFileCase> cases;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> fields = SplitTabs(line);
        if (header.empty()) {
            header = fields;
            continue;
        }
        // The lookup below uses a header position as an index into the row, so a row of another
        // width is reported and skipped first.
        if (fields.size() != header.size()) {
            ADD_FAILURE() << "a row of " << header.size() << " columns expected: " << line;
            continue;
        }
        const auto column = [&](const char* name) {
            for (std::size_t i = 0; i < header.size(); ++i) {
                if (header[i] == name) return fields[i];
            }
            ADD_FAILURE() << table << " has no column " << name;
            return std::string();
        };
        KeyFileCase c;
        c.name = column("name");
        c.kind = column("kind");
        // The mode is read as octal, as chmod takes it: "644" becomes 0644, which is 420.
        c.mode = column("mode") == "-" ? -1 : std::stoi(column("mode"), nullptr, 8);
        c.content = Unescape(column("content"));
        if (column("size") != "-") {
            // Runs after unescaping, because the size counts decoded bytes. Content of 32 bytes
            // with size 40 gains 8 spaces; a smaller size would cut it.
            c.content.resize(std::stoul(column("size")), ' ');
        }
        c.ok = column("outcome") == "ok";
        c.code = column("code") == "-" ? "" : column("code");
        c.warns = column("warns") == "yes";
        cases.push_back(c);
    }
    // Without this a table of comments alone would let a test that loops over the cases pass with
    // nothing checked.
    EXPECT_FALSE(cases.empty()) << table << " holds no cases";
    return cases;
}

std::string MakeKeyFileCase(const KeyFileCase& c, const std::string& dir) {
    namespace fs = std::filesystem;
    // The name is the same for each case, so two cases made in one directory would collide.
    const std::string path = (fs::path(dir) / "case.key").string();
    const auto write = [&](const std::string& file) {
        std::ofstream out(file, std::ios::binary);
        out.write(c.content.data(), static_cast<std::streamsize>(c.content.size()));
        EXPECT_TRUE(out.good()) << "cannot write " << file;
    };
    const auto chmod = [&](const std::string& file) {
#if !defined(_WIN32)
        if (c.mode >= 0) {
            // Set after creation and with replace, so the file ends with exactly these bits,
            // whatever the umask took away when it was created.
            fs::permissions(file, static_cast<fs::perms>(c.mode), fs::perm_options::replace);
        }
#else
        (void)file;
#endif
    };
    if (c.kind == "file") {
        write(path);
        chmod(path);
    } else if (c.kind == "symlink") {
        const std::string target = (fs::path(dir) / "target.key").string();
        write(target);
        chmod(target);
        std::error_code error;
        // The overload with an error code does not throw: a system or account that may not create
        // links yields "", which tells the caller to leave the case out.
        fs::create_symlink(target, path, error);
        if (error) return "";
    } else if (c.kind == "missing") {
    } else if (c.kind == "directory") {
        fs::create_directory(path);
        chmod(path);
    } else if (c.kind == "fifo") {
#if defined(_WIN32)
        return "";
#else
        // The mode is given at creation, where the umask still applies; 0600 stands in when the
        // row names none.
        EXPECT_EQ(mkfifo(path.c_str(), static_cast<mode_t>(c.mode >= 0 ? c.mode : 0600)), 0);
#endif
    } else if (c.kind == "device") {
#if defined(_WIN32)
        return "";
#else
        return "/dev/null";
#endif
    } else {
        ADD_FAILURE() << "unknown kind of key-file case: " << c.kind;
        return "";
    }
    // For a missing case nothing was created, and the path is returned as the name of a file that
    // is not there.
    return path;
}

std::vector<const pzorvix::AesImplementation*> BuiltImplementations() {
    std::vector<const pzorvix::AesImplementation*> impls = {&pzorvix::AesPortable()};
#if defined(PZORVIX_HARDWARE_AES)
    impls.push_back(&pzorvix::AesInstructions());
#endif
    return impls;
}

#if defined(__riscv) && defined(PZORVIX_HARDWARE_AES)
namespace {

sigjmp_buf g_illegalInstruction;

void OnIllegalInstruction(int /*signal*/) {
    // Returning normally would run the same illegal instruction again, so the handler jumps back
    // to the sigsetjmp in TryZkne, which then yields 1.
    siglongjmp(g_illegalInstruction, 1);
}

// Runs one aes64esm with SIGILL caught: whether this CPU executes the Zkne
// instructions, whatever the kernel reports of them.
bool TryZkne() {
    struct sigaction handler {};
    struct sigaction previous {};
    handler.sa_handler = OnIllegalInstruction;
    sigemptyset(&handler.sa_mask);
    if (sigaction(SIGILL, &handler, &previous) != 0) return false;
    // Volatile because a plain local changed after sigsetjmp has no defined value once siglongjmp
    // has come back.
    volatile bool executed = false;
    // The second argument saves the signal mask. SIGILL is blocked while its handler runs, and the
    // jump out restores the mask that was in force here.
    if (sigsetjmp(g_illegalInstruction, 1) == 0) {
        std::uint64_t result = 0;
        // The arch option makes the assembler accept this one instruction in a build for a plainer
        // target, and push and pop confine it. The volatile keeps the statement although its
        // result is unused.
        __asm__ volatile(".option push\n.option arch, +zkne\naes64esm %0, %1, %2\n.option pop"
                         : "=r"(result)
                         : "r"(std::uint64_t{0}), "r"(std::uint64_t{0}));
        static_cast<void>(result);
        executed = true;
    }
    // Reached on both paths, after the instruction ran or after the jump, so the earlier SIGILL
    // action comes back.
    sigaction(SIGILL, &previous, nullptr);
    return executed;
}

}  // namespace
#endif

bool CpuExecutesAesInstructions() {
#if defined(__riscv) && defined(PZORVIX_HARDWARE_AES)
    // Tried once and remembered, since the attempt changes the signal action of the whole process.
    static const bool executes = TryZkne();
    return executes;
#else
    return pzorvix::AesHardware() != nullptr;
#endif
}

bool RunsOnThisCpu(const pzorvix::AesImplementation& impl) {
    // Implementations are told apart by address, so impl must be the library's own object, not a
    // copy. The instruction check comes last and is reached only when neither address matches.
    return &impl == &pzorvix::AesPortable() || &impl == pzorvix::AesHardware() ||
           CpuExecutesAesInstructions();
}

std::vector<const pzorvix::AesImplementation*> ImplementationsOnThisCpu() {
    std::vector<const pzorvix::AesImplementation*> impls;
    for (const pzorvix::AesImplementation* impl : BuiltImplementations()) {
        if (RunsOnThisCpu(*impl)) impls.push_back(impl);
    }
    return impls;
}

std::uint64_t TestSeed() {
    const char* env = std::getenv("PZORVIX_TEST_SEED");
    // Base 0 takes the radix from the prefix: "0x10" is 16, "010" is 8 and "10" is 10. Text that
    // is no number gives seed 0.
    return env != nullptr ? std::strtoull(env, nullptr, 0) : 0x5eed2026u;
}

Bytes RandomBytes(std::mt19937_64& rng, std::size_t size) {
    Bytes out(size);
    // Takes one draw per byte and keeps its low 8 bits, so a seed replays the same bytes wherever
    // the test runs.
    for (auto& b : out)
        b = static_cast<std::uint8_t>(rng());
    return out;
}

namespace {

Bytes Block(const Bytes& key, const Bytes& block, bool encrypt) {
    Bytes out(16);
    // Checked here because the oracle call gets a bare pointer to the block, without its length. A
    // wrong size returns 16 zero bytes.
    if (block.size() != 16) {
        ADD_FAILURE() << "an AES block is 16 bytes, not " << block.size();
        return out;
    }
    const bool ok = encrypt ? OracleEncryptBlock(key.data(), key.size(), block.data(), out.data())
                            : OracleDecryptBlock(key.data(), key.size(), block.data(), out.data());
    EXPECT_TRUE(ok) << "the oracle refused AES with a " << key.size() << "-byte key";
    return out;
}

}  // namespace

Bytes OracleEncryptBlock(const Bytes& key, const Bytes& block) {
    return Block(key, block, true);
}

Bytes OracleDecryptBlock(const Bytes& key, const Bytes& block) {
    return Block(key, block, false);
}

std::string OracleBase64(const Bytes& data) {
    std::string text;
    EXPECT_TRUE(OracleBase64(data.data(), data.size(), text)) << "the oracle refused to encode";
    return text;
}

Bytes OracleUnbase64(const std::string& text) {
    Bytes out;
    EXPECT_TRUE(OracleUnbase64(text, out)) << "not Base64: " << text;
    return out;
}

ReadToken ReadTokenWithOracle(const Bytes& masterKey, const std::string& token) {
    ReadToken r;
    const Bytes body = OracleUnbase64(token);
    EXPECT_EQ(body.size(), 48u);
    // A body of another size returns empty fields, as the slices below need all 48 bytes.
    if (body.size() != 48) return r;
    r.nonce.assign(body.begin() + 32, body.end());
    // The nonce encrypted under the master key is the 16-byte key of both serial blocks, so the
    // nonce has to be taken out first.
    const Bytes derived = OracleEncryptBlock(masterKey, r.nonce);
    const Bytes c1(body.begin(), body.begin() + 16);
    const Bytes c2(body.begin() + 16, body.begin() + 32);
    r.serial = OracleDecryptBlock(derived, c1);
    const Bytes s2 = OracleDecryptBlock(derived, c2);
    r.serial.insert(r.serial.end(), s2.begin(), s2.end());
    return r;
}

}  // namespace testing_support
