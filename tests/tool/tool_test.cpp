// The pzorvix tool end to end: the real binary, the real module beside it
// and the build's master key.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.hpp"
#include "testing.hpp"

namespace pzorvix::tool_tests {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Shorter text is filled with zero bytes and longer text would be cut at 16. Embedded zero bytes
// survive, which the malformed blocks below rely on.
std::string NonceBlock(const std::string& digits) {
    std::string block = digits;
    block.resize(16, '\0');
    return block;
}

// The three fields of a decode line: nonce, form, serial.
struct Decoded {
    std::string nonce;
    std::string form;
    std::string serial;
};

// Cuts at the first two tabs, so the serial is whatever follows them. When a whole output is
// passed instead of one of its lines, the serial keeps the newline, and such callers compare with
// "\n" at the end.
Decoded Split(const std::string& line) {
    const std::size_t a = line.find('\t');
    const std::size_t b = line.find('\t', a + 1);
    // The unparsable line is put in the serial, so a failed comparison shows what the tool
    // printed. With no tab at all, a + 1 wraps to 0 and the second search fails as well.
    if (a == std::string::npos || b == std::string::npos) return {"", "", "unparsable: " + line};
    return {line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)};
}

TEST(ToolRoundTrip, DecodeGivesBackEverySerialEncodeWasGiven) {
    struct Case {
        std::vector<std::string> encodeArgs;
        std::string field;  // the 32 bytes the module must have been given
        std::string form;
        std::string printed;
    };
    // Fills the field completely, so no zero byte marks its end.
    const std::string thirtyTwo = "0123456789ABCDEF0123456789abcdef";
    // Each case goes through encode and back. A serial of printable characters comes back as text
    // without its zero fill, and "--hex 00" is the same field as an empty serial. Anything else
    // comes back as all 32 bytes in hex, so 00ff0010 gains 56 zeros. Hex digits are accepted in
    // both cases and printed in lower case, and "--" lets a serial begin with a dash.
    const std::vector<Case> cases = {
        {{"SN-0001"}, Field("SN-0001"), "text", "SN-0001"},
        {{"A"}, Field("A"), "text", "A"},
        {{thirtyTwo}, thirtyTwo, "text", thirtyTwo},
        {{"Serial with spaces "}, Field("Serial with spaces "), "text", "Serial with spaces "},
        {{"--hex", "00"}, Field(""), "text", ""},
        {{"--", "-dash"}, Field("-dash"), "text", "-dash"},
        {{"\x01\x7f"}, Field("\x01\x7f"), "hex", ToHex(Field("\x01\x7f"))},
        // A tab or newline would break the line format, so they print as hex.
        {{"a\tb"}, Field("a\tb"), "hex", ToHex(Field("a\tb"))},
        {{"a\nb"}, Field("a\nb"), "hex", ToHex(Field("a\nb"))},
        {{"--hex", "00ff0010"},
         Field(std::string("\x00\xff\x00\x10", 4)),
         "hex",
         "00ff0010" + std::string(56, '0')},
        {{"--hex", "5A"}, Field("Z"), "text", "Z"},
        {{"--hex", std::string(64, 'F')}, std::string(32, '\xff'), "hex", std::string(64, 'f')},
    };
    const std::string key = KeyFromFile(kKeyFile);
    for (const Case& c : cases) {
        SCOPED_TRACE("encode " + ToHex(c.field));
        std::vector<std::string> args{"encode"};
        args.insert(args.end(), c.encodeArgs.begin(), c.encodeArgs.end());
        const Outcome encoded = Tool(args);
        ASSERT_EQ(encoded.status, 0) << encoded.err;
        // 64 token characters and a newline.
        ASSERT_EQ(encoded.out.size(), 65u) << encoded.out;
        const std::string token = encoded.out.substr(0, 64);

        const Outcome decoded = Tool({"decode", "--key-file", kKeyFile, token});
        ASSERT_EQ(decoded.status, 0) << decoded.err;
        EXPECT_EQ(decoded.err, "");
        // The nonce is not known beforehand, so it is taken from the decoded line and used below
        // to rebuild the token.
        const Decoded line = Split(Lines(decoded.out).at(0));
        EXPECT_EQ(line.form, c.form);
        EXPECT_EQ(line.serial, c.printed);

        // The token is exactly what the format makes of that field under the
        // build's key, built here with OpenSSL alone.
        EXPECT_EQ(token, MakeToken(key, c.field, NonceBlock(line.nonce)));

        // --hex prints text serials as bytes too, with the zero fill, so the result is 64 digits
        // whatever the case.
        const Outcome forced = Tool({"decode", "--key-file", kKeyFile, "--hex", token});
        EXPECT_EQ(Split(forced.out).serial, ToHex(c.field) + "\n");
    }
}

// The encoder's output is 10000 lines of 65 bytes, 650000 bytes in all, far more than a pipe
// usually holds. The run therefore also depends on RunProgram reading and writing in turns.
TEST(ToolRoundTrip, StandardInputStreamsTenThousandSerialsLineByLine) {
    std::string serials;
    std::vector<std::string> expected;
    for (int i = 0; i < 10000; ++i) {
        char serial[16];
        // The number is padded to five digits, so the longest serial, "SN-09999", needs nine bytes
        // with its terminator.
        std::snprintf(serial, sizeof serial, "SN-%05d", i);
        serials += serial;
        serials += '\n';
        expected.push_back(serial);
    }
    const Outcome encoded = Tool({"encode"}, serials);
    ASSERT_EQ(encoded.status, 0) << encoded.err;
    const Outcome decoded = Tool({"decode", "--key-file", kKeyFile}, encoded.out);
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    const std::vector<std::string> lines = Lines(decoded.out);
    // Stops here on a wrong count, since the loop indexes both vectors with the same i.
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Decoded line = Split(lines[i]);
        // Comparing by index proves that the order is kept, not merely that the serials are all
        // there.
        ASSERT_EQ(line.form + " " + line.serial, "text " + expected[i]) << "line " << i + 1;
    }
}

TEST(ToolRoundTrip, StandardInputTakesCrlfLinesAndHex) {
    // If the carriage return were taken as part of the serial, "A" would not be printable text and
    // would come back as hex. The hex input 4142 is "AB", while 00ff cannot be text and shows the
    // whole zero-filled field.
    const Outcome text = Tool({"encode"}, "A\r\nB\n");
    const Outcome hex = Tool({"encode", "--hex"}, "4142\r\n00ff\n");
    ASSERT_EQ(text.status, 0) << text.err;
    ASSERT_EQ(hex.status, 0) << hex.err;
    // Both outputs end with a newline, so joining them gives four complete token lines.
    const Outcome decoded = Tool({"decode", "--key-file", kKeyFile}, text.out + hex.out);
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    const std::vector<std::string> lines = Lines(decoded.out);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(Split(lines[0]).serial, "A");
    EXPECT_EQ(Split(lines[1]).serial, "B");
    EXPECT_EQ(Split(lines[2]).serial, "AB");
    EXPECT_EQ(Split(lines[3]).serial, "00ff" + std::string(60, '0'));
}

TEST(ToolVerify, AcceptsTheSerialAndRejectsAnotherAndAForeignKey) {
    // Longer than one block, so that both halves are compared.
    const std::string serial = "SN-verify-0123456789-42";
    const Outcome encoded = Tool({"encode", serial});
    ASSERT_EQ(encoded.status, 0) << encoded.err;
    const std::string token = encoded.out.substr(0, 64);

    // A second key from keygen, and a token made under it from the format.
    ScratchDir dir;
    const std::string otherKeyFile = dir / "other.key";
    ASSERT_EQ(Tool({"keygen", otherKeyFile}).status, 0);
    const std::string foreign =
        MakeToken(KeyFromFile(otherKeyFile), Field(serial), NonceBlock("4711"));

    struct Case {
        std::string keyFile;
        std::vector<std::string> serialArgs;
        std::string token;
        int status;
        std::string says;
    };
    const std::vector<Case> cases = {
        {kKeyFile, {"--serial", serial}, token, 0, "carries this serial"},
        {kKeyFile, {"--hex", "--serial", ToHex(serial)}, token, 0, "carries this serial"},
        {kKeyFile, {"--hex", "--serial", ToHex(Field(serial))}, token, 0, "carries"},
        {kKeyFile, {"--serial", "SN-verify-0123456789-43"}, token, 1, "does not carry this serial"},
        {kKeyFile, {"--serial", "SN-verify-0123456789-4"}, token, 1, "does not carry"},
        {kKeyFile, {"--serial", "XN-verify-0123456789-42"}, token, 1, "does not carry"},
        {kKeyFile, {"--serial", serial}, foreign, 1, "does not carry this serial"},
        {otherKeyFile, {"--serial", serial}, foreign, 0, "carries this serial (nonce 4711)"},
        {otherKeyFile, {"--serial", serial}, token, 1, "does not carry"},
        {kKeyFile, {"--serial", serial}, token.substr(1), 1, "is 63 bytes"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"verify", "--key-file", c.keyFile};
        args.insert(args.end(), c.serialArgs.begin(), c.serialArgs.end());
        args.push_back(c.token);
        SCOPED_TRACE(c.keyFile + " " + c.serialArgs.back() + " " + c.token);
        const Outcome verified = Tool(args);
        EXPECT_EQ(verified.status, c.status) << verified.err;
        EXPECT_THAT(verified.out + verified.err, HasSubstr(c.says));
        EXPECT_EQ(Lines(verified.out + verified.err).size(), 1u);
    }

    // decode reads the foreign token with its own key, whatever made it.
    const Outcome decoded = Tool({"decode", "--key-file", otherKeyFile, foreign});
    EXPECT_EQ(decoded.out, "4711\ttext\t" + serial + "\n");
}

TEST(ToolDecode, ChecksTheNonceBlockAsTheModuleWritesIt) {
    const std::string key = KeyFromFile(kKeyFile);
    const std::string field = Field("SN-nonce");
    // 0 and 32767 are the two ends of the range. "0" is no leading zero, and "10000" shows that
    // zeros after the first digit are fine.
    for (const char* nonce : {"0", "7", "32767", "10000"}) {
        const Outcome decoded =
            Tool({"decode", "--key-file", kKeyFile, MakeToken(key, field, NonceBlock(nonce))});
        EXPECT_EQ(decoded.status, 0) << decoded.err;
        EXPECT_EQ(decoded.out, std::string(nonce) + "\ttext\tSN-nonce\n");
    }
    struct Bad {
        std::string block;
        std::string says;
    };
    // Positions count from 1 over the whole 48-byte body, whose nonce block starts at byte 33, so
    // the third character of "12a" is byte 35. A digit after a zero byte is refused too. That
    // literal is split so that the compiler does not read \02 as one octal escape, and its length
    // is passed because the constructor would otherwise stop at the zero byte.
    const std::vector<Bad> bad = {
        {NonceBlock(""), "no decimal digit"},
        {NonceBlock("12a"), "byte 35 is 'a'"},
        {NonceBlock("1 2"), "byte 34 is ' '"},
        {NonceBlock(std::string("1\0"
                                "2",
                                3)),
         "byte 35 is '2'"},
        {NonceBlock("123456"), "6 digits; at most 5"},
        {NonceBlock("007"), "leading zero"},
        {NonceBlock("32768"), "nonce 32768 is above 32767"},
        {NonceBlock("99999"), "above 32767"},
        {std::string(16, '1'), "16 digits"},
        {"12\x80" + std::string(13, '\0'), "0x80"},
    };
    // The token is encrypted correctly around the bad block, so the block's form is all that is
    // wrong with it.
    for (const Bad& b : bad) {
        SCOPED_TRACE(ToHex(b.block));
        const Outcome decoded =
            Tool({"decode", "--key-file", kKeyFile, MakeToken(key, field, b.block)});
        EXPECT_EQ(decoded.status, 1);
        EXPECT_EQ(decoded.out, "");
        // The common prefix and the particular reason are checked apart, and standard output must
        // stay empty.
        EXPECT_THAT(decoded.err,
                    HasSubstr("argument 1: token malformed nonce block (body bytes 33-48): "));
        EXPECT_THAT(decoded.err, HasSubstr(b.says));
    }
}

TEST(ToolDecode, ReportsEachBadTokenByPositionAndReadsTheRest) {
    const Outcome encoded = Tool({"encode", "first", "second"});
    ASSERT_EQ(encoded.status, 0) << encoded.err;
    const std::vector<std::string> tokens = Lines(encoded.out);
    const std::vector<std::string> args = {tokens[0].substr(2), tokens[0], "", tokens[1] + "="};
    const std::string tokenLines = args[0] + "\n" + args[1] + "\n\n" + args[3] + "\n" + tokens[1];

    std::vector<std::string> argv{"decode", "--key-file", kKeyFile};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(tokens[1]);
    // A blank argument is an empty token, and so is a blank line.
    const std::vector<std::pair<Outcome, std::string>> runs = {
        {Tool(argv),
         "pzorvix: argument 1: token is 62 bytes; a token is 64\n"
         "pzorvix: argument 3: token is empty\n"
         "pzorvix: argument 4: token is 65 bytes; a token is 64\n"},
        {Tool({"decode", "--key-file", kKeyFile}, tokenLines),
         "pzorvix: line 1: token is 62 bytes; a token is 64\n"
         "pzorvix: line 3: token is empty\n"
         "pzorvix: line 4: token is 65 bytes; a token is 64\n"},
    };
    for (const auto& [decoded, messages] : runs) {
        EXPECT_EQ(decoded.status, 1);
        const std::vector<std::string> lines = Lines(decoded.out);
        ASSERT_EQ(lines.size(), 2u) << decoded.out;
        EXPECT_EQ(Split(lines[0]).serial, "first");
        EXPECT_EQ(Split(lines[1]).serial, "second");
        EXPECT_EQ(decoded.err, messages);
    }
}

// Every way to get the input wrong: the exit status and a message that says
// what is wrong, on standard error, with nothing on standard output.
TEST(ToolErrors, EachBadInputGetsItsStatusAndSaysWhatIsWrong) {
    const Outcome encoded = Tool({"encode", "SN-bad"});
    ASSERT_EQ(encoded.status, 0) << encoded.err;
    const std::string token = encoded.out.substr(0, 64);
    std::string padded = token;
    padded[63] = '=';
    std::string outside = token;
    outside[10] = '-';
    std::string withNul = token;
    withNul[5] = '\0';

    ScratchDir dir;
    // Key-like content that must never come back in a message.
    const std::string secret = "0123456789abcdef0123456789abcde";
    WriteFile(dir / "short.key", secret + "\n");
    WriteFile(dir / "long.key", secret + "01\n");
    WriteFile(dir / "nonhex.key", secret + "g\n");
    WriteFile(dir / "inner-space.key", "0123456789abcdef 0123456789abcdef\n");
    WriteFile(dir / "two.key", secret + "0\n" + secret + "0\n");
    WriteFile(dir / "nul.key", secret + std::string(1, '\0') + "0");
    WriteFile(dir / "empty.key", " \n");
    WriteFile(dir / "huge.key", std::string(5000, '0'));
    std::filesystem::create_directory(dir / "dir.key");

    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string says;
    };
    const std::vector<Case> cases = {
        // Serials that do not fit are refused, never cut.
        {{"encode", std::string(33, 'S')}, "", 2, "serial number is 33 bytes; at most 32 fit"},
        {{"encode", "ok", std::string(40, 'S')}, "", 2, "serial 2: serial number is 40 bytes"},
        {{"encode"}, "ok\n" + std::string(33, 'S') + "\n", 2, "line 2: serial number is 33 bytes"},
        {{"encode", "--hex", std::string(66, 'a')}, "", 2, "serial number is 33 bytes; at most 32"},
        {{"encode", "--hex", "abc"}, "", 2, "odd number of hexadecimal digits (3)"},
        {{"encode", "--hex", "0g"}, "", 2, "not a hexadecimal digit"},
        {{"encode", "--hex", ""}, "", 2, "--hex serial is empty"},
        {{"encode", "--hex"}, "00\n\nff\n", 2, "line 2: --hex serial is empty"},
        {{"encode", "--library", dir / "none.so", "x"}, "", 2, "cannot load the module"},
        {{"encode", "--key", "00", "x"}, "", 2, "unknown option '--key'"},
        {{"encode", "-x"}, "", 2, "unknown option '-x'"},
        {{"encode", "--hex=1", "00"}, "", 2, "--hex takes no value"},
        {{"encode", "--library"}, "", 2, "--library needs a value"},
        // Malformed tokens.
        {{"decode", "--key-file", kKeyFile, token.substr(1)},
         "",
         1,
         "argument 1: token is 63 bytes"},
        {{"decode", "--key-file", kKeyFile, token + "A"}, "", 1, "argument 1: token is 65 bytes"},
        {{"decode", "--key-file", kKeyFile, padded}, "", 1, "'=' at byte 64"},
        {{"decode", "--key-file", kKeyFile, outside},
         "",
         1,
         "'-' at byte 11, outside the standard Base64 alphabet"},
        {{"decode", "--key-file", kKeyFile}, withNul + "\n", 1, "0x00 at byte 6"},
        {{"decode", "--key-file", kKeyFile, "--", "-" + token.substr(1)}, "", 1, "'-' at byte 1"},
        {{"verify", "--key-file", kKeyFile, "--serial", "SN-bad", padded}, "", 1, "'='"},
        // Key files.
        {{"decode", "--key-file", dir / "missing.key", token}, "", 2, "missing.key': no such file"},
        {{"decode", "--key-file", dir / "short.key", token},
         "",
         2,
         "holds 31 hexadecimal digits; it must hold exactly 32"},
        {{"decode", "--key-file", dir / "long.key", token}, "", 2, "holds 33 hexadecimal digits"},
        {{"decode", "--key-file", dir / "nonhex.key", token},
         "",
         2,
         "nonhex.key': holds characters that are not hexadecimal digits"},
        {{"verify", "--key-file", dir / "inner-space.key", "--serial", "x", token},
         "",
         2,
         "more than one group of hexadecimal digits"},
        {{"decode", "--key-file", dir / "two.key", token},
         "",
         2,
         "more than one group of hexadecimal digits (two keys"},
        {{"decode", "--key-file", dir / "nul.key", token}, "", 2, "not hexadecimal digits"},
        {{"decode", "--key-file", dir / "empty.key", token}, "", 2, "empty.key': is empty"},
        {{"decode", "--key-file", dir / "huge.key", token}, "", 2, "too large"},
        {{"decode", "--key-file", dir / "dir.key", token}, "", 2, "is a directory"},
        {{"decode", token}, "", 2, "decode needs --key-file FILE"},
        {{"verify", "--key-file", kKeyFile, token}, "", 2, "verify needs --serial"},
        {{"verify", "--key-file", kKeyFile, "--serial", "x"}, "", 2, "exactly one TOKEN"},
        {{"verify", "--key-file", kKeyFile, "--serial", std::string(33, 'x'), token},
         "",
         2,
         "serial number is 33 bytes"},
        // Commands.
        {{"frobnicate"}, "", 2, "unknown command 'frobnicate'"},
        {{}, "", 2, "usage: pzorvix COMMAND"},
        {{"keygen"}, "", 2, "exactly one FILE"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& arg : c.args)
            shown += " " + arg;
        SCOPED_TRACE("pzorvix" + shown);
        const Outcome outcome = Tool(c.args, c.input);
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        EXPECT_THAT(outcome.err, HasSubstr(c.says));
        EXPECT_THAT(outcome.err, Not(HasSubstr(secret)));
        if (c.input.empty()) {
            EXPECT_EQ(outcome.out, "");
        }
    }
}

TEST(ToolKeyFiles, TakeWhiteSpaceAroundTheDigitsAndWarnWhenOthersMayReadThem) {
    const std::string hex = ToHex(KeyFromFile(kKeyFile));
    std::string upper = hex;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The token comes from the module, so a decode succeeds only if the rewritten key file still
    // gives the build's key.
    const Outcome encoded = Tool({"encode", "SN-keys"});
    ASSERT_EQ(encoded.status, 0) << encoded.err;
    const std::string token = encoded.out.substr(0, 64);

    ScratchDir dir;
    struct Case {
        std::string name;
        std::string content;
        unsigned mode;
        bool warns;
    };
    // Modes 0600 and 0400 give the owner alone access and bring no warning. A bit for the group or
    // others does, even when it is just the write bit, as in 0620. The spaced case also has
    // upper-case digits and CRLF line ends.
    const std::vector<Case> cases = {
        {"plain.key", hex, 0600, false},
        {"spaced.key", " \t\r\n" + upper + "\r\n\n\t ", 0400, false},
        {"group.key", hex + "\n", 0640, true},
        {"world.key", hex + "\n", 0604, true},
        {"group-write.key", hex + "\n", 0620, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // WriteFile sets the mode with fchmod, so the umask of the test run cannot remove the bits
        // under test.
        WriteFile(dir / c.name, c.content, c.mode);
        const Outcome decoded = Tool({"decode", "--key-file", dir / c.name, token});
        // A loose mode is a warning and not a refusal: the token is decoded and the status stays
        // 0.
        EXPECT_EQ(decoded.status, 0) << decoded.err;
        EXPECT_EQ(Split(decoded.out).serial, "SN-keys\n");
        if (c.warns) {
            EXPECT_THAT(decoded.err, HasSubstr("warning: key file '" + dir / c.name +
                                               "' is accessible by group or others"));
        } else {
            EXPECT_EQ(decoded.err, "");
        }
        // The warning names the file and must not quote what it holds.
        EXPECT_THAT(decoded.out + decoded.err, Not(HasSubstr(hex)));
    }
}

// What the tool says for each rule of the key-file cases: one of these
// within its message.
std::vector<std::string> SaidFor(const std::string& code) {
    // The leading quote closes the path in the message, which ties the words to the place right
    // after the file name.
    if (code == "ERR_KEY_FILE_MISSING") return {"': no such file"};
    // Several kinds of file fall under one code, so the list has one wording for a directory and
    // one for other special files.
    if (code == "ERR_KEY_FILE_NOT_REGULAR") {
        return {"': is a directory, not a key file", "': is not a regular file but "};
    }
    if (code == "ERR_KEY_FILE_UNREADABLE") return {"': cannot be opened: ", "': cannot be read: "};
    if (code == "ERR_KEY_FILE_TOO_LARGE") return {"': is too large: over 4096 bytes"};
    if (code == "ERR_KEY_FILE_EMPTY") return {"': is empty"};
    if (code == "ERR_KEY_FILE_CHARACTER") {
        return {"': holds characters that are not hexadecimal digits",
                "': holds more than one group of hexadecimal digits"};
    }
    // The message puts the number of digits before these words, so the pattern starts after it.
    if (code == "ERR_KEY_FILE_DIGITS") return {" hexadecimal digits; it must hold exactly 32"};
    // An unknown code fails here, and the empty list then makes the caller's search fail as well.
    ADD_FAILURE() << "no message known for " << code;
    return {};
}

// Every case of the key-file table that all readers share, made in a
// scratch directory and read by key-id: the key, a warning where the table
// says, or a refusal for the rule the case breaks, never waiting for a
// writer of a FIFO.
TEST(ToolKeyFiles, ReadEveryCaseOfTheSharedTableAsItSays) {
    // Every readable case must give this one id, so the table's good files all hold the same key.
    const std::string fipsId = "C6A13B\n";
    for (const testing_support::KeyFileCase& c :
         testing_support::ReadKeyFileCases(PZORVIX_KEY_FILE_CASES)) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps files of the same name or odd modes from disturbing
        // the next.
        ScratchDir dir;
        const std::string path = testing_support::MakeKeyFileCase(c, dir / "");
        ASSERT_NE(path, "");
        // timeout ends a run that is still going after 30 seconds and kills it 5 seconds later if
        // needed. A reader stuck on a FIFO thus fails the status check instead of hanging the
        // whole test.
        const Outcome outcome = RunProgram(
            {"/usr/bin/timeout", "-k", "5", "30", kToolCommand, "key-id", "--key-file", path});
        // Whether a warning appeared is settled before the result is looked at, since a file may
        // be both too open and refused.
        const bool warned =
            outcome.err.find("' is accessible by group or others (mode 0") != std::string::npos;
        EXPECT_EQ(warned, c.warns) << outcome.err;
        if (c.ok) {
            EXPECT_EQ(outcome.status, 0) << outcome.err;
            EXPECT_EQ(outcome.out, fipsId);
            if (!c.warns) {
                EXPECT_EQ(outcome.err, "");
            }
            continue;
        }
        EXPECT_EQ(outcome.status, 2) << outcome.err;
        EXPECT_EQ(outcome.out, "");
        // A refusal is one line, and the warning adds a second.
        EXPECT_EQ(Lines(outcome.err).size(), c.warns ? 2u : 1u) << outcome.err;
        bool said = false;
        for (const std::string& words : SaidFor(c.code))
            said = said || outcome.err.find(words) != std::string::npos;
        EXPECT_TRUE(said) << c.code << ": " << outcome.err;
        // These digits are part of the known key, so even a fragment of it in a message is caught.
        EXPECT_EQ(outcome.err.find("0102030405"), std::string::npos) << outcome.err;
    }
}

// Whatever a command is asked to do with the build's key file, its output
// and its messages never hold the key, in either case of hex digits.
TEST(ToolSecrets, NoCommandPrintsTheMasterKey) {
    const std::string key = KeyFromFile(kKeyFile);
    const std::string lower = ToHex(key);
    std::string upper = lower;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Outcome encoded = Tool({"encode", "SN-secret"});
    ASSERT_EQ(encoded.status, 0) << encoded.err;
    const std::string token = encoded.out.substr(0, 64);
    std::string malformed = token;
    // An '=' in the middle keeps the length but makes the token invalid, which sends decode and
    // verify down their error paths.
    malformed[40] = '=';
    ScratchDir dir;

    // Successes, refusals, help, a bad option and keygen are mixed on purpose. The exit status is
    // not checked here, since what matters is the text. The last run asks keygen to write over the
    // build's own key file, which it must refuse because the file exists.
    const std::vector<std::vector<std::string>> runs = {
        {"decode", "--key-file", kKeyFile, token},
        {"decode", "--key-file", kKeyFile, "--hex", token},
        {"decode", "--key-file", kKeyFile, malformed, token.substr(3)},
        {"verify", "--key-file", kKeyFile, "--serial", "SN-secret", token},
        {"verify", "--key-file", kKeyFile, "--serial", "SN-other", token},
        {"verify", "--key-file", kKeyFile, "--hex", "--serial", "00", token},
        {"verify", "--key-file", kKeyFile, "--serial", "SN-secret", malformed},
        {"decode", "--key-file", kKeyFile, "--help"},
        {"verify", "--key-file", kKeyFile, "--bogus"},
        {"keygen", dir / "fresh.key"},
        {"keygen", kKeyFile},
    };
    for (const std::vector<std::string>& args : runs) {
        std::string shown;
        for (const std::string& arg : args)
            shown += " " + arg;
        SCOPED_TRACE("pzorvix" + shown);
        const Outcome outcome = Tool(args);
        // Both streams are searched together, for the digits in lower case and then in upper case.
        EXPECT_THAT(outcome.out + outcome.err, Not(HasSubstr(lower)));
        EXPECT_THAT(outcome.out + outcome.err, Not(HasSubstr(upper)));
    }
    // Through standard input too.
    const Outcome piped = Tool({"decode", "--key-file", kKeyFile}, token + "\n" + malformed + "\n");
    // The good token is decoded and the malformed one makes the status 1, so output and message
    // are both present to search.
    EXPECT_EQ(piped.status, 1);
    EXPECT_THAT(piped.out + piped.err, Not(HasSubstr(lower)));
    EXPECT_THAT(piped.out + piped.err, Not(HasSubstr(upper)));
}

TEST(ToolKeygen, WritesAFreshOwnerOnlyKeyAndNeverOverwrites) {
    ScratchDir dir;
    // The child inherits this umask, under which a file created with mode 0666 would be readable
    // by all. The old value is restored before the first ASSERT, which would leave the function
    // early and keep the change for later tests.
    const mode_t saved = umask(022);
    const Outcome first = Tool({"keygen", dir / "a.key"});
    const Outcome second = Tool({"keygen", dir / "b.key"});
    umask(saved);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;

    struct stat info {};
    ASSERT_EQ(stat((dir / "a.key").c_str(), &info), 0);
    // The mask includes the set-id and sticky bits, so the mode must be 0600 exactly.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const std::string key = ReadFile(dir / "a.key");
    // 32 digits and a newline. The first character outside the lower-case digits is at index 32,
    // so the 32 before it are all digits.
    ASSERT_EQ(key.size(), 33u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), 32u);
    EXPECT_EQ(key.back(), '\n');
    // Two runs must not give the same key.
    EXPECT_NE(key, ReadFile(dir / "b.key"));
    EXPECT_THAT(first.out + first.err, Not(HasSubstr(key.substr(0, 32))));

    // The key works as a key file for the reader.
    const Outcome decoded =
        Tool({"decode", "--key-file", dir / "a.key",
              MakeToken(KeyFromFile(dir / "a.key"), Field("SN-fresh"), NonceBlock("1"))});
    EXPECT_EQ(decoded.out, "1\ttext\tSN-fresh\n");
    EXPECT_EQ(decoded.err, "");

    // An existing file stays as it was, and a link is not followed.
    const Outcome again = Tool({"keygen", dir / "a.key"});
    EXPECT_EQ(again.status, 2);
    EXPECT_THAT(again.err, HasSubstr("already exists"));
    // The status alone would not show it: the content is read again to prove that the refused run
    // left the key as it was.
    EXPECT_EQ(ReadFile(dir / "a.key"), key);
    // The link points to a file that does not exist. Creating a file through it would make
    // target.key, so the check below that it is still absent proves that the link was not
    // followed.
    ASSERT_EQ(symlink((dir / "target.key").c_str(), (dir / "link.key").c_str()), 0);
    EXPECT_EQ(Tool({"keygen", dir / "link.key"}).status, 2);
    EXPECT_FALSE(std::filesystem::exists(dir / "target.key"));
}

// Where the tool looks for the module when no --library is given: beside
// itself (the build tree) and in ../<libdir> from <prefix>/bin (an install).
TEST(ToolModule, FoundBesideTheProgramOrInTheInstallLibraryDirectory) {
    // The tool is copied into an empty install tree, away from the build tree, so the module
    // beside the original cannot be found by accident.
    ScratchDir dir;
    const std::filesystem::path prefix = dir / "prefix";
    std::filesystem::create_directories(prefix / "bin");
    std::filesystem::create_directories(prefix / PZORVIX_INSTALL_LIBDIR);
    const std::string tool = (prefix / "bin" / "pzorvix").string();
    std::filesystem::copy_file(kTool, tool);
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);

    // Neither place has the module yet, so the tool must fail, name the file it wants and point to
    // --library.
    const Outcome none = RunTargetProgram({tool, "encode", "SN-lost"});
    EXPECT_EQ(none.status, 2);
    EXPECT_THAT(none.err, HasSubstr("cannot find the module libPzOrvix.so"));
    EXPECT_THAT(none.err, HasSubstr("--library PATH"));

    // An explicit path works while the search would still fail.
    const Outcome given = RunTargetProgram({tool, "encode", "--library", kModule, "SN-given"});
    EXPECT_EQ(given.status, 0) << given.err;

    // From here on the module is in the install's library directory, and the same copy of the tool
    // must find it without an option.
    std::filesystem::copy_file(kModule, prefix / PZORVIX_INSTALL_LIBDIR / "libPzOrvix.so");
    const Outcome installed = RunTargetProgram({tool, "encode", "SN-installed"});
    ASSERT_EQ(installed.status, 0) << installed.err;

    // Both modules come from the build, so the build's key file must decode either token. This
    // shows that a working module was loaded, not just that the exit status was 0.
    for (const auto& [outcome, serial] :
         {std::pair{given, "SN-given"}, std::pair{installed, "SN-installed"}}) {
        const Outcome decoded = Tool({"decode", "--key-file", kKeyFile, outcome.out.substr(0, 64)});
        EXPECT_EQ(Split(decoded.out).serial, std::string(serial) + "\n");
    }
}

TEST(ToolHelp, EveryCommandDocumentsItselfAndTheExitStatuses) {
    // "verify --key-file x --help" names a key file that need not exist: help is answered with
    // status 0 and no complaint about the missing serial and token.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                                 {"encode", "--help"},
                                                 {"decode", "-h"},
                                                 {"verify", "--key-file", "x", "--help"},
                                                 {"keygen", "--help"},
                                                 {"key-id", "--help"},
                                                 {"check", "--help"}}) {
        SCOPED_TRACE(args[0]);
        const Outcome help = Tool(args);
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.err, "");
        // With a command before the option, the usage line must name that command; a bare --help
        // need only show the program's name.
        EXPECT_THAT(help.out, HasSubstr("usage: pzorvix " + (args.size() > 1 ? args[0] : "")));
        EXPECT_THAT(help.out, HasSubstr("1  a token or a verification failed"));
        EXPECT_THAT(help.out, HasSubstr("32 hexadecimal digits"));
    }
    const Outcome version = Tool({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "pzorvix " PZORVIX_VERSION "\n");
}

}  // namespace
}  // namespace pzorvix::tool_tests
