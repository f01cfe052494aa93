// Exit statuses and the errors that end a command with one of them.
#ifndef PZORVIX_TOOL_ERRORS_HPP
#define PZORVIX_TOOL_ERRORS_HPP

#include <stdexcept>
#include <string>

namespace pzorvix::tool {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // a token or a verification failed
constexpr int kExitUsage = 2;   // bad arguments or input, a key file or module that is unusable

// Every code the tool gives, the same as every PzOrvix reader gives for
// the same rule, and what it says: in decode --json, in its "code" member.
struct CodeMeaning {
    const char* code;
    const char* meaning;
};
inline constexpr CodeMeaning kCodes[] = {
    {"ERR_TOKEN_EMPTY", "the token, or a line of input, is empty or blank"},
    {"ERR_TOKEN_LENGTH", "the token is not 64 bytes long"},
    {"ERR_TOKEN_PADDING", "the token holds '='"},
    {"ERR_TOKEN_ALPHABET", "a byte of the token is outside the Base64 alphabet"},
    {"ERR_TOKEN_NONCE", "the token's nonce block is malformed"},
    {"ERR_TOKEN_LINE_TOO_LONG", "a line of input is longer than 1024 bytes"},
    {"ERR_TOKEN_KEY", "no key gives a serial of the expected form"},
    {"ERR_KEY_FILE_MISSING", "the key file does not exist"},
    {"ERR_KEY_FILE_NOT_REGULAR", "the key file is a directory, device or FIFO path"},
    {"ERR_KEY_FILE_UNREADABLE", "the key file cannot be opened or read"},
    {"ERR_KEY_FILE_TOO_LARGE", "the key file is over 4096 bytes"},
    {"ERR_KEY_FILE_EMPTY", "the key file holds no hexadecimal digit"},
    {"ERR_KEY_FILE_CHARACTER", "a key file byte is neither a digit nor white space"},
    {"ERR_KEY_FILE_DIGITS", "the key file holds another count of digits than 32"},
};

// An error that stops the command: main prints its message on one line of
// standard error and exits with its status.
class Error : public std::runtime_error {
  public:
    Error(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
    int status() const {
        return status_;
    }

  private:
    int status_;
};

// Bad arguments or input: status 2.
class UsageError : public Error {
  public:
    explicit UsageError(const std::string& message) : Error(kExitUsage, message) {}
};

// A key file that cannot be used: status 2, with the code every PzOrvix
// reader of key files gives for the rule it breaks (ERR_KEY_FILE_...).
class KeyFileError : public UsageError {
  public:
    KeyFileError(const char* code, const std::string& message) : UsageError(message), code_(code) {}
    const char* code() const {
        return code_;
    }

  private:
    const char* code_;
};

}  // namespace pzorvix::tool

#endif
