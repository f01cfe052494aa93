// Cost of one token and of its parts.
#include <benchmark/benchmark.h>

#include <cstring>

#include "cipher/aes.hpp"
#include "token/base64.hpp"
#include "token/token.hpp"

namespace {

const pzorvix::Block kKey = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                             0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

void BM_EncodeToken(benchmark::State& state) {
    std::uint8_t sn[32] = {'S', 'N', '-', '0', '0', '0', '1'};
    char out[65];
    std::int64_t t = 1766400000;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pzorvix::EncodeToken(kKey, sn, out, t++));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_EncodeToken);

void BM_AesSetKey128(benchmark::State& state) {
    pzorvix::CipherContext ctx{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(pzorvix::AesSetKey(ctx, 16, kKey.data()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_AesSetKey128);

void BM_AesEncryptBlock128(benchmark::State& state) {
    pzorvix::CipherContext ctx{};
    pzorvix::AesSetKey(ctx, 16, kKey.data());
    std::uint8_t block[16] = {};
    for (auto _ : state) {
        pzorvix::AesEncryptBlock(ctx, block, block);
        benchmark::DoNotOptimize(block);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16);
}
BENCHMARK(BM_AesEncryptBlock128);

void BM_Base64Encode48(benchmark::State& state) {
    std::uint8_t body[48];
    std::memset(body, 0xa7, sizeof body);
    char out[65];
    for (auto _ : state) {
        benchmark::DoNotOptimize(pzorvix::Base64Encode(body, out, 48));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Base64Encode48);

}  // namespace
