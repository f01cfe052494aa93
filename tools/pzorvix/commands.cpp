#include "commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <memory>

#include <openssl/crypto.h>

#include "errors.hpp"
#include "files.hpp"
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
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x7f && c != '"' && c != '\\';
    });
    if (plain) {
        out.Write(text);
        out.Write('"');
        return;
    }
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.Write('\\');
            out.Write(c);
        } else if (b >= 0x20 && b < 0x7f) {
            out.Write(c);
        } else {
            constexpr char kDigits[] = "0123456789abcdef";
            const char escaped[] = {'\\', 'u', '0', '0', kDigits[b >> 4], kDigits[b & 0xf]};
            out.Write(std::string_view(escaped, sizeof escaped));
        }
    }
    out.Write('"');
}

// "-" as an operand stands for standard input, as for the standard tools.
bool IsStandardInput(const std::string& operand) {
    return operand == "-";
}

// Whether the command reads standard input: it has no operands, or one is "-".
bool ReadsStandardInput(const Options& options) {
    return options.operands.empty() ||
           std::any_of(options.operands.begin(), options.operands.end(), IsStandardInput);
}

// A key file that is standard input leaves nothing there to read tokens
// from: refuse that at once, rather than read no token and succeed.
void RefuseKeyFileOnStandardInput(const Options& options, const char* command) {
    for (const std::string& path : options.keyFiles) {
        if (IsStandardInputPath(path) && ReadsStandardInput(options)) {
            throw UsageError(std::string(command) + " cannot read both its key file (" + path +
                             ") and its tokens from standard input; give the tokens as arguments");
        }
    }
}

}  // namespace

int Encode(const Options& options) {
    // Every serial on the command line is checked before any token is made,
    // so a bad one leaves no partial output behind.
    std::vector<SerialField> fields(options.operands.size());
    for (std::size_t i = 0; i < options.operands.size(); ++i) {
        if (IsStandardInput(options.operands[i])) continue;
        try {
            fields[i] = ParseSerial(options.operands[i], options.hex);
        } catch (const UsageError& e) {
            throw UsageError("serial " + std::to_string(i + 1) + ": " + e.what());
        }
    }
    const Module module(options.library, options.argv0);
    Output& out = Out();
    char token[PZ_ORVIX_TOKEN_SIZE] = {};
    const auto encodeOne = [&](const SerialField& field) {
        module.Encode(field, token);
        out.Write(std::string_view(token, PZ_ORVIX_TOKEN_LENGTH));
        out.Write('\n');
    };

    bool failed = false;
    LineReader lines("a serial is at most 32 bytes (64 hexadecimal digits with --hex)");
    // Standard input, one serial a line. A bad serial stops the command:
    // the tokens printed are those of the lines before. Blank lines at the
    // end hold no serial and are skipped; one before a serial is refused.
    // A line too long is reported in its place and the rest still read.
    const auto encodeInput = [&] {
        std::string_view line;
        std::size_t blankLine = 0;  // the first blank line since the last serial
        std::string blankReason;
        while (lines.Next(line)) {
            const auto refuse = [&](std::size_t number, const std::string& reason) {
                throw UsageError("line " + std::to_string(number) + ": " + reason);
            };
            // A serial never holds a carriage return: one that ends no line
            // is text whose lines end with it alone.
            if (line.find('\r') != std::string_view::npos) {
                refuse(lines.number(),
                       "holds a carriage return that does not end the line; lines end with "
                       "\"\\n\" or \"\\r\\n\" (for text with carriage returns alone, use tr "
                       "'\\r' '\\n')");
            }
            if (!lines.tooLong() && TrimBlanks(line).empty()) {
                if (blankLine == 0) {
                    blankLine = lines.number();
                    try {
                        ParseSerial(line, options.hex);
                    } catch (const UsageError& e) {
                        blankReason = e.what();
                    }
                }
                continue;
            }
            if (blankLine != 0) refuse(blankLine, blankReason);
            if (lines.tooLong()) {
                Complain("line " + std::to_string(lines.number()) + ": " + lines.TooLongReason());
                failed = true;
                continue;
            }
            SerialField field{};
            try {
                field = ParseSerial(line, options.hex);
            } catch (const UsageError& e) {
                refuse(lines.number(), e.what());
            }
            encodeOne(field);
        }
    };
    if (options.operands.empty()) encodeInput();
    for (std::size_t i = 0; i < options.operands.size(); ++i) {
        if (IsStandardInput(options.operands[i])) {
            encodeInput();
        } else {
            encodeOne(fields[i]);
        }
    }
    out.Flush();
    return failed ? kExitFailed : kExitOk;
}

namespace {

// The decimal digits of `value`.
void Number(Output& out, std::size_t value) {
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    out.Write(std::string_view(p, static_cast<std::size_t>(end - p)));
}

// The two lower-case hexadecimal digits of each byte value.
struct HexPairs {
    std::array<char, 512> digits{};
    constexpr HexPairs() {
        constexpr char kDigits[] = "0123456789abcdef";
        for (std::size_t b = 0; b < 256; ++b) {
            digits[2 * b] = kDigits[b >> 4];
            digits[2 * b + 1] = kDigits[b & 0xf];
        }
    }
};
constexpr HexPairs kHexPairs{};

void HexForm(Output& out, const SerialField& field) {
    char hex[2 * std::tuple_size<SerialField>::value];
    for (std::size_t i = 0; i < field.size(); ++i) {
        std::memcpy(hex + 2 * i, kHexPairs.digits.data() + 2 * std::size_t{field[i]}, 2);
    }
    out.Write(std::string_view(hex, sizeof hex));
}

std::string_view Text(const SerialField& field, long length) {
    return std::string_view(reinterpret_cast<const char*>(field.data()),
                            static_cast<std::size_t>(length));
}

}  // namespace

int Decode(const Options& options) {
    RequireKeyFile(options, "decode");
    RefuseKeyFileOnStandardInput(options, "decode");
    Output& out = Out();
    // A ring checks the text form unless told another check; one key checks
    // nothing unless told.
    const auto formCheck = [&]() -> FormCheck {
        if (!options.expect.empty()) return FormCheck(options.expect);
        if (options.keyFiles.size() > 1) return FormCheck("text");
        return FormCheck();
    };
    FormCheck check = formCheck();
    std::vector<std::unique_ptr<MasterKey>> keys;
    std::vector<const MasterKey*> ring;
    for (const std::string& path : options.keyFiles) {
        keys.push_back(std::make_unique<MasterKey>());
        try {
            LoadKeyFile(path, *keys.back());
        } catch (const KeyFileError& e) {
            if (options.json) {
                out.Write("{\"key_file\":");
                JsonString(out, path);
                out.Write(",\"error\":");
                JsonString(out, e.what());
                out.Write(",\"code\":\"");
                out.Write(e.code());
                out.Write("\"}\n");
                out.Flush();
            }
            throw;
        }
        // The same key twice would only make every miss cost one more
        // decryption: it is a mistake in the command line.
        for (std::size_t i = 0; i < ring.size(); ++i) {
            if (CRYPTO_memcmp(ring[i]->data(), keys.back()->data(), 16) == 0) {
                throw UsageError("key file '" + path + "' holds the same key as key file '" +
                                 options.keyFiles[i] + "'; give each key of a ring once");
            }
        }
        ring.push_back(keys.back().get());
    }
    TokenReader reader(ring, std::move(check));
    keys.clear();  // the reader holds what it needs of them
    const bool withKeyId = reader.size() > 1;

    bool failed = false;
    // A bad token or line: an error object in its place with --json, else
    // an error line on standard error ("line 3: token is empty").
    const auto fail = [&](const char* where, std::size_t number, const char* code,
                          const std::string& reason, const char* plainPrefix) {
        failed = true;
        if (!options.json) {
            Complain(std::string(where) + " " + std::to_string(number) + ": " + plainPrefix +
                     reason);
            return;
        }
        out.Write("{\"");
        out.Write(where);
        out.Write("\":");
        Number(out, number);
        out.Write(",\"error\":");
        JsonString(out, reason);
        out.Write(",\"code\":\"");
        out.Write(code);
        out.Write("\"}\n");
    };
    // Plain output is one line per token: nonce, form ("text" or "hex") and
    // serial, separated by tabs, and with a ring the key id. With --json,
    // one object per token, errors included.
    TokenContent content;
    const auto decodeOne = [&](std::string_view token, const char* where, std::size_t number) {
        const TokenProblem problem = reader.Read(token, content);
        if (problem) {
            fail(where, number, problem.code, problem.reason, "token ");
            return;
        }
        const long text = content.text;
        if (options.json) {
            out.Write("{\"");
            out.Write(where);
            out.Write("\":");
            Number(out, number);
            out.Write(",\"nonce\":");
            Number(out, content.nonce);
            out.Write(",\"text\":");
            if (text >= 0) {
                JsonString(out, Text(content.serial, text));
            } else {
                out.Write("null");
            }
            out.Write(",\"hex\":\"");
            HexForm(out, content.serial);
            out.Write("\",\"key_id\":\"");
            out.Write(reader.KeyId(content.key));
            out.Write("\"}\n");
            return;
        }
        Number(out, content.nonce);
        if (text >= 0 && !options.hex) {
            out.Write("\ttext\t");
            out.Write(Text(content.serial, text));
        } else {
            out.Write("\thex\t");
            HexForm(out, content.serial);
        }
        if (withKeyId) {
            out.Write('\t');
            out.Write(reader.KeyId(content.key));
        }
        out.Write('\n');
    };
    LineReader lines("a token is 64");
    const auto decodeInput = [&] {
        std::string_view line;
        while (lines.Next(line)) {
            if (lines.tooLong()) {
                fail("line", lines.number(), "ERR_TOKEN_LINE_TOO_LONG", lines.TooLongReason(), "");
                continue;
            }
            decodeOne(line, "line", lines.number());
        }
    };
    if (options.operands.empty()) decodeInput();
    for (std::size_t i = 0; i < options.operands.size(); ++i) {
        if (IsStandardInput(options.operands[i])) {
            decodeInput();
        } else {
            decodeOne(options.operands[i], "argument", i + 1);
        }
    }
    out.Flush();
    return failed ? kExitFailed : kExitOk;
}

// The one token of standard input, blank lines skipped; "" when it holds none.
std::string ReadOneToken() {
    LineReader lines("a token is 64");
    std::string token;
    bool found = false;
    std::string_view line;
    while (lines.Next(line)) {
        if (!lines.tooLong() && TrimBlanks(line).empty()) continue;
        if (found) {
            throw UsageError(
                "verify takes exactly one TOKEN; standard input holds another at line " +
                std::to_string(lines.number()));
        }
        if (lines.tooLong()) throw Error(kExitFailed, "the token " + lines.TooLongReason());
        token = std::string(line);
        found = true;
    }
    return token;
}

int Verify(const Options& options) {
    RequireKeyFile(options, "verify");
    if (!options.hasSerial) throw UsageError("verify needs --serial SERIAL");
    if (options.operands.size() != 1) throw UsageError("verify takes exactly one TOKEN");
    RefuseKeyFileOnStandardInput(options, "verify");
    const SerialField expected = ParseSerial(options.serial, options.hex);
    MasterKey key;
    LoadKeyFile(options.keyFile, key);
    TokenReader reader(key);

    const std::string token =
        IsStandardInput(options.operands[0]) ? ReadOneToken() : options.operands[0];
    TokenContent content;
    const TokenProblem problem = reader.Read(token, content);
    if (problem) throw Error(kExitFailed, "the token " + problem.reason);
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
    // The file and the exit status agree: a key nobody was told of is
    // removed, by a signal that ends the program (its reader gone, an
    // interrupt) as by a failed write.
    RemovedOnEndingSignal unconfirmed;
    const std::string id = WriteNewKeyFile(path);
    unconfirmed.Arm(path.c_str());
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
    RequireNoOperands(options, "key-id");
    if (!options.library.empty()) {
        if (!options.keyFile.empty()) {
            throw UsageError(
                "key-id takes --key-file FILE or --library MODULE, not both; see 'pzorvix "
                "key-id --help'");
        }
        Out().Write(ModuleKeyId(options.library) + "\n");
        Out().Flush();
        return kExitOk;
    }
    if (options.keyFile.empty()) {
        throw UsageError("key-id needs --key-file FILE or --library MODULE");
    }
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
    const TokenProblem problem =
        reader.Read(std::string_view(token, PZ_ORVIX_TOKEN_LENGTH), content);
    if (problem) {
        throw Error(kExitFailed, "the module " + module.path() +
                                     " made a token that is not well-formed: " + problem.reason);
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
