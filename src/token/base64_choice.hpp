// The form of the token body's Base64 text this CPU runs: the portable one,
// or one on vector instructions where the CPU check (cipher/cpu.hpp) finds
// them.
#ifndef PZORVIX_TOKEN_BASE64_CHOICE_HPP
#define PZORVIX_TOKEN_BASE64_CHOICE_HPP

#include <cstdint>

#include "cipher/cpu.hpp"

namespace pzorvix {

// Writes the 64 characters of the 48-byte token body at `body` and a zero
// byte into `text`, as Base64EncodeBody does.
using Base64BodyFunction = void (*)(const std::uint8_t* body, char* text);

// The form for a CPU with `cpu`: with SSSE3 on x86 in a build with the
// instructions' code, the SSSE3 form, else the portable one. Pure.
Base64BodyFunction Base64BodyFor(const CpuFeatures& cpu);

// The form for the CPU running the library.
inline Base64BodyFunction Base64BodySelected() {
    return Base64BodyFor(CpuFeaturesOfThisCpu());
}

}  // namespace pzorvix

#endif
