// Constant time as Valgrind's memcheck sees it. Bytes marked undefined are
// the secrets; memcheck follows their definedness through every
// instruction, bit by bit, and reports each conditional branch and each
// memory address that depends on them. A program here marks its secrets,
// runs one case, counts the reports that case made and marks what the case
// gives out (a ciphertext, a token: public) defined again.
#ifndef PZORVIX_TESTS_CONSTANT_TIME_MEMCHECK_CASES_HPP
#define PZORVIX_TESTS_CONSTANT_TIME_MEMCHECK_CASES_HPP

#include <valgrind/memcheck.h>

#include <cstddef>
#include <cstdio>

namespace constant_time {

// The exit status a program gives when what it was asked to check is not
// there on this CPU; the test script reports the test as skipped.
constexpr int kNotHere = 77;

inline void Secret(const volatile void* data, std::size_t size) {
    VALGRIND_MAKE_MEM_UNDEFINED(data, size);
}

inline void Public(const volatile void* data, std::size_t size) {
    VALGRIND_MAKE_MEM_DEFINED(data, size);
}

// Whether each of the `size` bytes at `data` holds some secret bit, and
// whether none does: memcheck's own record of definedness, read without a
// report.
inline bool AllSecret(const void* data, std::size_t size) {
    unsigned char bits[128];
    if (size > sizeof bits || VALGRIND_GET_VBITS(data, bits, size) != 1) return false;
    for (std::size_t i = 0; i < size; ++i) {
        if (bits[i] == 0) return false;
    }
    return true;
}

inline bool NoneSecret(const void* data, std::size_t size) {
    unsigned char bits[128];
    if (size > sizeof bits || VALGRIND_GET_VBITS(data, bits, size) != 1) return false;
    for (std::size_t i = 0; i < size; ++i) {
        if (bits[i] != 0) return false;
    }
    return true;
}

// The reports memcheck has made so far in this process.
inline unsigned long ReportsSoFar() {
    return static_cast<unsigned long>(VALGRIND_COUNT_ERRORS);
}

// Outside Valgrind nothing is checked, and a program that went on would
// pass without having tested anything.
inline bool UnderMemcheck(const char* program) {
    if (RUNNING_ON_VALGRIND == 0) {
        std::fprintf(stderr,
                     "%s: run under valgrind --tool=memcheck; nothing is checked outside it\n",
                     program);
        return false;
    }
    return true;
}

// Runs `body` as one case named `name`, prints how many reports it made and
// adds them to `total`.
template <typename Body>
void RunCase(const char* name, unsigned long& total, Body body) {
    const unsigned long before = ReportsSoFar();
    body();
    const unsigned long reports = ReportsSoFar() - before;
    std::printf("%-56s %lu report%s\n", name, reports, reports == 1 ? "" : "s");
    std::fflush(stdout);
    total += reports;
}

}  // namespace constant_time

#endif
