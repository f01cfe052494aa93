// The implementations of the cipher in aes.hpp, each a table of its own entry
// points, and the choice among them.
//
// Every implementation gives the same round keys, state and ciphertext byte
// for byte, so any of them may encrypt with round keys another set up in a
// context. A KeySchedule128 holds its round keys in every form the
// implementations read (aes::ExpandKey128 makes one).
// AesSetKey and AesEncryptBlock use AesSelected(); tests and benchmarks call
// an implementation by name through AesSetKeyWith and AesEncryptBlockWith,
// which check the arguments exactly as AesSetKey and AesEncryptBlock do.
#ifndef PZORVIX_CIPHER_AES_IMPL_HPP
#define PZORVIX_CIPHER_AES_IMPL_HPP

#include <cstddef>
#include <cstdint>

#include "cipher/aes.hpp"
#include "cipher/wipe.hpp"

namespace pzorvix {

struct AesImplementation {
    const char* Name;
    // Writes all 240 bytes of ctx.RoundKeys from ctx.KeyBytes and
    // ctx.KeyWords, which AesSetKeyWith has set to 4, 6 or 8.
    void (*KeyExpansion)(CipherContext& ctx);
    // Encrypts the block at `in` into `out` with keys.RoundKeys, where
    // keys.Rounds is 10, 12 or 14, and writes the final state row by row
    // into the 16 bytes at `state` unless `state` is null. `keys` is only
    // read, so a schedule in read-only data serves.
    void (*EncryptBlock)(const CipherContext& keys, const std::uint8_t* in, std::uint8_t* out,
                         std::uint8_t* state);
    // EncryptBlock under the schedule of a 128-bit key kept for the
    // program's lifetime, with no state written.
    void (*EncryptBlock128)(const KeySchedule128& keys, const std::uint8_t* in, std::uint8_t* out);
    // Encrypts two independent blocks under the same round keys with their
    // rounds interleaved, so that each round of one overlaps the same round
    // of the other: `in1` into `out1` and `in2` into `out2`, as two
    // EncryptBlock calls would, `state` (unless null) ending with the second
    // block's state. Both inputs are read whole before either output is
    // written, so any of the four buffers may be the same.
    void (*EncryptTwoBlocks)(const CipherContext& keys, const std::uint8_t* in1, std::uint8_t* out1,
                             const std::uint8_t* in2, std::uint8_t* out2, std::uint8_t* state);
    // The token's three blocks: the block at `nonce` encrypted under
    // `master` is a 128-bit key, the derived key, under which `in1` is
    // encrypted into `out1` and `in2` into `out2`, as EncryptBlock128, a
    // 16-byte key setup and EncryptTwoBlocks would (DerivedKeyEntry below
    // is that composition). The derived key and its schedule stay inside
    // the call, which wipes what it kept of them in memory. `nonce`, `in1`
    // and `in2` are read whole before either output is written.
    void (*EncryptUnderDerivedKey)(const KeySchedule128& master, const std::uint8_t* nonce,
                                   const std::uint8_t* in1, std::uint8_t* out1,
                                   const std::uint8_t* in2, std::uint8_t* out2);
};

// An entry point of an implementation built on compiler intrinsics:
// HardwareEntry<Entry>::Call runs `Entry` (marked for the AES instructions,
// so never inlined here) in a frame of its own and then, in an unoptimised
// build, overwrites the stack it used. Such a build keeps every operand and
// result of the intrinsics in stack slots, round keys among them, and the
// first round key is the key itself; an optimised build keeps those values
// in registers.
#if !defined(__OPTIMIZE__)
__attribute__((noinline)) inline void ScrubIntrinsicsStack() {
    unsigned char area[4096];
    SecureWipe(area, sizeof area);
}
#endif

template <auto Entry>
struct HardwareEntry;

template <typename... Args, void (*Entry)(Args...)>
struct HardwareEntry<Entry> {
    static void Call(Args... args) {
        Entry(args...);
#if !defined(__OPTIMIZE__)
        ScrubIntrinsicsStack();
#endif
    }
};

// EncryptUnderDerivedKey made of an implementation's other entry points,
// for an implementation with nothing faster:
// DerivedKeyEntry<KeyExpansion, EncryptBlock128, EncryptTwoBlocks>::Call.
// The derived key and its context live on this frame and are wiped here.
template <void (*KeyExpansion)(CipherContext&),
          void (*EncryptBlock128)(const KeySchedule128&, const std::uint8_t*, std::uint8_t*),
          void (*EncryptTwoBlocks)(const CipherContext&, const std::uint8_t*, std::uint8_t*,
                                   const std::uint8_t*, std::uint8_t*, std::uint8_t*)>
struct DerivedKeyEntry {
    static void Call(const KeySchedule128& master, const std::uint8_t* nonce,
                     const std::uint8_t* in1, std::uint8_t* out1, const std::uint8_t* in2,
                     std::uint8_t* out2) {
        CipherContext ctx;
        ctx.BlockWords = 4;
        ctx.KeyWords = 4;
        ctx.Rounds = 10;
        EncryptBlock128(master, nonce, ctx.KeyBytes);
        for (std::size_t i = 16; i < sizeof ctx.KeyBytes; ++i) {
            ctx.KeyBytes[i] = 0;
        }
        KeyExpansion(ctx);
        EncryptTwoBlocks(ctx, in1, out1, in2, out2, nullptr);
        SecureWipe(&ctx, sizeof ctx);
    }
};

// The two single-block entry points of an implementation on the processor's
// AES instructions, from its one function of the rounds:
// EncryptRounds(roundKeys, rounds, in, out, state) encrypts `in` into `out`
// with the first 16 * (rounds + 1) bytes of `roundKeys` and writes the final
// state row by row into `state` unless it is null. EncryptRounds carries
// the file's target attribute; these two do not, so they use no AES
// instruction themselves and, inlined into HardwareEntry, leave the rounds
// in a frame of their own.
using EncryptRoundsFn = void (*)(const std::uint8_t* roundKeys, std::size_t rounds,
                                 const std::uint8_t* in, std::uint8_t* out, std::uint8_t* state);

template <EncryptRoundsFn EncryptRounds>
struct RoundsEntries {
    // keys.Rounds is 10, 12 or 14, so round keys are read from the first
    // 16 * (Rounds + 1) <= 240 bytes only.
    static void EncryptBlock(const CipherContext& keys, const std::uint8_t* in, std::uint8_t* out,
                             std::uint8_t* state) {
        EncryptRounds(keys.RoundKeys, static_cast<std::size_t>(keys.Rounds), in, out, state);
    }
    static void EncryptBlock128(const KeySchedule128& keys, const std::uint8_t* in,
                                std::uint8_t* out) {
        EncryptRounds(keys.RoundKeys, 10, in, out, nullptr);
    }
};

// The table of an implementation on the processor's AES instructions, from
// its key expansion, its rounds (RoundsEntries) and its two-block entry
// point: each entry runs through HardwareEntry, and the token's three
// blocks are DerivedKeyEntry of them.
template <auto KeyExpansion, EncryptRoundsFn EncryptRounds, auto EncryptTwoBlocks>
constexpr AesImplementation HardwareImplementation(const char* name) {
    using Rounds = RoundsEntries<EncryptRounds>;
    return AesImplementation{
        name,
        HardwareEntry<KeyExpansion>::Call,
        HardwareEntry<Rounds::EncryptBlock>::Call,
        HardwareEntry<Rounds::EncryptBlock128>::Call,
        HardwareEntry<EncryptTwoBlocks>::Call,
        HardwareEntry<
            DerivedKeyEntry<KeyExpansion, Rounds::EncryptBlock128, EncryptTwoBlocks>::Call>::Call};
}

// The bitsliced cipher (cipher/aes_portable.cpp), its S-box a Boolean
// circuit. Always present; constant time.
const AesImplementation& AesPortable();

#if defined(PZORVIX_HARDWARE_AES)
// The implementation on the processor's AES instructions that this build
// has (aes_x86.cpp, aes_arm.cpp, aes_power.cpp or aes_riscv.cpp), for a CPU
// that has them. Constant time: no table lookups and no branches on the key
// or the data.
const AesImplementation& AesInstructions();
#endif

// The processor's AES instructions, or null when this build does not have
// them (PZORVIX_HARDWARE_AES) or the CPU running it lacks them.
const AesImplementation* AesHardware();

// What AesSetKey and AesEncryptBlock use: the hardware implementation where
// there is one, else the portable one (cipher/cpu.hpp). The CPU is asked
// once, on first use; the answer is kept in the library's one mutable
// global.
const AesImplementation& AesSelected();

// AesSetKey and AesEncryptBlock on the implementation `impl`: a keyed
// context (Rounds of 10, 12 or 14) goes to impl.EncryptBlock with its own
// State, any other gives a zero block and a zero State.
bool AesSetKeyWith(const AesImplementation& impl, CipherContext& ctx, std::int32_t length,
                   const std::uint8_t* key);
void AesEncryptBlockWith(const AesImplementation& impl, CipherContext& ctx, const std::uint8_t* in,
                         std::uint8_t* out);
// Two blocks at once on `impl`, through impl.EncryptTwoBlocks, ctx.State
// ending with the second block's state; an unkeyed context gives two zero
// blocks and a zero State.
void AesEncryptTwoBlocksWith(const AesImplementation& impl, CipherContext& ctx,
                             const std::uint8_t* in1, std::uint8_t* out1, const std::uint8_t* in2,
                             std::uint8_t* out2);

}  // namespace pzorvix

#endif
