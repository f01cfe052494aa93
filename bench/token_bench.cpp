// The cost of one token through the shipped module, of its parts, and of the
// same job done with OpenSSL.
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>

#include "bench_env.hpp"
#include "cipher/aes.hpp"
#include "cipher/aes_impl.hpp"
#include "peers.hpp"
#include "token/base64.hpp"
#include "token/token.hpp"

namespace {

using pzorvix::AesImplementation;

// Whole seconds since the epoch. The peer benchmarks call it inside their timed loops, since the
// export's time also includes a clock read.
std::int64_t Now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// The export, as a host calls it: clock read and all.
void BM_Export(benchmark::State& state) {
    // Fetched before the loop, so that only the call itself is timed.
    const bench::ExportFn encrypt = bench::Export();
    // 64 token characters and the terminating zero byte.
    char out[65];
    for ([[maybe_unused]] auto _ : state) {
        benchmark::DoNotOptimize(encrypt(bench::kSerial, out));
        benchmark::ClobberMemory();
    }
    // One item is one token, so items_per_second reads as tokens per second.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Export);

// Calls from several threads at once: each has its own buffers, and the
// library shares nothing between calls, so throughput (items_per_second)
// grows with the threads up to the machine's cores.
void BM_ExportThreads(benchmark::State& state) {
    const bench::ExportFn encrypt = bench::Export();
    // Alignment to 64 bytes, with sizes that are multiples of 64, keeps these buffers off any
    // 64-byte cache line that another thread writes. Only the first 32 bytes of sn are filled, and
    // a token takes 65 of out.
    alignas(64) std::uint8_t sn[64];
    alignas(64) char out[128];
    std::memcpy(sn, bench::kSerial, 32);
    for ([[maybe_unused]] auto _ : state) {
        benchmark::DoNotOptimize(encrypt(sn, out));
        benchmark::ClobberMemory();
    }
    // Each thread reports its own iterations; the benchmark library adds them up.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
// The rate is taken from wall time, which is what shows the gain from running threads side by
// side.
BENCHMARK(BM_ExportThreads)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_PeerEvpFresh(benchmark::State& state) {
    char out[65];
    for ([[maybe_unused]] auto _ : state) {
        benchmark::DoNotOptimize(
            bench::TokenEvpFresh(bench::MasterKey(), bench::kSerial, out, Now()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PeerEvpFresh);

void BM_PeerEvpCareful(benchmark::State& state) {
    // Made outside the loop, so its one-time set-up is not timed; the re-keying inside Token is.
    bench::EvpCareful evp;
    char out[65];
    for ([[maybe_unused]] auto _ : state) {
        benchmark::DoNotOptimize(evp.Token(bench::MasterKey(), bench::kSerial, out, Now()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PeerEvpCareful);

void BM_PeerAesEncrypt(benchmark::State& state) {
    char out[65];
    for ([[maybe_unused]] auto _ : state) {
        benchmark::DoNotOptimize(
            bench::TokenAesEncrypt(bench::MasterKey(), bench::kSerial, out, Now()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PeerAesEncrypt);

#if defined(PZORVIX_BENCH_BEARSSL)
// The master key's schedule is set once, outside the timed loop, as the
// module keeps its own.
template <typename Peer>
void BM_PeerBearSsl(benchmark::State& state) {
    const Peer peer(bench::MasterKey());
    char out[65];
    for ([[maybe_unused]] auto _ : state) {
        benchmark::DoNotOptimize(peer.Token(bench::kSerial, out, Now()));
        benchmark::ClobberMemory();
    }
}
// Name replaces the template expression in the report with a plain name.
BENCHMARK(BM_PeerBearSsl<bench::BearSslCt>)->Name("BM_PeerBearSslCt");
BENCHMARK(BM_PeerBearSsl<bench::BearSslCt64>)->Name("BM_PeerBearSslCt64");
#endif

// The library's parts, linked in directly, on each implementation this
// build and CPU have (argument 0: portable, 1: hardware), called by name.
const AesImplementation* Impl(benchmark::State& state) {
    const AesImplementation* impl =
        state.range(0) == 0 ? &pzorvix::AesPortable() : pzorvix::AesHardware();
    if (impl == nullptr) {
        // SkipWithError only marks the run and does not leave the function, so callers must return
        // on null before they reach the timed loop.
        state.SkipWithError("not available in this build or on this CPU");
    }
    return impl;
}

int ImplementationCount() {
    return pzorvix::AesHardware() != nullptr ? 2 : 1;
}

// Runs while the benchmarks are registered, before main. Without hardware AES only argument 0 is
// registered, so Impl finds an implementation for each argument given here.
void Implementations(benchmark::internal::Benchmark* b) {
    b->ArgName("hardware");
    for (int impl = 0; impl < ImplementationCount(); ++impl) {
        b->Arg(impl);
    }
}

// The order of the names fixes the meaning of the arguments: range(0) picks the implementation,
// range(1) the key length. With both implementations this makes six runs, from {0, 16} to {1, 32}.
void KeyLengths(benchmark::internal::Benchmark* b) {
    b->ArgNames({"hardware", "bytes"});
    for (int impl = 0; impl < ImplementationCount(); ++impl) {
        for (int length : {16, 24, 32}) {
            b->Args({impl, length});
        }
    }
}

void BM_EncodeToken(benchmark::State& state) {
    const AesImplementation* impl = Impl(state);
    if (impl == nullptr) return;
    char out[65];
    // A counter in place of the clock: no clock read is timed, and each iteration encodes a
    // different second.
    std::int64_t t = 1766400000;
    for ([[maybe_unused]] auto _ : state) {
        benchmark::DoNotOptimize(
            pzorvix::EncodeTokenWith(*impl, bench::MasterKey(), bench::kSerial, out, t++));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_EncodeToken)->Apply(Implementations);

void BM_AesSetKey(benchmark::State& state) {
    const AesImplementation* impl = Impl(state);
    if (impl == nullptr) return;
    const auto length = static_cast<std::int32_t>(state.range(1));
    // Sized for the longest key; the shorter lengths use its first 16 or 24 bytes. The cast keeps
    // the low byte: i = 5 gives 306, stored as 0x32.
    std::uint8_t key[32];
    for (int i = 0; i < 32; ++i) {
        key[i] = static_cast<std::uint8_t>(0x3d * i + 1);
    }
    pzorvix::CipherContext ctx;
    for ([[maybe_unused]] auto _ : state) {
        benchmark::DoNotOptimize(pzorvix::AesSetKeyWith(*impl, ctx, length, key));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_AesSetKey)->Apply(KeyLengths);

void BM_AesEncryptBlock(benchmark::State& state) {
    const AesImplementation* impl = Impl(state);
    if (impl == nullptr) return;
    pzorvix::CipherContext ctx;
    // The schedule is set once, so the loop times block encryption alone.
    pzorvix::AesSetKeyWith(*impl, ctx, 16, bench::MasterKey().data());
    std::uint8_t block[16] = {};
    for ([[maybe_unused]] auto _ : state) {
        // Encrypts in place, so each block's input is the previous output. The calls cannot
        // overlap, and the figure is the latency of one block.
        pzorvix::AesEncryptBlockWith(*impl, ctx, block, block);
        benchmark::DoNotOptimize(block);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16);
}
BENCHMARK(BM_AesEncryptBlock)->Apply(Implementations);

void BM_Base64Encode48(benchmark::State& state) {
    std::uint8_t body[48];
    for (int i = 0; i < 48; ++i) {
        // The multiplier is odd, so the 48 bytes all differ; i = 2 gives 0x14e, stored as 0x4e.
        body[i] = static_cast<std::uint8_t>(0xa7 * i);
    }
    char out[65];
    for ([[maybe_unused]] auto _ : state) {
        // Times the general encoder, which takes a length: 48 bytes become 16 groups of 4
        // characters, 64 in all, and a zero byte.
        benchmark::DoNotOptimize(pzorvix::Base64Encode(body, out, 48));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Base64Encode48);

void BM_MakeNonce(benchmark::State& state) {
    pzorvix::Block nonce;
    std::int64_t t = 1766400000;
    for ([[maybe_unused]] auto _ : state) {
        // The time moves on by one second per iteration, so the work is not repeated on one
        // constant input.
        pzorvix::MakeNonce(nonce, t++);
        benchmark::DoNotOptimize(nonce);
    }
}
BENCHMARK(BM_MakeNonce);

}  // namespace
