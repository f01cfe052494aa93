// decode --json, key-id and check, and decode against the table of token
// cases that the readers share.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.hpp"
#include "testing.hpp"

namespace pzorvix::tool_tests {
namespace {

using testing_support::SplitTabs;

using ::testing::HasSubstr;
using ::testing_support::SplitTabs;

// Tests decode --json, key-id and check by running the tool and comparing its output with values
// worked out on the test's side: tokens from MakeToken, key ids from Aes128, and fixed strings.
// JSON output is compared in two ways, parsed and rewritten by Python through ParsedJsonLines
// where content matters, and as raw text in the table test, where the order of the members counts
// too. The table test turns a row into a token with Unescape and its expected reason into JSON
// with Json, then runs decode once with --hex and once with --json.
const std::string kPython = PZORVIX_HOST_PYTHON;

// The 16-byte nonce block that MakeToken takes: the decimal digits, then zero bytes. \"12\" gives
// 2 digits and 14 zeros.
std::string NonceBlock(const std::string& digits) {
    std::string block = digits;
    block.resize(16, '\0');
    return block;
}

std::string Upper(std::string text) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Each line of decode --json, parsed by Python's json module and written
// back with sorted keys, so that the test compares content, not layout.
std::vector<std::string> ParsedJsonLines(const std::string& output) {
    // The output ends in a newline, so split leaves an empty last piece that [:-1] drops; a final
    // line without its newline would be lost and the comparison would fail. A line that does not
    // parse, or is not an object, ends Python with a nonzero status, and its traceback is shown
    // below.
    const Outcome parsed =
        RunProgram({kPython, "-c",
                    "import json, sys\n"
                    "for line in sys.stdin.read().split('\\n')[:-1]:\n"
                    "    value = json.loads(line)\n"
                    "    assert isinstance(value, dict), line\n"
                    "    print(json.dumps(value, sort_keys=True, separators=(',', ':')))\n"},
                   output);
    EXPECT_EQ(parsed.status, 0) << parsed.err;
    return Lines(parsed.out);
}

TEST(ToolDecodeJson, OneParsableObjectPerInputTokenInInputOrder) {
    const std::string key = KeyFromFile(kKeyFile);
    // A quote and a backslash, the two printable characters that JSON must escape.
    const std::string quoted = MakeToken(key, Field("a\"b\\c"), NonceBlock("12"));
    // Control characters are not text, so \"text\" is null and the serial is given by \"hex\"
    // alone.
    const std::string binary = MakeToken(key, Field("\x01\x7f"), NonceBlock("0"));
    // A serial of zero bytes is still text, the empty string, and must not come out as null.
    const std::string zero = MakeToken(key, Field(""), NonceBlock("32767"));
    std::string inner =
        MakeToken(key, std::string(6, 'Z') + std::string(1, '\0') + "Q" + std::string(24, '\0'),
                  NonceBlock("5"));
    std::string padded = zero;
    padded[63] = '=';
    // Seven lines, numbered from 1. The second is empty and still gets an object, so numbers stay
    // in step with the input. The third has a space before and a tab after its token, which decode
    // must ignore.
    const std::string input = quoted + "\n" + "\n" + " " + binary + "\t\n" + "short\n" + zero +
                              "\n" + padded + "\n" + inner + "\n";
    const Outcome decoded = Tool({"decode", "--key-file", kKeyFile, "--json"}, input);
    const Outcome keyId = Tool({"key-id", "--key-file", kKeyFile});
    ASSERT_EQ(keyId.status, 0) << keyId.err;
    // Three bytes are six digits; the rest of the output is the newline.
    const std::string id = keyId.out.substr(0, 6);
    // One malformed token is enough for status 1, though the good ones are still decoded. The
    // reasons go into the JSON, so standard error stays empty.
    EXPECT_EQ(decoded.status, 1);
    EXPECT_EQ(decoded.err, "");
    const std::string hexOf = "";
    // Members stand in alphabetical order because ParsedJsonLines sorts them, not because the tool
    // writes them so.
    const std::vector<std::string> expected = {
        "{\"hex\":\"" + ToHex(Field("a\"b\\c")) + "\",\"key_id\":\"" + id +
            "\",\"line\":1,\"nonce\":12,\"text\":\"a\\\"b\\\\c\"}",
        "{\"code\":\"ERR_TOKEN_EMPTY\",\"error\":\"is empty\",\"line\":2}",
        "{\"hex\":\"" + ToHex(Field("\x01\x7f")) + "\",\"key_id\":\"" + id +
            "\",\"line\":3,\"nonce\":0,\"text\":null}",
        "{\"code\":\"ERR_TOKEN_LENGTH\",\"error\":\"is 5 bytes; a token is 64\",\"line\":4}",
        "{\"hex\":\"" + std::string(64, '0') + "\",\"key_id\":\"" + id +
            "\",\"line\":5,\"nonce\":32767,\"text\":\"\"}",
        "{\"code\":\"ERR_TOKEN_PADDING\",\"error\":\"holds '=' at byte 64; tokens are never "
        "padded\",\"line\":6}",
        // A zero byte followed by more serial is not text.
        "{\"hex\":\"" +
            ToHex(std::string(6, 'Z') + std::string(1, '\0') + "Q" + std::string(24, '\0')) +
            "\",\"key_id\":\"" + id + "\",\"line\":7,\"nonce\":5,\"text\":null}",
    };
    EXPECT_EQ(ParsedJsonLines(decoded.out), expected);

    // Arguments are numbered as arguments.
    const Outcome arguments = Tool({"decode", "--json", "--key-file", kKeyFile, "", quoted});
    EXPECT_EQ(ParsedJsonLines(arguments.out),
              (std::vector<std::string>{
                  "{\"argument\":1,\"code\":\"ERR_TOKEN_EMPTY\",\"error\":\"is "
                  "empty\"}",
                  "{\"argument\":2,\"hex\":\"" + ToHex(Field("a\"b\\c")) + "\",\"key_id\":\"" + id +
                      "\",\"nonce\":12,\"text\":\"a\\\"b\\\\c\"}"}));
    // The two output forms exclude each other, which is a usage error, status 2, even with a good
    // token.
    EXPECT_EQ(Tool({"decode", "--json", "--hex", "--key-file", kKeyFile, quoted}).status, 2);
}

TEST(ToolKeyId, IsTheFirstThreeBytesOfAesOfTheZeroBlockUnderTheKey) {
    ScratchDir dir;
    WriteFile(dir / "fips.key", "000102030405060708090a0b0c0d0e0f\n");
    const Outcome made = Tool({"keygen", dir / "fresh.key"});
    ASSERT_EQ(made.status, 0) << made.err;
    // The build's key, a published one and one just made by keygen, which is why keygen runs
    // before the loop.
    for (const std::string& file : {kKeyFile, dir / "fips.key", dir / "fresh.key"}) {
        SCOPED_TRACE(file);
        // Recomputed from the key file without the tool's key-id: encrypt 16 zero bytes, keep 3
        // bytes, write them as 6 uppercase digits.
        const std::string expected =
            Upper(ToHex(Aes128(KeyFromFile(file), std::string(16, '\0')).substr(0, 3)));
        const Outcome id = Tool({"key-id", "--key-file", file});
        EXPECT_EQ(id.status, 0) << id.err;
        EXPECT_EQ(id.out, expected + "\n");
        EXPECT_EQ(id.err, "");
    }
    // The published FIPS-197 key gives the value key-management tools show.
    EXPECT_EQ(Tool({"key-id", "--key-file", dir / "fips.key"}).out, "C6A13B\n");
    // keygen names the key it wrote by the same id.
    const Outcome id = Tool({"key-id", "--key-file", dir / "fresh.key"});
    EXPECT_THAT(made.out, HasSubstr("key id " + id.out.substr(0, 6) + ")"));

    // The key file is required and no further argument is accepted.
    EXPECT_EQ(Tool({"key-id"}).status, 2);
    EXPECT_EQ(Tool({"key-id", "--key-file", kKeyFile, "extra"}).status, 2);
}

TEST(ToolCheck, TellsWhetherTheModuleUsesTheKey) {
    ScratchDir dir;
    ASSERT_EQ(Tool({"keygen", dir / "other.key"}).status, 0);
    const std::string id = Tool({"key-id", "--key-file", kKeyFile}).out.substr(0, 6);

    // The three results have their own statuses: 0 for the same key, 1 for another key, 2 when the
    // question cannot be answered because the module does not load.
    const Outcome same = Tool({"check", "--key-file", kKeyFile});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "the module uses the key " + kKeyFile + " holds (key id " + id + ")\n");
    EXPECT_EQ(same.err, "");

    // Naming the build's module outright must give the same answer as leaving --library out.
    const Outcome given = Tool({"check", "--key-file", kKeyFile, "--library", kModule});
    EXPECT_EQ(given.status, 0) << given.err;

    const Outcome other = Tool({"check", "--key-file", dir / "other.key"});
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.out, "");
    // The / binds tighter than +, so the path is joined first and the newline then added to it.
    EXPECT_EQ(other.err, "pzorvix: the module uses another key than " + dir / "other.key" + "\n");

    const Outcome noModule =
        Tool({"check", "--key-file", kKeyFile, "--library", dir / "missing.so"});
    EXPECT_EQ(noModule.status, 2);
    EXPECT_THAT(noModule.err, HasSubstr("cannot load the module"));
}

// The table's escapes: \t, \\ and \xhh.
std::string Unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
        } else if (text[i + 1] == 't') {
            out += '\t';
            ++i;
        } else if (text[i + 1] == '\\') {
            out += '\\';
            // Both digits must be present. For \\x41 at the end of the text, i + 3 is the index of
            // the 1, the last valid one; a cut-off \\x4 goes to the failure below.
            ++i;
        } else if (text[i + 1] == 'x' && i + 3 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            // Skips x and the two digits; the loop's own ++i steps past the backslash.
            i += 3;
        } else {
            // Marks the test as failed but lets the scan go on, so the row's other checks still
            // report.
            ADD_FAILURE() << "unknown escape in " << text;
        }
    }
    return out;
}

// `text` as the body of a JSON string, as decode --json writes it.
std::string Json(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // As a plain char, a byte such as 0xff may be negative and would be printed as ffffffff.
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b >= 0x20 && b < 0x7f) {
            // Printable ASCII, space to ~, stands for itself.
            out += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", b);
            out += escaped;
        }
    }
    return out;
}

// Every row of the table the readers share: decode gives the nonce and
// serial of each valid token and the exact reason for each malformed one,
// and decode --json that reason with the code every reader gives. The
// columns are found by their names.
TEST(ToolTokenCases, DecodeAgreesWithEveryRowOfTheSharedTable) {
    ScratchDir dir;
    // The published key from the key-id test, so the id in the rows below is the fixed C6A13B.
    WriteFile(dir / "table.key", "000102030405060708090a0b0c0d0e0f\n");
    std::ifstream table(PZORVIX_TOKEN_CASES);
    ASSERT_TRUE(table) << "cannot read " << PZORVIX_TOKEN_CASES;
    std::vector<std::string> header;
    // Looks a field up by its column's name and gives an empty string when there is no such
    // column. Given the header itself, it returns the name, which is how the check below finds a
    // missing column.
    const auto column = [&](const std::vector<std::string>& fields, const std::string& name) {
        for (std::size_t i = 0; i < header.size() && i < fields.size(); ++i) {
            if (header[i] == name) return fields[i];
        }
        return std::string();
    };
    std::size_t rows = 0;
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> fields = SplitTabs(line);
        // The first line that is neither empty nor a comment is the header.
        if (header.empty()) {
            header = fields;
            for (const char* name : {"kind", "token", "expect", "code"}) {
                EXPECT_NE(column(header, name), "") << "no column " << name;
            }
            continue;
        }
        // A row with a missing or extra tab would put values under the wrong names, so the test
        // stops there.
        ASSERT_EQ(fields.size(), header.size()) << line;
        ++rows;
        const std::string kind = column(fields, "kind");
        const std::string token = Unescape(column(fields, "token"));
        const std::string expect = column(fields, "expect");
        SCOPED_TRACE(line);
        // A zero byte cannot be an argument; such a token goes in as a line.
        const bool asLine = token.find('\0') != std::string::npos;
        // Runs decode on the row's single token, by whichever way it can be passed, so the number
        // reported is 1 in both.
        const auto decode = [&](const std::string& form) {
            return asLine ? Tool({"decode", form, "--key-file", dir / "table.key"}, token + "\n")
                          : Tool({"decode", form, "--key-file", dir / "table.key", token});
        };
        const Outcome decoded = decode("--hex");
        const Outcome json = decode("--json");
        const std::string where = std::string("\"") + (asLine ? "line" : "argument") + "\":1";
        if (kind == "ok") {
            // A valid row expects the nonce, a space and the serial in hex; \"12 00ff...\" must
            // come out as 12, tab, hex, tab, 00ff...
            const std::size_t space = expect.find(' ');
            ASSERT_NE(space, std::string::npos);
            EXPECT_EQ(decoded.status, 0) << decoded.err;
            EXPECT_EQ(decoded.out,
                      expect.substr(0, space) + "\thex\t" + expect.substr(space + 1) + "\n");
            EXPECT_EQ(decoded.err, "");
            EXPECT_EQ(json.status, 0) << json.err;
            // Checked in two pieces, because what the tool writes between the nonce and the hex is
            // not in the table.
            EXPECT_THAT(json.out,
                        HasSubstr("{" + where + ",\"nonce\":" + expect.substr(0, space) + ","));
            EXPECT_THAT(json.out, HasSubstr(",\"hex\":\"" + expect.substr(space + 1) +
                                            "\",\"key_id\":\"C6A13B\"}\n"));
        } else {
            ASSERT_EQ(kind, "error");
            const std::string code = column(fields, "code");
            EXPECT_EQ(decoded.status, 1);
            EXPECT_EQ(decoded.out, "");
            // The whole line is compared, so the table's wording of the reason is binding on the
            // tool.
            EXPECT_EQ(decoded.err, std::string("pzorvix: ") + (asLine ? "line" : "argument") +
                                       " 1: token " + expect + "\n");
            EXPECT_EQ(json.status, 1);
            EXPECT_EQ(json.err, "");
            EXPECT_EQ(json.out, "{" + where + ",\"error\":\"" + Json(expect) + "\",\"code\":\"" +
                                    code + "\"}\n");
        }
    }
    // A table that is empty or holds only comments would pass the loop without testing anything.
    EXPECT_FALSE(header.empty());
    EXPECT_GT(rows, 0u);
}

}  // namespace
}  // namespace pzorvix::tool_tests
