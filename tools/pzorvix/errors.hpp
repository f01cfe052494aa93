// Exit statuses and the errors that end a command with one of them.
#ifndef PZORVIX_TOOL_ERRORS_HPP
#define PZORVIX_TOOL_ERRORS_HPP

#include <stdexcept>
#include <string>

namespace pzorvix::tool {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // a token or a verification failed
constexpr int kExitUsage = 2;   // bad arguments or input, a key file or module that is unusable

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

}  // namespace pzorvix::tool

#endif
