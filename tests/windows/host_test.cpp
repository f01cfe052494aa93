// A Windows host of PzOrvix.dll. It loads the module by its name, as an
// application does, calls the export and holds every token against the
// internal encoder: the same serial field, made at the second of the nonce
// the token carries, must give the same 64 characters. On success it
// prints kPassed; the test passes on that line only, since a 32-bit program
// under a 64-bit-only Wine exits 0 without running at all.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// wincrypt.h needs the declarations of windows.h first.
#include <wincrypt.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "pzorvix.h"
#include "token/token.hpp"

namespace {

constexpr char kPassed[] = "PzOrvix.dll host checks passed";

// The build's key, from the header generated for the module itself.
#include "pzorvix_master_key.inc"
constexpr pzorvix::Block kMasterKey = {PZORVIX_MASTER_KEY_BYTES};

using EncryptSn = std::int32_t(PZ_ORVIX_CALL*)(const std::uint8_t* sn, char* out);

volatile LONG failures = 0;

#define CHECK(cond, what)                                                                     \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "%s:%d: check failed: %s (%s)\n", __FILE__, __LINE__, #cond, \
                         what);                                                               \
            InterlockedIncrement(&failures);                                                  \
        }                                                                                     \
    } while (0)

// The CRT's own 64-bit clock, read apart from the module's.
std::int64_t Now() {
    return static_cast<std::int64_t>(_time64(nullptr));
}

bool IsBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// Calls the module on the field `sn`, with a guard byte past the output
// buffer, and checks what it wrote.
void CheckToken(EncryptSn encrypt, const std::uint8_t* sn, const char* what) {
    char out[PZ_ORVIX_TOKEN_SIZE + 1];
    std::memset(out, '#', sizeof out);
    const std::int64_t before = Now();
    const std::int32_t result = encrypt(sn, out);
    const std::int64_t after = Now();

    CHECK(result == PZ_ORVIX_TOKEN_LENGTH, what);
    CHECK(out[PZ_ORVIX_TOKEN_LENGTH] == '\0', what);
    CHECK(out[PZ_ORVIX_TOKEN_SIZE] == '#', what);
    bool alphabet = true;
    for (int i = 0; i < PZ_ORVIX_TOKEN_LENGTH; ++i)
        alphabet = alphabet && IsBase64Char(out[i]);
    CHECK(alphabet, what);
    if (!alphabet || out[PZ_ORVIX_TOKEN_LENGTH] != '\0') return;

    // Decoded by the system, not by the module's own code.
    std::uint8_t body[48] = {};
    DWORD size = sizeof body;
    CHECK(CryptStringToBinaryA(out, PZ_ORVIX_TOKEN_LENGTH, CRYPT_STRING_BASE64, body, &size,
                               nullptr, nullptr),
          what);
    CHECK(size == 48, what);

    // The nonce block: one to five digits, no leading zero, then zero bytes.
    pzorvix::Block nonce{};
    std::memcpy(nonce.data(), body + 32, 16);
    int digits = 0;
    while (digits < 16 && nonce[static_cast<std::size_t>(digits)] >= '0' &&
           nonce[static_cast<std::size_t>(digits)] <= '9')
        ++digits;
    bool zeros = true;
    for (int i = digits; i < 16; ++i)
        zeros = zeros && nonce[static_cast<std::size_t>(i)] == 0;
    CHECK(digits >= 1 && digits <= 5 && zeros, what);
    CHECK(digits == 1 || nonce[0] != '0', what);

    // The second the module read lies between the two readings of the CRT
    // clock; its nonce is the one in the token, and encoding the field at
    // that second gives the token again.
    bool matched = false;
    for (std::int64_t t = before; t <= after && !matched; ++t) {
        pzorvix::Block expected{};
        pzorvix::MakeNonce(expected, t);
        if (expected != nonce) continue;
        matched = true;
        char again[PZ_ORVIX_TOKEN_SIZE] = {};
        CHECK(pzorvix::EncodeToken(kMasterKey, sn, again, t) == PZ_ORVIX_TOKEN_LENGTH, what);
        CHECK(std::memcmp(again, out, PZ_ORVIX_TOKEN_SIZE) == 0, what);
    }
    CHECK(matched, what);
}

struct Worker {
    EncryptSn encrypt;
    std::uint8_t index;
};

// A new thread starts on a stack that Windows aligns to 4 bytes only on
// 32-bit x86, where this host's own encoder, built by GCC, takes 16.
#if defined(__i386__)
__attribute__((force_align_arg_pointer))
#endif
DWORD WINAPI
ConcurrentCalls(LPVOID param) {
    const Worker& w = *static_cast<const Worker*>(param);
    for (int call = 0; call < 50; ++call) {
        std::uint8_t sn[PZ_ORVIX_SN_SIZE] = {};
        for (std::size_t i = 0; i < sizeof sn; ++i)
            sn[i] = static_cast<std::uint8_t>(w.index * 37 + call * 11 + static_cast<int>(i));
        CheckToken(w.encrypt, sn, "concurrent call");
    }
    return 0;
}

#if defined(__i386__)
// The export under test, for the calls below that reach it on a misaligned
// stack.
EncryptSn g_misalignedTarget = nullptr;

// Calls g_misalignedTarget with the stack pointer `Offset` bytes below a
// 16-byte boundary once the call has pushed its return address, plus the 4
// of that address: Offset 0 is the alignment GCC keeps, 4, 8 and 12 are
// what a host built by a compiler that keeps 4-byte alignment may pass.
template <unsigned Offset>
std::int32_t PZ_ORVIX_CALL CallAtStackOffset(const std::uint8_t* sn, char* out) {
    std::int32_t result;
    __asm__ __volatile__(
        "movl %%esp, %%edi\n\t"
        "andl $-16, %%esp\n\t"
        "subl %[pad], %%esp\n\t"
        "pushl %[out]\n\t"
        "pushl %[sn]\n\t"
        "call *%[fn]\n\t"
        "movl %%edi, %%esp\n\t"
        : "=a"(result)
        : [fn] "r"(g_misalignedTarget), [sn] "r"(sn), [out] "r"(out), [pad] "i"(Offset + 8)
        : "edi", "ecx", "edx", "memory", "cc");
    return result;
}
#endif

void RunChecks(EncryptSn encrypt) {
    struct Field {
        const char* what;
        std::uint8_t sn[PZ_ORVIX_SN_SIZE];
    };
    static Field fields[] = {
        {"text serial, zero-filled", {'S', 'N', '-', '0', '0', '0', '1'}},
        {"bytes after a zero byte", {'A', 'B', 'C', 0, 'X', 'Y', 'Z'}},
        {"all zero", {}},
        {"equal halves", {}},
        {"all 0xff", {}},
    };
    for (std::size_t i = 0; i < 16; ++i)
        fields[3].sn[i] = fields[3].sn[16 + i] = static_cast<std::uint8_t>(0x41 + i);
    std::memset(fields[4].sn, 0xff, PZ_ORVIX_SN_SIZE);
    for (const Field& f : fields)
        CheckToken(encrypt, f.sn, f.what);

#if defined(__i386__)
    // A 32-bit caller may pass a stack aligned to 4 bytes only.
    g_misalignedTarget = encrypt;
    CheckToken(CallAtStackOffset<0>, fields[0].sn, "stack at a 16-byte boundary");
    CheckToken(CallAtStackOffset<4>, fields[0].sn, "stack 4 bytes off a 16-byte boundary");
    CheckToken(CallAtStackOffset<8>, fields[0].sn, "stack 8 bytes off a 16-byte boundary");
    CheckToken(CallAtStackOffset<12>, fields[0].sn, "stack 12 bytes off a 16-byte boundary");
#endif

    // Null buffers: nothing written but a zero byte for a missing field.
    char out[2] = {'#', '#'};
    CHECK(encrypt(nullptr, out) == 0 && out[0] == '\0' && out[1] == '#', "null serial");
    CHECK(encrypt(fields[0].sn, nullptr) == 0, "null output");

    // Calls from several threads at once, each thread attaching to the
    // module's entry point on the way.
    constexpr int kThreads = 8;
    Worker workers[kThreads];
    HANDLE threads[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        workers[t] = Worker{encrypt, static_cast<std::uint8_t>(t)};
        threads[t] = CreateThread(nullptr, 0, ConcurrentCalls, &workers[t], 0, nullptr);
        CHECK(threads[t] != nullptr, "CreateThread");
    }
    for (HANDLE h : threads) {
        if (h == nullptr) continue;
        CHECK(WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0, "thread wait");
        CloseHandle(h);
    }
}

EncryptSn Export(HMODULE module) {
    const FARPROC proc = GetProcAddress(module, "PZ_Orvix_EncryptoSN");
    CHECK(proc != nullptr, "GetProcAddress(PZ_Orvix_EncryptoSN)");
    return reinterpret_cast<EncryptSn>(reinterpret_cast<void*>(proc));
}

// Loads and frees the module a thousand times with a call between: each
// load runs the entry point afresh on a newly mapped module, each free
// really unloads it, and the tokens stay right throughout.
void LoadFreeCycles() {
    constexpr int kCycles = 1000;
    std::uint8_t sn[PZ_ORVIX_SN_SIZE] = {'C', 'Y', 'C', 'L', 'E'};
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        const HMODULE module = LoadLibraryA("PzOrvix");
        CHECK(module != nullptr, "LoadLibraryA in the load-free cycle");
        if (module == nullptr) return;
        sn[30] = static_cast<std::uint8_t>(cycle >> 8);
        sn[31] = static_cast<std::uint8_t>(cycle);
        const EncryptSn encrypt = Export(module);
        if (encrypt != nullptr) CheckToken(encrypt, sn, "call in the load-free cycle");
        CHECK(FreeLibrary(module), "FreeLibrary in the load-free cycle");
        CHECK(GetModuleHandleA("PzOrvix") == nullptr, "still loaded after FreeLibrary");
        if (failures != 0) {
            std::fprintf(stderr, "load-free cycle %d of %d failed\n", cycle + 1, kCycles);
            return;
        }
    }
}

// With the address range it loaded at taken, the loader must put the module
// somewhere else and apply its base relocations; its tokens stay right.
void LoadAtAnotherBase() {
    HMODULE module = LoadLibraryA("PzOrvix");
    CHECK(module != nullptr, "LoadLibraryA before the range is taken");
    if (module == nullptr) return;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        reinterpret_cast<const unsigned char*>(module) + dos->e_lfanew);
    const SIZE_T image_size = nt->OptionalHeader.SizeOfImage;
    CHECK(FreeLibrary(module), "FreeLibrary before the range is taken");

    void* taken = VirtualAlloc(module, image_size, MEM_RESERVE, PAGE_NOACCESS);
    CHECK(taken == module, "VirtualAlloc of the module's range");
    if (taken != module) return;
    const HMODULE moved = LoadLibraryA("PzOrvix");
    CHECK(moved != nullptr, "LoadLibraryA with the module's range taken");
    if (moved != nullptr) {
        CHECK(moved != module, "loaded into a taken range");
        const std::uint8_t sn[PZ_ORVIX_SN_SIZE] = {'M', 'O', 'V', 'E', 'D'};
        const EncryptSn encrypt = Export(moved);
        if (encrypt != nullptr) CheckToken(encrypt, sn, "call of the relocated module");
        CHECK(FreeLibrary(moved), "FreeLibrary of the relocated module");
    }
    CHECK(VirtualFree(taken, 0, MEM_RELEASE), "VirtualFree");
}

}  // namespace

int main() {
    // Twice, so that the entry point also sees an unload and a fresh load.
    for (int round = 0; round < 2; ++round) {
        HMODULE module = LoadLibraryA("PzOrvix");
        if (module == nullptr) {
            std::fprintf(stderr, "LoadLibraryA(\"PzOrvix\") failed: error %lu\n", GetLastError());
            return 1;
        }
        char path[MAX_PATH] = {};
        GetModuleFileNameA(module, path, sizeof path);
        const char* base = std::strrchr(path, '\\');
        CHECK(base != nullptr && lstrcmpiA(base + 1, "PzOrvix.dll") == 0, path);

        const FARPROC proc = GetProcAddress(module, "PZ_Orvix_EncryptoSN");
        if (proc == nullptr) {
            std::fprintf(stderr, "GetProcAddress(PZ_Orvix_EncryptoSN) failed: error %lu\n",
                         GetLastError());
            return 1;
        }
        RunChecks(reinterpret_cast<EncryptSn>(reinterpret_cast<void*>(proc)));
        CHECK(FreeLibrary(module), "FreeLibrary");
    }
    LoadFreeCycles();
    LoadAtAnotherBase();
    if (failures != 0) {
        std::fprintf(stderr, "%ld checks failed\n", static_cast<long>(failures));
        return 1;
    }
    std::printf("%s\n", kPassed);
    return 0;
}
