// The module's one export.
#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "token/clock.hpp"
#else
#include <ctime>
#endif

#include "pzorvix.h"
#include "token/module_key.hpp"
#include "token/token.hpp"

// The sizes the header promises are the ones the encoder works with.
static_assert(PZ_ORVIX_SN_SIZE == pzorvix::kSerialSize, "serial field size");
static_assert(PZ_ORVIX_TOKEN_LENGTH == pzorvix::kTokenLength, "token length");
static_assert(PZ_ORVIX_TOKEN_SIZE == pzorvix::kTokenLength + 1, "token and its zero byte");

namespace {

// Whole seconds since 1970 UTC. On Windows the C library's time() is 32 bits
// wide on x86, so the system clock is read directly.
std::int64_t ClockSeconds() {
#if defined(_WIN32)
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return pzorvix::UnixSecondsFromFileTime(std::uint64_t{now.dwHighDateTime} << 32 |
                                            now.dwLowDateTime);
#else
    return static_cast<std::int64_t>(std::time(nullptr));
#endif
}

}  // namespace

// The call leaves no key material in the registers the host may use next.
// Every callee gives back the callee-saved registers as it found them, and
// the token wipes what it and its callees left on the stack; what remains
// is the call-used registers, general and vector, which may still hold key
// or schedule words when the call returns and which the code that runs next
// (a lazy-binding or TLS trampoline, a signal frame) may save to the stack.
// The compiler zeroes them all on return (GCC 11 and later on x86, ARM,
// RISC-V and IBM Z; see PZORVIX_ZERO_CALL_USED_REGS in src/CMakeLists.txt).
#if defined(PZORVIX_ZERO_CALL_USED_REGS)
#define PZORVIX_CLEAR_REGISTERS __attribute__((zero_call_used_regs("all")))
#else
#define PZORVIX_CLEAR_REGISTERS
#endif

// On 32-bit x86 a caller keeps the stack aligned to 4 bytes only (the
// Windows convention, which compilers other than GCC follow there), while
// GCC's code below keeps SSE values in stack slots it takes to be 16-byte
// aligned, and an SSE instruction faults on a misaligned memory operand.
// The export realigns the stack on entry, so the code it calls may assume
// the 16 bytes.
#if defined(__i386__)
#define PZORVIX_ALIGN_STACK __attribute__((force_align_arg_pointer))
#else
#define PZORVIX_ALIGN_STACK
#endif

extern "C" PZ_ORVIX_API PZORVIX_CLEAR_REGISTERS PZORVIX_ALIGN_STACK int32_t PZ_ORVIX_CALL
PZ_Orvix_EncryptoSN(const uint8_t* sn, char* out) {
    if (out == nullptr) {
        return 0;
    }
    if (sn == nullptr) {
        out[0] = '\0';
        return 0;
    }
    // An unkeyed module has no key to make a token under: it answers as for
    // a null serial, and does not read the clock. Until `pzorvix stamp` keys
    // it, no call makes a token.
    if (!pzorvix::ModuleIsKeyed()) {
        out[0] = '\0';
        return 0;
    }
    // The master key's schedule is computed when the module is built (or
    // stamped) and kept in the module's key block, so that a call keys the
    // cipher only once, with the key it derives; the master-key block reads
    // that schedule. Every implementation reads it; nothing runs at load
    // time or writes to it later.
    const int32_t count =
        pzorvix::EncodeToken(pzorvix::ModuleKeyBlock().Schedule, sn, out, ClockSeconds());
#if defined(PZORVIX_ZERO_CALL_USED_REGS)
    // Code after the call keeps it from being a tail call, which would
    // return to the host past the clearing.
    __asm__ __volatile__("" ::: "memory");
#endif
    return count;
}
