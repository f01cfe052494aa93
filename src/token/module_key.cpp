// The module's key block, in a section of its own (token/key_block.hpp).
//
// The block is the only thing in the module that depends on the key: this
// unit holds nothing else, and the export reads the block through
// ModuleKeyBlock(), never a copy the compiler could fold into its code, so
// that a block `pzorvix stamp` rewrites in the file takes effect. A module
// built with a key and an unkeyed module stamped with that key are the same
// file byte for byte.
//
// pzorvix_master_key.inc is generated in the build tree from the build's
// key setting: it defines PZORVIX_MASTER_KEY_BYTES, the key's 16 bytes,
// for a keyed module, and nothing for an unkeyed one.
#include "token/module_key.hpp"

#include "pzorvix_master_key.inc"

namespace pzorvix {

#if defined(PZORVIX_MASTER_KEY_BYTES)
// The key appears only as the argument of the block's constant initialiser,
// never as a named object of its own, so no second copy of it reaches the
// module or its debugging information.
#define PZORVIX_MODULE_KEY_BLOCK key_block::Keyed(Block{PZORVIX_MASTER_KEY_BYTES})
#else
#define PZORVIX_MODULE_KEY_BLOCK key_block::Unkeyed()
#endif

// constexpr: the block is constant-initialised, so nothing runs at load to
// fill it.
__attribute__((used, section(PZORVIX_KEY_BLOCK_SECTION),
               aligned(16))) constexpr KeyBlock kModuleKeyBlock = PZORVIX_MODULE_KEY_BLOCK;

}  // namespace pzorvix
