#include "commands.hpp"

#include <iostream>

#include <openssl/crypto.h>

#include "errors.hpp"
#include "key_file.hpp"
#include "module.hpp"
#include "serial.hpp"
#include "token_reader.hpp"

namespace pzorvix::tool {
namespace {

// Reads standard input one line at a time, without its "\n" or "\r\n", so
// input of any length streams through in the memory of one line.
bool NextLine(std::string& line) {
    if (!std::getline(std::cin, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

void FinishOutput() {
    std::cout.flush();
    if (!std::cout) throw UsageError("cannot write to standard output");
}

void RequireKeyFile(const Options& options, const char* command) {
    if (options.keyFile.empty()) {
        throw UsageError(std::string(command) + " needs --key-file FILE");
    }
}

}  // namespace

int Encode(const Options& options) {
    // Every serial on the command line is checked before any token is made,
    // so a bad one leaves no partial output behind.
    std::vector<SerialField> fields;
    for (std::size_t i = 0; i < options.operands.size(); ++i) {
        try {
            fields.push_back(ParseSerial(options.operands[i], options.hex));
        } catch (const UsageError& e) {
            throw UsageError("serial " + std::to_string(i + 1) + ": " + e.what());
        }
    }
    const Module module(options.library, options.argv0);
    for (const SerialField& field : fields)
        std::cout << module.Encode(field) << '\n';
    if (options.operands.empty()) {
        std::string line;
        for (std::size_t number = 1; NextLine(line); ++number) {
            SerialField field{};
            try {
                field = ParseSerial(line, options.hex);
            } catch (const UsageError& e) {
                // Stop here: the tokens printed so far are those of lines 1 to number - 1.
                std::cout.flush();
                throw UsageError("line " + std::to_string(number) + ": " + e.what());
            }
            std::cout << module.Encode(field) << '\n';
        }
    }
    FinishOutput();
    return kExitOk;
}

int Decode(const Options& options) {
    RequireKeyFile(options, "decode");
    MasterKey key;
    LoadKeyFile(options.keyFile, key);

    bool failed = false;
    std::size_t position = 0;
    // One line per token: nonce, form ("text" or "hex") and serial, separated
    // by tabs. The serial comes last so that an empty one leaves no gap.
    const auto decodeOne = [&](const std::string& token) {
        ++position;
        TokenContent content;
        const std::string problem = ReadToken(key, token, content);
        if (!problem.empty()) {
            std::cout.flush();
            std::cerr << "pzorvix: token " << position << ": " << problem << '\n';
            failed = true;
            return;
        }
        const SerialText serial = FormatSerial(content.serial, options.hex);
        std::cout << content.nonce << '\t' << serial.form << '\t' << serial.value << '\n';
    };
    if (options.operands.empty()) {
        std::string line;
        while (NextLine(line))
            decodeOne(line);
    } else {
        for (const std::string& token : options.operands)
            decodeOne(token);
    }
    FinishOutput();
    return failed ? kExitFailed : kExitOk;
}

int Verify(const Options& options) {
    RequireKeyFile(options, "verify");
    if (!options.hasSerial) throw UsageError("verify needs --serial SERIAL");
    if (options.operands.size() != 1) throw UsageError("verify takes exactly one TOKEN");
    const SerialField expected = ParseSerial(options.serial, options.hex);
    MasterKey key;
    LoadKeyFile(options.keyFile, key);

    TokenContent content;
    const std::string problem = ReadToken(key, options.operands[0], content);
    if (!problem.empty()) throw Error(kExitFailed, "the token " + problem);
    if (CRYPTO_memcmp(expected.data(), content.serial.data(), expected.size()) != 0) {
        throw Error(kExitFailed,
                    "the token does not carry this serial under this key (a wrong serial, or a "
                    "token made under another key)");
    }
    std::cout << "ok: the token carries this serial (nonce " << content.nonce << ")\n";
    FinishOutput();
    return kExitOk;
}

int Keygen(const Options& options) {
    if (options.operands.size() != 1) throw UsageError("keygen takes exactly one FILE");
    WriteNewKeyFile(options.operands[0]);
    std::cout << "wrote a new master key to " << options.operands[0] << " (owner-only)\n";
    FinishOutput();
    return kExitOk;
}

}  // namespace pzorvix::tool
