#include "commands.hpp"

#include <unistd.h>

#include <cstdio>

#include <openssl/crypto.h>

#include "errors.hpp"
#include "io.hpp"
#include "key_file.hpp"
#include "module.hpp"
#include "serial.hpp"
#include "token_reader.hpp"

namespace pzorvix::tool {
namespace {

void RequireKeyFile(const Options& options, const char* command) {
    if (options.keyFile.empty()) {
        throw UsageError(std::string(command) + " needs --key-file FILE");
    }
}

void RequireNoOperands(const Options& options, const char* command) {
    if (!options.operands.empty()) {
        throw UsageError(std::string(command) +
                         " takes no arguments besides its options; see "
                         "'pzorvix " +
                         command + " --help'");
    }
}

// `text` as the body of a JSON string: printable ASCII as it is, quotes and
// backslashes escaped, anything else as \u00hh.
void JsonString(Output& out, std::string_view text) {
    out.Write('"');
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.Write('\\');
            out.Write(c);
        } else if (b >= 0x20 && b < 0x7f) {
            out.Write(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", b);
            out.Write(escaped);
        }
    }
    out.Write('"');
}

void Number(Output& out, std::size_t value) {
    char digits[24];
    const int n = std::snprintf(digits, sizeof digits, "%zu", value);
    out.Write(std::string_view(digits, static_cast<std::size_t>(n)));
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
    Output& out = Out();
    char token[PZ_ORVIX_TOKEN_SIZE] = {};
    for (const SerialField& field : fields) {
        module.Encode(field, token);
        out.Write(std::string_view(token, PZ_ORVIX_TOKEN_LENGTH));
        out.Write('\n');
    }
    if (options.operands.empty()) {
        LineReader lines("a serial is at most 32 bytes (64 hexadecimal digits with --hex)");
        std::string_view line;
        while (lines.Next(line)) {
            SerialField field{};
            try {
                field = ParseSerial(line, options.hex);
            } catch (const UsageError& e) {
                // Stop here: the tokens printed are those of the lines before.
                throw UsageError("line " + std::to_string(lines.number()) + ": " + e.what());
            }
            module.Encode(field, token);
            out.Write(std::string_view(token, PZ_ORVIX_TOKEN_LENGTH));
            out.Write('\n');
        }
    }
    out.Flush();
    return kExitOk;
}

int Decode(const Options& options) {
    RequireKeyFile(options, "decode");
    MasterKey key;
    LoadKeyFile(options.keyFile, key);
    TokenReader reader(key);
    Output& out = Out();

    bool failed = false;
    // Plain output is one line per token: nonce, form ("text" or "hex") and
    // serial, separated by tabs; the serial comes last so that an empty one
    // leaves no gap. With --json, one object per token, errors included.
    const auto decodeOne = [&](std::string_view token, const char* where, std::size_t number) {
        TokenContent content;
        const std::string problem = reader.Read(TrimBlanks(token), content);
        if (options.json) {
            out.Write("{\"");
            out.Write(where);
            out.Write("\":");
            Number(out, number);
            if (!problem.empty()) {
                out.Write(",\"error\":");
                JsonString(out, problem);
                out.Write("}\n");
                failed = true;
                return;
            }
            out.Write(",\"nonce\":");
            Number(out, content.nonce);
            out.Write(",\"text\":");
            const SerialText text = FormatSerial(content.serial, false);
            if (std::string_view(text.form) == "text") {
                JsonString(out, text.value);
            } else {
                out.Write("null");
            }
            out.Write(",\"hex\":\"");
            out.Write(FormatSerial(content.serial, true).value);
            out.Write("\"}\n");
            return;
        }
        if (!problem.empty()) {
            Complain(std::string(where) + " " + std::to_string(number) + ": token " + problem);
            failed = true;
            return;
        }
        const SerialText serial = FormatSerial(content.serial, options.hex);
        Number(out, content.nonce);
        out.Write('\t');
        out.Write(serial.form);
        out.Write('\t');
        out.Write(serial.value);
        out.Write('\n');
    };
    if (options.operands.empty()) {
        LineReader lines("a token is 64 characters");
        std::string_view line;
        while (lines.Next(line)) {
            // Blank lines, such as a trailing one, hold no token.
            if (TrimBlanks(line).empty()) continue;
            decodeOne(line, "line", lines.number());
        }
    } else {
        for (std::size_t i = 0; i < options.operands.size(); ++i)
            decodeOne(options.operands[i], "argument", i + 1);
    }
    out.Flush();
    return failed ? kExitFailed : kExitOk;
}

int Verify(const Options& options) {
    RequireKeyFile(options, "verify");
    if (!options.hasSerial) throw UsageError("verify needs --serial SERIAL");
    if (options.operands.size() != 1) throw UsageError("verify takes exactly one TOKEN");
    const SerialField expected = ParseSerial(options.serial, options.hex);
    MasterKey key;
    LoadKeyFile(options.keyFile, key);
    TokenReader reader(key);

    TokenContent content;
    const std::string problem = reader.Read(TrimBlanks(options.operands[0]), content);
    if (!problem.empty()) throw Error(kExitFailed, "the token " + problem);
    if (CRYPTO_memcmp(expected.data(), content.serial.data(), expected.size()) != 0) {
        throw Error(kExitFailed,
                    "the token does not carry this serial under this key (a wrong serial, or a "
                    "token made under another key)");
    }
    Out().Write("ok: the token carries this serial (nonce " + std::to_string(content.nonce) +
                ")\n");
    Out().Flush();
    return kExitOk;
}

int Keygen(const Options& options) {
    if (options.operands.size() != 1) throw UsageError("keygen takes exactly one FILE");
    const std::string& path = options.operands[0];
    const std::string id = WriteNewKeyFile(path);
    // The file and the exit status agree: a key nobody was told of is removed.
    try {
        Out().Write("wrote a new master key to " + path + " (owner-only, key id " + id + ")\n");
        Out().Flush();
    } catch (...) {
        unlink(path.c_str());
        throw;
    }
    return kExitOk;
}

int KeyId(const Options& options) {
    RequireKeyFile(options, "key-id");
    RequireNoOperands(options, "key-id");
    MasterKey key;
    LoadKeyFile(options.keyFile, key);
    Out().Write(KeyCheckValue(key.data()) + "\n");
    Out().Flush();
    return kExitOk;
}

int Check(const Options& options) {
    RequireKeyFile(options, "check");
    RequireNoOperands(options, "check");
    MasterKey key;
    LoadKeyFile(options.keyFile, key);
    TokenReader reader(key);
    const Module module(options.library, options.argv0);

    // A serial that fills both halves of the field, so both are compared.
    static constexpr char kSerial[] = "pzorvix check: 0123456789ABCDEF";
    const SerialField field = ParseSerial(kSerial, false);
    char token[PZ_ORVIX_TOKEN_SIZE] = {};
    module.Encode(field, token);
    TokenContent content;
    const std::string problem =
        reader.Read(std::string_view(token, PZ_ORVIX_TOKEN_LENGTH), content);
    if (!problem.empty()) {
        throw Error(kExitFailed, "the module " + module.path() + " made a token that " + problem);
    }
    if (CRYPTO_memcmp(field.data(), content.serial.data(), field.size()) != 0) {
        throw Error(kExitFailed, "the module uses another key than " + options.keyFile);
    }
    Out().Write("the module uses the key " + options.keyFile + " holds (key id " +
                KeyCheckValue(key.data()) + ")\n");
    Out().Flush();
    return kExitOk;
}

}  // namespace pzorvix::tool
