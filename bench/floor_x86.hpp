// The token's dependent chain at its tightest with AES-NI (floor_x86.cpp).
#ifndef PZORVIX_BENCH_FLOOR_X86_HPP
#define PZORVIX_BENCH_FLOOR_X86_HPP

#include <cstdint>

namespace bench {

#if defined(__x86_64__) && defined(__GNUC__)
#define PZORVIX_BENCH_FLOOR_CHAIN 1
// The token text of the serial field at `sn` at clock reading `seconds`
// under the master key whose 176 bytes of round keys are at
// `masterRoundKeys` (KeySchedule128::RoundKeys, the order AES-NI reads
// them in). Only for a CPU with AES-NI and SSSE3.
void FloorChainAesNi(const std::uint8_t* masterRoundKeys, const std::uint8_t* sn, char* text,
                     std::int64_t seconds);
#endif

}  // namespace bench

#endif
