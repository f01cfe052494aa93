// The ways a careless or hostile user could break the tool's promises, one
// row each, run as a user runs them: a bash command line with pipes,
// redirections and odd standard streams. $T is the tool, $K the build's key
// file, $M the module, $D a scratch directory, $TOK the token of SN-0001
// under $K with nonce 1, $BAD_DATA, $BAD_UNENDED and $BAD_NONCE modules that
// break the export's contract (bad_module.c).
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.hpp"

namespace pzorvix::tool_tests {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Row {
    const char* name;
    std::string script;
    int status;
    std::string out;  // standard output, exactly
    std::string err;  // found in standard error; "" when it must be empty
};

std::string Quote(const std::string& text) {
    return "'" + text + "'";
}

// Runs `script` in bash with the variables above, within a generous time
// limit so that a command that would never end fails instead of hanging.
Outcome Bash(const ScratchDir& dir, const std::string& script,
             const std::vector<std::pair<std::string, std::string>>& more = {}) {
    const std::string key = KeyFromFile(kKeyFile);
    std::string prelude = "T=" + Quote(kToolCommand) + " K=" + Quote(kKeyFile) +
                          " M=" + Quote(kModule) + " D=" + Quote(dir / "") + " TOK=" +
                          Quote(MakeToken(key, Field("SN-0001"), Field("1").substr(0, 16)));
    for (const auto& [name, value] : more)
        prelude += " " + name + "=" + Quote(value);
    return RunProgram(
        {"/usr/bin/timeout", "-k", "5", "60", "/bin/bash", "-c", prelude + "\n" + script});
}

void Check(const Row& row, const Outcome& outcome) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(outcome.status, row.status) << outcome.err;
    EXPECT_EQ(outcome.out, row.out);
    if (row.err.empty()) {
        EXPECT_EQ(outcome.err, "");
    } else {
        EXPECT_THAT(outcome.err, HasSubstr(row.err));
    }
}

TEST(ToolDefects, EachOnceSeenFailureIsReportedWithItsStatus) {
    const std::string key = KeyFromFile(kKeyFile);
    // A nonce block whose last byte, body byte 48, is 0x01.
    std::string lastByte = Field("1").substr(0, 16);
    lastByte[15] = '\x01';
    const std::string badNonce = MakeToken(key, Field("SN-0001"), lastByte);
    const std::string hundredMegabytes = "head -c 100000000 /dev/zero | tr '\\0' x";
    const std::string zeros(64, '0');

    const std::vector<Row> rows = {
        // 1: a line too long is one bad line, never held: reported in its
        // place, the rest still read, exit 1 at the end.
        {"d1_long_line_encode", hundredMegabytes + " | \"$T\" encode", 1, "",
         "pzorvix: line 1: is longer than 1024 bytes; a serial is at most 32 bytes"},
        {"d1_long_line_decode", hundredMegabytes + " | \"$T\" decode --key-file \"$K\"", 1, "",
         "pzorvix: line 1: is longer than 1024 bytes; a token is 64\n"},
        {"d1_long_line_between_good_lines",
         "{ printf 'A\\nB\\n'; " + hundredMegabytes +
             "; printf '\\nC\\n'; } | \"$T\" encode > \"$D/tokens\"; s=$?; "
             "\"$T\" decode --key-file \"$K\" < \"$D/tokens\" | cut -f3; exit $s",
         1, "A\nB\nC\n", "pzorvix: line 3: is longer than 1024 bytes"},
        // 2: every read error is exit 2 and names standard input.
        {"d2_stdin_directory_encode", "\"$T\" encode < \"$D\"", 2, "",
         "pzorvix: cannot read standard input: Is a directory"},
        {"d2_stdin_directory_decode", "\"$T\" decode --key-file \"$K\" < \"$D\"", 2, "",
         "pzorvix: cannot read standard input: Is a directory"},
        {"d2_stdin_closed", "\"$T\" encode <&-", 2, "",
         "pzorvix: cannot read standard input: Bad file descriptor"},
        // 3: the first failed write ends the command; what is left stays unread.
        {"d3_full_device_stops_reading",
         "seq 1000000 | { \"$T\" encode > /dev/full; s=$?; [ \"$(wc -l)\" -gt 900000 ] && echo "
         "rest-unread; exit $s; }",
         2, "rest-unread\n", "pzorvix: cannot write to standard output: No space left on device"},
        {"d3_stdout_closed", "\"$T\" encode SN >&-", 2, "",
         "pzorvix: cannot write to standard output: Bad file descriptor"},
        {"d3_endless_input_full_device", "yes SN | \"$T\" encode > /dev/full", 2, "",
         "pzorvix: cannot write to standard output: No space left on device"},
        {"d3_sigpipe_ignored_ends_quietly",
         "trap '' PIPE; yes SN 2>/dev/null | { \"$T\" encode; echo \"status $?\" >&2; } | head -1 "
         "| wc -c",
         0, "65\n", "status 2\n"},
        {"d3_sigpipe_default_ends_quietly",
         "yes SN | { \"$T\" encode; echo \"status $?\" >&2; } | head -1 | wc -c", 0, "65\n",
         "status 141\n"},
        {"d3_decode_full_device",
         "yes \"$TOK\" | head -100000 | \"$T\" decode --key-file \"$K\" > /dev/full", 2, "",
         "pzorvix: cannot write to standard output: No space left on device"},
        // 4: help and version check their write.
        {"d4_help_full_device", "\"$T\" --help > /dev/full", 2, "",
         "pzorvix: cannot write to standard output: No space left on device"},
        {"d4_command_help_full_device", "\"$T\" decode --help > /dev/full", 2, "",
         "cannot write to standard output: No space left on device"},
        {"d4_version_full_device", "\"$T\" --version > /dev/full", 2, "",
         "cannot write to standard output: No space left on device"},
        // 5: blank lines, white space and line ends.
        {"d5_encode_empty_argument", "\"$T\" encode ''", 2, "",
         "pzorvix: serial 1: serial is empty"},
        {"d5_encode_blank_line",
         "printf 'A\\n\\nB\\n' | \"$T\" encode > \"$D/t\"; s=$?; wc -l < \"$D/t\"; exit $s", 2,
         "1\n", "pzorvix: line 2: serial is empty"},
        {"d5_encode_spaces_only", "printf ' \\t\\nA\\n' | \"$T\" encode", 2, "",
         "pzorvix: line 1: serial is blank"},
        {"d5_hex_00_is_the_zero_field",
         "\"$T\" encode --hex 00 | \"$T\" decode --key-file \"$K\" --hex | cut -f2-", 0,
         "hex\t" + zeros + "\n", ""},
        {"d5_decode_blank_lines_are_empty_tokens",
         "printf '\\n%s\\n\\n \\t\\n' \"$TOK\" | \"$T\" decode --key-file \"$K\"", 1,
         "1\ttext\tSN-0001\n",
         "pzorvix: line 1: token is empty\npzorvix: line 3: token is empty\n"
         "pzorvix: line 4: token is empty\n"},
        {"d5_decode_blanks_around_token_on_a_line",
         "printf ' \\t%s\\t \\r\\n' \"$TOK\" | \"$T\" decode --key-file \"$K\"", 0,
         "1\ttext\tSN-0001\n", ""},
        {"d5_decode_blanks_around_token_argument",
         "\"$T\" decode --key-file \"$K\" \" $TOK\"$'\\t'", 0, "1\ttext\tSN-0001\n", ""},
        {"d5_verify_blanks_around_token",
         "\"$T\" verify --key-file \"$K\" --serial SN-0001 \"  $TOK \"", 0,
         "ok: the token carries this serial (nonce 1)\n", ""},
        {"d5_decode_blank_argument", "\"$T\" decode --key-file \"$K\" ' '", 1, "",
         "pzorvix: argument 1: token is empty"},
        {"d5_carriage_returns_alone_encode", "printf 'A\\rB\\rC' | \"$T\" encode", 2, "",
         "pzorvix: line 1: holds a carriage return that does not end the line"},
        {"d5_carriage_returns_alone_decode",
         "printf '%s\\r%s\\r\\n%s\\n' \"$TOK\" \"$TOK\" \"$TOK\" | \"$T\" decode --key-file \"$K\"",
         1, "1\ttext\tSN-0001\n", "pzorvix: line 1: token is 129 bytes; a token is 64\n"},
        // 6: keygen's file and exit status agree.
        {"d6_keygen_cannot_confirm_leaves_no_file",
         "\"$T\" keygen \"$D/k.key\" > /dev/full; s=$?; [ -e \"$D/k.key\" ] && echo kept; exit $s",
         2, "", "cannot write to standard output: No space left on device"},
        {"d6_keygen_directory", "mkdir \"$D/dir\"; \"$T\" keygen \"$D/dir\"", 2, "",
         "dir': is a directory"},
        // 7: key files are regular files or an explicit /dev/fd/N.
        {"d7_fifo_key_file_refused_at_once",
         "mkfifo \"$D/fifo\"; \"$T\" decode --key-file \"$D/fifo\" \"$TOK\"", 2, "",
         "fifo': is not a regular file but a FIFO"},
        {"d7_device_key_file", "\"$T\" decode --key-file /dev/zero \"$TOK\"", 2, "",
         "'/dev/zero': is not a regular file"},
        {"d7_dev_fd_pipe_still_works", "\"$T\" decode --key-file <(cat \"$K\") \"$TOK\"", 0,
         "1\ttext\tSN-0001\n", ""},
        {"d7_dev_fd_file_still_works", "\"$T\" decode --key-file /dev/fd/3 \"$TOK\" 3< \"$K\"", 0,
         "1\ttext\tSN-0001\n", ""},
        // 8: a repeated option is refused, not last-wins.
        {"d8_repeated_serial",
         "\"$T\" verify --key-file \"$K\" --serial X --serial SN-0001 \"$TOK\"", 2, "",
         "pzorvix: option --serial is given twice"},
        {"d8_repeated_key_file",
         "\"$T\" verify --key-file \"$K\" --key-file=\"$K\" --serial SN-0001 \"$TOK\"", 2, "",
         "option --key-file is given twice"},
        {"d8_same_key_twice_in_a_ring",
         "cp \"$K\" \"$D/copy.key\"; \"$T\" decode --key-file \"$K\" --key-file=\"$D/copy.key\" "
         "\"$TOK\"",
         2, "", "' holds the same key as key file '"},
        {"d8_repeated_library", "\"$T\" encode --library \"$M\" --library \"$M\" SN", 2, "",
         "option --library is given twice"},
        // 9: messages count from 1 and say what is wrong.
        {"d9_nonce_byte_numbered_in_the_body", "\"$T\" decode --key-file \"$K\" \"$BADNONCE\"", 1,
         "",
         "argument 1: token malformed nonce block (body bytes 33-48): byte 48 is 0x01; it must "
         "hold 1 to 5 decimal digits followed by zero bytes"},
        {"d9_two_keys_in_a_key_file",
         "(umask 077; cat \"$K\" \"$K\" > \"$D/two.key\"); \"$T\" key-id --key-file \"$D/two.key\"",
         2, "", "holds more than one group of hexadecimal digits (two keys"},
        {"d9_help_with_a_value", "\"$T\" --help=x", 2, "", "pzorvix: option --help takes no value"},
        {"d9_command_help_with_a_value", "\"$T\" encode --help=x", 2, "",
         "pzorvix: option --help takes no value"},
        // 10: a bare --library name is a file here; the versioned file comes first.
        {"d10_bare_name_is_not_searched", "cd \"$D\" && \"$T\" encode --library libc.so.6 SN", 2,
         "", "cannot find the module libc.so.6 in the current directory"},
        {"d10_bare_name_in_the_current_directory",
         "cp \"$M\" \"$D/mine.so\" && cd \"$D\" && \"$T\" encode --library mine.so SN | wc -c", 0,
         "65\n", ""},
        {"d10_versioned_module_first",
         "mkdir -p \"$D/p/bin\" \"$D/p/" PZORVIX_INSTALL_LIBDIR "\" && cp \"$T\" \"$D/p/bin/\" && "
         "cp \"$M\" \"$D/p/" PZORVIX_INSTALL_LIBDIR "/libPzOrvix.so.1\" && "
         "echo 'not a module' > \"$D/p/" PZORVIX_INSTALL_LIBDIR "/libPzOrvix.so\" && "
         "\"$D/p/bin/pzorvix\" encode SN | wc -c",
         0, "65\n", ""},
        // 13: keygen's file and status agree when the reader of its output
        // is gone before it writes (SIGPIPE), run often enough to meet that.
        {"d13_keygen_reader_gone",
         "for i in $(seq 10); do \"$T\" keygen \"$D/k$i\" | { exec 0<&-; sleep .1; }; "
         "s=${PIPESTATUS[0]}; if [ -e \"$D/k$i\" ]; then [ $s = 0 ] || echo \"kept $s\"; "
         "else [ $s != 0 ] || echo \"removed 0\"; fi; done",
         0, "", ""},
        {"d13_keygen_sigpipe_ignored_reader_gone",
         "trap '' PIPE; for i in $(seq 10); do \"$T\" keygen \"$D/k$i\" 2>/dev/null | "
         "{ exec 0<&-; sleep .1; }; s=${PIPESTATUS[0]}; if [ -e \"$D/k$i\" ]; then "
         "[ $s = 0 ] || echo \"kept $s\"; else [ $s = 2 ] || echo \"removed $s\"; fi; done",
         0, "", ""},
        // 14: a module that fills the buffer with no zero byte is refused,
        // never read past the buffer's end.
        {"d14_check_unended_token", "\"$T\" check --key-file \"$K\" --library \"$BAD_UNENDED\"", 2,
         "", "gave no token of 64 characters and a zero byte"},
        {"d14_encode_unended_token", "\"$T\" encode --library \"$BAD_UNENDED\" SN", 2, "",
         "gave no token of 64 characters and a zero byte"},
        // 15: an export that is data, not a function, is refused, not called.
        {"d15_encode_data_export", "\"$T\" encode --library \"$BAD_DATA\" SN", 2, "",
         "exports PZ_Orvix_EncryptoSN, but not as a function"},
        {"d15_check_data_export", "\"$T\" check --key-file \"$K\" --library \"$BAD_DATA\"", 2, "",
         "exports PZ_Orvix_EncryptoSN, but not as a function"},
        // 16: a line too long is one bad line in --json too: an error object
        // with its code in its place, and the lines after it still read.
        {"d16_json_long_line_in_place",
         "{ printf '%s\\n' \"$TOK\"; head -c 5000 /dev/zero | tr '\\0' x; printf '\\n%s\\n' "
         "\"$TOK\"; } | \"$T\" decode --json --key-file \"$K\" | sed "
         "'s/\"hex\":\"534e2d30303031[0]*\",\"key_id\":\"[0-9A-F]\\{6\\}\"/H/'",
         0,
         "{\"line\":1,\"nonce\":1,\"text\":\"SN-0001\",H}\n"
         "{\"line\":2,\"error\":\"is longer than 1024 bytes; a token is 64\","
         "\"code\":\"ERR_TOKEN_LINE_TOO_LONG\"}\n"
         "{\"line\":3,\"nonce\":1,\"text\":\"SN-0001\",H}\n",
         ""},
        {"d16_json_long_line_status_and_code",
         "head -c 2000 /dev/zero | tr '\\0' x | \"$T\" decode --json --key-file \"$K\"", 1,
         "{\"line\":1,\"error\":\"is longer than 1024 bytes; a token is 64\","
         "\"code\":\"ERR_TOKEN_LINE_TOO_LONG\"}\n",
         ""},
        {"d16_plain_long_line_in_place",
         "{ head -c 5000 /dev/zero | tr '\\0' x; printf '\\n%s\\n' \"$TOK\"; } | \"$T\" decode "
         "--key-file \"$K\"",
         1, "1\ttext\tSN-0001\n", "pzorvix: line 1: is longer than 1024 bytes; a token is 64"},
        {"d16_encode_long_last_line_without_end",
         "{ echo A; head -c 5000 /dev/zero | tr '\\0' x; } | \"$T\" encode | wc -l", 0, "1\n",
         "pzorvix: line 2: is longer than 1024 bytes; a serial is at most 32 bytes"},
        // 17: a carriage return at the end of input, with no line feed after
        // it, does not end a line: it is refused like any lone one.
        {"d17_decode_lone_cr_at_end", "printf '%s\\r' \"$TOK\" | \"$T\" decode --key-file \"$K\"",
         1, "", "pzorvix: line 1: token is 65 bytes; a token is 64\n"},
        {"d17_encode_lone_cr_at_end", "printf 'A\\nB\\r' | \"$T\" encode | wc -l", 0, "1\n",
         "pzorvix: line 2: holds a carriage return that does not end the line"},
        {"d17_crlf_at_end_still_a_line_end",
         "printf '%s\\r\\n' \"$TOK\" | \"$T\" decode --key-file \"$K\"", 0, "1\ttext\tSN-0001\n",
         ""},
        // 18: check says plainly what is wrong with a token the module made.
        {"d18_check_malformed_token",
         "\"$T\" check --key-file \"$K\" --library \"$BAD_NONCE\" 2>&1 | sed \"s|$BAD_NONCE|M|\"",
         0,
         "pzorvix: the module M made a token that is not well-formed: malformed nonce block "
         "(body bytes 33-48): it holds no decimal digit\n",
         ""},
        // 19: "-" is standard input wherever a command reads tokens or
        // serials, in its place among the operands.
        {"d19_decode_dash", "printf '%s\\n' \"$TOK\" | \"$T\" decode --key-file \"$K\" -", 0,
         "1\ttext\tSN-0001\n", ""},
        {"d19_decode_dash_in_place",
         "printf 'bad\\n%s\\n' \"$TOK\" | \"$T\" decode --key-file \"$K\" \"$TOK\" - x", 1,
         "1\ttext\tSN-0001\n1\ttext\tSN-0001\n",
         "pzorvix: line 1: token is 3 bytes; a token is 64\n"
         "pzorvix: argument 3: token is 1 byte; a token is 64\n"},
        {"d19_encode_dash_in_place",
         "printf 'B\\n' | \"$T\" encode A - C | \"$T\" decode --key-file \"$K\" | cut -f3", 0,
         "A\nB\nC\n", ""},
        {"d19_serial_dash_by_hex",
         "\"$T\" encode --hex 2d | \"$T\" decode --key-file \"$K\" - | cut -f2-", 0, "text\t-\n",
         ""},
        {"d19_verify_dash",
         "printf '\\n %s\\n\\n' \"$TOK\" | \"$T\" verify --key-file \"$K\" --serial SN-0001 -", 0,
         "ok: the token carries this serial (nonce 1)\n", ""},
        {"d19_verify_dash_two_tokens",
         "printf '%s\\n%s\\n' \"$TOK\" \"$TOK\" | \"$T\" verify --key-file \"$K\" --serial SN-0001 "
         "-",
         2, "", "verify takes exactly one TOKEN; standard input holds another at line 2"},
        // 20: a key file named /dev/stdin is read as /dev/fd/0 is, a pipe
        // included; it cannot also be where the tokens come from.
        {"d20_key_file_dev_stdin_pipe", "cat \"$K\" | \"$T\" decode --key-file /dev/stdin \"$TOK\"",
         0, "1\ttext\tSN-0001\n", ""},
        {"d20_key_file_dev_fd_0_pipe", "cat \"$K\" | \"$T\" key-id --key-file /dev/fd/0 | wc -c", 0,
         "7\n", ""},
        {"d20_key_file_dev_stdin_device", "\"$T\" key-id --key-file /dev/stdin < /dev/null", 2, "",
         "'/dev/stdin': is not a regular file but a character device"},
        {"d20_key_file_pipe_size_bound",
         "{ cat \"$K\"; head -c 5000 /dev/zero | tr '\\0' ' '; } | \"$T\" key-id --key-file "
         "/dev/stdin",
         2, "", "'/dev/stdin': is too large: over 4096 bytes"},
        {"d20_key_file_and_tokens_on_stdin", "cat \"$K\" | \"$T\" decode --key-file /dev/stdin", 2,
         "",
         "decode cannot read both its key file (/dev/stdin) and its tokens from standard input"},
        // 21: encode skips blank lines at the end of its input, as decode does.
        {"d21_encode_trailing_blank_lines",
         "printf 'A\\n\\n \\t\\n\\r\\n' | \"$T\" encode | \"$T\" decode --key-file \"$K\" | cut "
         "-f3",
         0, "A\n", ""},
        {"d21_encode_blank_line_only", "printf '\\n' | \"$T\" encode | wc -c", 0, "0\n", ""},
        // 22: help and behaviour agree: a key file others may read is used,
        // with a warning, and the help says so rather than "must".
        {"d22_help_says_warning_as_the_tool_does",
         "(umask 022; cat \"$K\" > \"$D/open.key\"); \"$T\" key-id --key-file \"$D/open.key\" | wc "
         "-c; "
         "\"$T\" --help | tr '\\n' ' ' | grep -o 'read with a warning: make it owner-only'; "
         "if \"$T\" --help | grep -q 'must be'; then echo 'help says must be'; fi",
         0, "7\nread with a warning: make it owner-only\n",
         "is accessible by group or others (mode 0644)"},
    };
    for (const Row& row : rows) {
        ScratchDir dir;
        Check(row, Bash(dir, row.script,
                        {{"BADNONCE", badNonce},
                         {"BAD_DATA", PZORVIX_BAD_DATA_MODULE},
                         {"BAD_UNENDED", PZORVIX_BAD_UNENDED_MODULE},
                         {"BAD_NONCE", PZORVIX_BAD_NONCE_MODULE}}));
    }
}

// A line of 100 MB costs no more memory than one of 1 MB: the tool holds a
// bounded part of a line, never the line, and reads on after it. The line
// is made in the shell, so that the peak measured is that of the tool or
// the small programs beside it.
TEST(ToolDefects, d1_PeakMemoryDoesNotGrowWithTheLine) {
    for (const auto& [command, next] :
         {std::pair{"encode", "SN-0001"}, std::pair{"decode --key-file \"$K\"", "$TOK"}}) {
        SCOPED_TRACE(command);
        std::vector<long> peaks;
        for (const char* size : {"1000000", "100000000"}) {
            ScratchDir dir;
            const Outcome outcome = Bash(dir, std::string("{ head -c ") + size +
                                                  " /dev/zero | tr '\\0' x; printf '\\n%s\\n' \"" +
                                                  next + "\"; } | \"$T\" " + command);
            EXPECT_EQ(outcome.status, 1);
            EXPECT_THAT(outcome.err, StartsWith("pzorvix: line 1: is longer than 1024 bytes"));
            EXPECT_EQ(Lines(outcome.out).size(), 1u) << outcome.out;
            peaks.push_back(outcome.peakKilobytes);
        }
        EXPECT_LT(peaks[1], peaks[0] + 8 * 1024)
            << "peak resident kB: " << peaks[0] << " for 1 MB, " << peaks[1] << " for 100 MB";
    }
}

// Output goes out in large writes, not one per line, whether standard
// input is a pipe or not. strace counts them; LeakSanitizer, in a sanitized
// build, cannot run under it. Registered where strace was found.
TEST(ToolDefects, d12_StreamsWriteInLargeBlocksNotPerLine) {
    const std::vector<Row> rows = {
        {"d12_encode_writes",
         "export ASAN_OPTIONS=detect_leaks=0; seq 10000 | strace -f -qq -e trace=write -o "
         "\"$D/trace\" \"$T\" encode > /dev/null && "
         "[ \"$(grep -c '^[0-9]* *write(1,' \"$D/trace\")\" -le 20 ] && echo few",
         0, "few\n", ""},
        {"d12_decode_writes",
         "export ASAN_OPTIONS=detect_leaks=0; yes \"$TOK\" | head -10000 | strace -f -qq -e "
         "trace=write -o \"$D/trace\" \"$T\" decode "
         "--key-file \"$K\" > /dev/null && "
         "[ \"$(grep -c '^[0-9]* *write(1,' \"$D/trace\")\" -le 20 ] && echo few",
         0, "few\n", ""},
    };
    for (const Row& row : rows) {
        ScratchDir dir;
        Check(row, Bash(dir, row.script));
    }
}

}  // namespace
}  // namespace pzorvix::tool_tests
