// The module's own key block (token/module_key.cpp), as the export reads it.
#ifndef PZORVIX_TOKEN_MODULE_KEY_HPP
#define PZORVIX_TOKEN_MODULE_KEY_HPP

#include "token/key_block.hpp"

namespace pzorvix {

#if defined(_WIN32)
#define PZORVIX_MODULE_LOCAL
#else
#define PZORVIX_MODULE_LOCAL __attribute__((visibility("hidden")))
#endif

// Defined in its own unit, with the block's section: the compiler of any
// other unit knows nothing of its content.
extern PZORVIX_MODULE_LOCAL const KeyBlock kModuleKeyBlock;

// The block, through a pointer the optimiser cannot see through: what the
// file holds at run time, which a stamp may have changed since the build,
// is what the export reads.
inline const KeyBlock& ModuleKeyBlock() {
    const KeyBlock* block = &kModuleKeyBlock;
    __asm__("" : "+r"(block));
    return *block;
}

// Whether the block holds a key. The state word is read once, in full.
inline bool ModuleIsKeyed() {
    const volatile std::uint8_t* state = ModuleKeyBlock().Header + kKeyBlockStateOffset;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(state[i]) << (8 * i);
    }
    return value == kKeyBlockKeyed;
}

}  // namespace pzorvix

#endif
