// Erasing secrets from memory.
#ifndef PZORVIX_CIPHER_WIPE_HPP
#define PZORVIX_CIPHER_WIPE_HPP

#include <cstddef>

namespace pzorvix {

// Sets `size` bytes at `data` to zero with a write the optimiser may not
// remove, even when the buffer is never read again. It cannot reach copies
// the compiler made elsewhere: registers and spilled temporaries. A null
// `data` or a `size` of 0 writes nothing and is not an error.
void SecureWipe(void* data, std::size_t size);

}  // namespace pzorvix

#endif
