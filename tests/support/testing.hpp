// The shared helpers as GoogleTest suites use them: on bytes held in
// vectors, failing the current test where the helper fails. The oracle is
// libcrypto, or the system's CNG and CryptoAPI on Windows (oracle.hpp).
#ifndef PZORVIX_TESTS_TESTING_HPP
#define PZORVIX_TESTS_TESTING_HPP

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cipher/aes_impl.hpp"
#include "oracle.hpp"
#include "support.hpp"

namespace testing_support {

// Hex digits in pairs, white space ignored; bad hex fails the test.
Bytes FromHex(const std::string& hex);

// The tab-separated fields of one line of a table in tests/data/.
std::vector<std::string> SplitTabs(const std::string& line);

// The 16 bytes of a key file; an unreadable or malformed file fails the test.
Bytes ReadKeyFile(const std::string& path);

// The fields of one line of a tab-separated table (tests/data/*.tsv).
std::vector<std::string> SplitTabs(const std::string& line);

// One row of tests/data/key_file_cases.tsv, the key-file cases every reader
// of key files shares (the table's header says what each column holds).
struct KeyFileCase {
    std::string name;
    std::string kind;     // file, symlink, missing, directory, fifo, device
    int mode = -1;        // permission bits, -1 where the case makes none
    std::string content;  // the file's bytes, padded to the row's size
    bool ok = false;      // the key 000102...0f is read
    std::string code;     // the error's code, "" for ok
    bool warns = false;
};
std::vector<KeyFileCase> ReadKeyFileCases(const std::string& table);

// Makes the case's file in the directory `dir`; returns its path, or ""
// when this system cannot make that kind of file (a FIFO on Windows).
std::string MakeKeyFileCase(const KeyFileCase& c, const std::string& dir);

// Seed for the random tests: PZORVIX_TEST_SEED if set, else a fixed value.
// Printed by the caller so that a failure can be replayed.
std::uint64_t TestSeed();
Bytes RandomBytes(std::mt19937_64& rng, std::size_t size);

// The cipher implementations this build has: the portable cipher, and the
// processor's AES instructions in a build with them.
std::vector<const pzorvix::AesImplementation*> BuiltImplementations();

// Whether this CPU executes the AES instructions of this build. Where the
// CPU check can see them, its answer; on 64-bit RISC-V, whose kernel may not
// say (QEMU 7.2 answers riscv_hwprobe with ENOSYS whatever CPU model it
// emulates), one Zkne instruction tried with SIGILL caught. Only the tests
// try instructions; the library uses what the check reports.
bool CpuExecutesAesInstructions();

// Whether the tests may call `impl` on this CPU: the portable cipher always,
// the AES instructions where CpuExecutesAesInstructions().
bool RunsOnThisCpu(const pzorvix::AesImplementation& impl);

// BuiltImplementations() that RunsOnThisCpu().
std::vector<const pzorvix::AesImplementation*> ImplementationsOnThisCpu();

// One block through the oracle; the key is 16, 24 or 32 bytes.
Bytes OracleEncryptBlock(const Bytes& key, const Bytes& block);
Bytes OracleDecryptBlock(const Bytes& key, const Bytes& block);
std::string OracleBase64(const Bytes& data);
Bytes OracleUnbase64(const std::string& text);

// What a reader holding `masterKey` recovers from a token: the 32-byte
// serial field, decrypted by the oracle, and the 16-byte nonce block.
struct ReadToken {
    Bytes serial;
    Bytes nonce;
};
ReadToken ReadTokenWithOracle(const Bytes& masterKey, const std::string& token);

}  // namespace testing_support

#endif
