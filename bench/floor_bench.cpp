// The floor of one token: each step the export must take, measured on its
// own on the cipher the CPU check chose, so that their sum can be set
// against the export's time. The steps on the token's chain of dependent
// results (clock, nonce, master-key block, derived key's schedule, the two
// blocks, the body's text) are timed as latencies: each call's result is
// the next call's input. The steps off the chain that the call must still
// execute (the wipes, the stack scrub, the register clearing) are timed as
// they run; a core may overlap them with the chain, so the sum is an upper
// bound on the floor's time.
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>

#include "bench_env.hpp"
#include "cipher/aes.hpp"
#include "cipher/aes_impl.hpp"
#include "cipher/aes_words.hpp"
#include "cipher/wipe.hpp"
#include "floor_x86.hpp"
#include "token/base64_choice.hpp"
#include "token/token.hpp"

namespace {

const pzorvix::AesImplementation& Chosen() {
    return pzorvix::AesSelected();
}

// One cycle of this CPU: a chain of dependent adds, one a cycle.
void BM_CpuCycle(benchmark::State& state) {
    std::uint64_t x = 0;
    for ([[maybe_unused]] auto _ : state) {
#if defined(__x86_64__) || defined(__i386__)
        __asm__ __volatile__(
            ".rept 100\n\t"
            "add $1, %0\n\t"
            ".endr"
            : "+r"(x));
#endif
    }
    benchmark::DoNotOptimize(x);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 100);
}
BENCHMARK(BM_CpuCycle);

#if defined(PZORVIX_BENCH_FLOOR_CHAIN)
// The whole chain at its tightest: each token's text decides the next
// token's clock reading, so this is its latency.
void BM_FloorChain(benchmark::State& state) {
    if (!__builtin_cpu_supports("aes") || !__builtin_cpu_supports("ssse3")) {
        state.SkipWithError("no AES-NI and SSSE3 on this CPU");
        return;
    }
    const pzorvix::KeySchedule128 master = pzorvix::aes::ExpandKey128(bench::MasterKey());
    const std::uint8_t* const roundKeys = master.RoundKeys;
    char text[65];
    std::int64_t t = 1766400000;
    char expected[65];
    pzorvix::EncodeToken(bench::MasterKey(), bench::kSerial, expected, t);
    bench::FloorChainAesNi(roundKeys, bench::kSerial, text, t);
    if (std::strcmp(text, expected) != 0) {
        state.SkipWithError("the floor's chain does not give the library's token");
        return;
    }
    for ([[maybe_unused]] auto _ : state) {
        bench::FloorChainAesNi(roundKeys, bench::kSerial, text, t);
        t += text[0] & 1;
    }
    benchmark::DoNotOptimize(t);
}
BENCHMARK(BM_FloorChain);
#endif

void BM_FloorClock(benchmark::State& state) {
    for ([[maybe_unused]] auto _ : state) {
        benchmark::DoNotOptimize(std::time(nullptr));
    }
}
BENCHMARK(BM_FloorClock);

void BM_FloorNonce(benchmark::State& state) {
    pzorvix::Block nonce{};
    std::int64_t t = 1766400000;
    for ([[maybe_unused]] auto _ : state) {
        pzorvix::MakeNonce(nonce, t);
        t += nonce[0] & 1;
    }
    benchmark::DoNotOptimize(t);
}
BENCHMARK(BM_FloorNonce);

void BM_FloorMasterBlock(benchmark::State& state) {
    const pzorvix::AesImplementation& impl = Chosen();
    const pzorvix::KeySchedule128 master = pzorvix::aes::ExpandKey128(bench::MasterKey());
    std::uint8_t block[16] = {'1', '2', '3'};
    for ([[maybe_unused]] auto _ : state) {
        impl.EncryptBlock128(master, block, block);
    }
    benchmark::DoNotOptimize(block);
}
BENCHMARK(BM_FloorMasterBlock);

// As the token keys its context: AesSetKeyWith with 16 bytes. The next key
// is the last round key of this one.
void BM_FloorDerivedSchedule(benchmark::State& state) {
    const pzorvix::AesImplementation& impl = Chosen();
    pzorvix::CipherContext ctx;
    std::uint8_t key[16] = {1, 2, 3};
    for ([[maybe_unused]] auto _ : state) {
        pzorvix::AesSetKeyWith(impl, ctx, 16, key);
        std::memcpy(key, ctx.RoundKeys + 160, 16);
    }
    benchmark::DoNotOptimize(key);
}
BENCHMARK(BM_FloorDerivedSchedule);

void BM_FloorTwoBlocks(benchmark::State& state) {
    const pzorvix::AesImplementation& impl = Chosen();
    pzorvix::CipherContext ctx;
    pzorvix::AesSetKeyWith(impl, ctx, 16, bench::MasterKey().data());
    std::uint8_t blocks[32] = {'S', 'N'};
    for ([[maybe_unused]] auto _ : state) {
        impl.EncryptTwoBlocks(ctx, blocks, blocks, blocks + 16, blocks + 16, nullptr);
    }
    benchmark::DoNotOptimize(blocks);
}
BENCHMARK(BM_FloorTwoBlocks);

void BM_FloorBase64(benchmark::State& state) {
    const pzorvix::Base64BodyFunction base64Body = pzorvix::Base64BodySelected();
    std::uint8_t body[48] = {0x5a, 0xa5};
    char text[65];
    for ([[maybe_unused]] auto _ : state) {
        base64Body(body, text);
        body[0] = static_cast<std::uint8_t>(text[63]);
    }
    benchmark::DoNotOptimize(body);
}
BENCHMARK(BM_FloorBase64);

// What the token wipes after the body's text: the cipher context, the
// derived key and the body.
void BM_FloorWipes(benchmark::State& state) {
    pzorvix::CipherContext ctx;
    std::uint8_t derivedKey[16];
    std::uint8_t body[48];
    for ([[maybe_unused]] auto _ : state) {
        pzorvix::SecureWipe(&ctx, sizeof ctx);
        pzorvix::SecureWipe(derivedKey, sizeof derivedKey);
        pzorvix::SecureWipe(body, sizeof body);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FloorWipes);

// The token's scrub of its callees' stack: a frame of its own with a
// buffer of the size src/token/token.cpp gives an optimised x86 build.
constexpr std::size_t kScrubBytes = 640;

__attribute__((noinline)) void ScrubLikeTheToken() {
    unsigned char area[kScrubBytes];
    pzorvix::SecureWipe(area, sizeof area);
}

void BM_FloorStackScrub(benchmark::State& state) {
    for ([[maybe_unused]] auto _ : state) {
        ScrubLikeTheToken();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FloorStackScrub);

// The export's return clears the call-used registers, general and vector:
// a call of a function that does nothing else.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 11
#define PZORVIX_BENCH_CLEAR_REGISTERS __attribute__((noinline, zero_call_used_regs("all")))
#else
#define PZORVIX_BENCH_CLEAR_REGISTERS __attribute__((noinline))
#endif
PZORVIX_BENCH_CLEAR_REGISTERS int ClearRegisters(int x) {
    __asm__ __volatile__("" ::: "memory");
    return x;
}

void BM_FloorRegisterClear(benchmark::State& state) {
    int x = 0;
    for ([[maybe_unused]] auto _ : state) {
        x = ClearRegisters(x);
    }
    benchmark::DoNotOptimize(x);
}
BENCHMARK(BM_FloorRegisterClear);

}  // namespace
