// Running a program as a user runs it: arguments, standard input, and what
// comes back on standard output and standard error, with the exit status.
#ifndef PZORVIX_TESTS_TOOL_PROCESS_HPP
#define PZORVIX_TESTS_TOOL_PROCESS_HPP

#include <string>
#include <vector>

namespace pzorvix::tool_tests {

struct Outcome {
    int status = -1;         // the exit status, or 128 + the signal that ended it
    long peakKilobytes = 0;  // the largest resident size it had
    std::string out;
    std::string err;
};

// Runs `argv[0]` (a path) with `argv`, writing `input` to its standard input
// while reading both its outputs, and waits for it.
Outcome RunProgram(const std::vector<std::string>& argv, const std::string& input = {});

}  // namespace pzorvix::tool_tests

#endif
