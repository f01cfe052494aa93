// What the benchmarks share: the shipped module's export, loaded as a host
// loads it, and the build's master key, so that the peers do the very job
// the module does.
#ifndef PZORVIX_BENCH_BENCH_ENV_HPP
#define PZORVIX_BENCH_BENCH_ENV_HPP

#include <cstdint>

#include "cipher/aes.hpp"
#include "module.hpp"

namespace bench {

using ExportFn = testing_support::EncryptFn;

ExportFn Export();
const pzorvix::Block& MasterKey();

// The serial field every benchmark encodes.
extern const std::uint8_t kSerial[32];

}  // namespace bench

#endif
