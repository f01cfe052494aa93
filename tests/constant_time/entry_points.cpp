// Each entry point of one cipher implementation under memcheck, linked in
// directly: the key, the plaintext, the round keys, the serial field and
// the master key's schedule are secret; ciphertexts and tokens are public.
//   ct_entry_points portable|hardware
// Each case prints the reports it made; any report fails the program.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "cipher/aes.hpp"
#include "cipher/aes_impl.hpp"
#include "cipher/aes_words.hpp"
#include "memcheck_cases.hpp"
#include "token/token.hpp"

namespace {

using constant_time::Public;
using constant_time::RunCase;
using constant_time::Secret;
using pzorvix::CipherContext;

// Any bytes do: memcheck's verdict is on what depends on them, not on
// their values.
void Fill(std::uint8_t* p, std::size_t n, unsigned seed) {
    for (std::size_t i = 0; i < n; ++i) {
        p[i] = static_cast<std::uint8_t>(seed * 0x9d + i * 0x3b + (i >> 3));
    }
}

// A context's secrets are its key and everything made from it; its
// lengths are public (they choose the number of rounds).
void SecretContext(CipherContext& ctx) {
    Secret(ctx.KeyBytes, sizeof ctx.KeyBytes);
    Secret(ctx.RoundKeys, sizeof ctx.RoundKeys);
    Secret(ctx.State, sizeof ctx.State);
}

// A case's output must hold secret bits in every byte: else the marks
// missed what the entry point read, and its silence would prove nothing.
// (A table lookup at a secret address gives a value memcheck counts as
// public, after reporting the address.)
bool g_marksReached = true;

void Expect(bool allSecret, const char* what, std::int32_t length) {
    if (!allSecret) {
        std::fprintf(stderr,
                     "ct_entry_points: %s (%d-byte key): output not made from the secrets\n", what,
                     static_cast<int>(length));
        g_marksReached = false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* const program = "ct_entry_points";
    if (argc != 2 ||
        (std::strcmp(argv[1], "portable") != 0 && std::strcmp(argv[1], "hardware") != 0)) {
        std::fprintf(stderr, "usage: %s portable|hardware\n", program);
        return 2;
    }
    if (!constant_time::UnderMemcheck(program)) return 2;
    const pzorvix::AesImplementation* const impl =
        std::strcmp(argv[1], "portable") == 0 ? &pzorvix::AesPortable() : pzorvix::AesHardware();
    if (impl == nullptr) {
        std::printf("this build or CPU (as Valgrind presents it) has no AES instructions\n");
        return constant_time::kNotHere;
    }
    std::printf("cipher: %s\n", impl->Name);

    unsigned long reports = 0;
    for (const std::int32_t length : {16, 24, 32}) {
        const std::string bits = " (" + std::to_string(8 * length) + "-bit key)";

        RunCase(("key setup" + bits).c_str(), reports, [&] {
            std::uint8_t key[32];
            Fill(key, sizeof key, 1);
            Secret(key, sizeof key);
            CipherContext ctx;
            pzorvix::AesSetKeyWith(*impl, ctx, length, key);
            Public(&ctx, sizeof ctx);
        });

        // The block ciphers on a context keyed with public bytes and then
        // marked secret, so that only the encryption is checked here.
        CipherContext keyed;
        std::uint8_t key[32];
        Fill(key, sizeof key, 2);
        pzorvix::AesSetKeyWith(*impl, keyed, length, key);

        RunCase(("block" + bits).c_str(), reports, [&] {
            CipherContext ctx = keyed;
            SecretContext(ctx);
            std::uint8_t block[16];
            Fill(block, sizeof block, 3);
            Secret(block, sizeof block);
            pzorvix::AesEncryptBlockWith(*impl, ctx, block, block);
            Expect(constant_time::AllSecret(block, sizeof block), "block", length);
            Public(block, sizeof block);
            Public(&ctx, sizeof ctx);
        });

        RunCase(("two blocks" + bits).c_str(), reports, [&] {
            CipherContext ctx = keyed;
            SecretContext(ctx);
            std::uint8_t in[32];
            std::uint8_t out[32];
            Fill(in, sizeof in, 4);
            Secret(in, sizeof in);
            pzorvix::AesEncryptTwoBlocksWith(*impl, ctx, in, out, in + 16, out + 16);
            Expect(constant_time::AllSecret(out, sizeof out), "two blocks", length);
            Public(out, sizeof out);
            Public(&ctx, sizeof ctx);
        });
    }

    pzorvix::Block masterKey;
    Fill(masterKey.data(), masterKey.size(), 5);
    const pzorvix::KeySchedule128 kept = pzorvix::aes::ExpandKey128(masterKey);

    RunCase("block under a kept 128-bit schedule", reports, [&] {
        pzorvix::KeySchedule128 schedule = kept;
        Secret(&schedule, sizeof schedule);
        std::uint8_t block[16];
        Fill(block, sizeof block, 6);
        Secret(block, sizeof block);
        impl->EncryptBlock128(schedule, block, block);
        Expect(constant_time::AllSecret(block, sizeof block), "block under a kept schedule", 16);
        Public(block, sizeof block);
    });

    // The whole token but the clock read, whose second is public, under the
    // master key as a schedule kept for the program and as a key set up for
    // the call.
    const std::int64_t seconds = 1766400000;
    auto tokenCase = [&](const char* name, const char* what, const auto& masterKeying,
                         unsigned fill) {
        RunCase(name, reports, [&, master = masterKeying]() mutable {
            Secret(&master, sizeof master);
            std::uint8_t sn[32];
            Fill(sn, sizeof sn, fill);
            Secret(sn, sizeof sn);
            char token[65];
            pzorvix::EncodeTokenWith(*impl, master, sn, token, seconds);
            Expect(constant_time::AllSecret(token, 42), what, 16);
            Public(token, sizeof token);
        });
    };
    tokenCase("token encoder, master schedule kept", "token encoder, kept schedule", kept, 7);
    tokenCase("token encoder, master key set up for the call", "token encoder, key", masterKey, 8);

    std::printf("ct_entry_points: %s, %lu reports\n", impl->Name, reports);
    return reports == 0 && g_marksReached ? 0 : 1;
}
