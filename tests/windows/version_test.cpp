// Reads the version resource of PzOrvix.dll, beside this program, with
// version.dll, as the file's properties and installers read it, and holds it
// against the project's version given at build time. On success it prints
// kPassed; the test passes on that line only.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr char kPassed[] = "PzOrvix.dll version resource checks passed";

int failures = 0;

// Counts a failure and carries on, so one run reports several mismatches; main turns the count
// into its exit status.
void Check(bool ok, const char* what, const char* detail = "") {
    if (!ok) {
        std::fprintf(stderr, "check failed: %s %s\n", what, detail);
        ++failures;
    }
}

}  // namespace

int main() {
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    char* base = std::strrchr(path, '\\');
    // The length is 0 on failure and the full buffer size when the path was cut short. The last
    // test makes room for the DLL's name with its zero byte, 12 bytes; it comes after the null
    // test because it subtracts from base.
    if (length == 0 || length >= sizeof path || base == nullptr ||
        static_cast<std::size_t>(base + 1 - path) + sizeof "PzOrvix.dll" > sizeof path) {
        std::fprintf(stderr, "cannot find this program's directory\n");
        return 1;
    }
    // Overwrites the program's own name after the last backslash; the copied zero byte ends the
    // path there.
    std::memcpy(base + 1, "PzOrvix.dll", sizeof "PzOrvix.dll");

    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(path, &handle);
    if (size == 0) {
        std::fprintf(stderr, "%s: no version resource (error %lu)\n", path, GetLastError());
        return 1;
    }
    std::vector<unsigned char> data(size);
    if (!GetFileVersionInfoA(path, 0, size, data.data())) {
        std::fprintf(stderr, "GetFileVersionInfoA(%s) failed: error %lu\n", path, GetLastError());
        return 1;
    }

    // The fixed part: binary file and product versions, a DLL.
    void* value = nullptr;
    UINT value_size = 0;
    // VerQueryValueA sets value to point into data, so nothing is freed and data must outlive the
    // pointers taken from it. "\" names the root block.
    Check(VerQueryValueA(data.data(), "\\", &value, &value_size) != 0 &&
              value_size >= sizeof(VS_FIXEDFILEINFO),
          "VS_FIXEDFILEINFO");
    // Check does not stop on failure, so the pointer is tested again before it is read.
    if (value != nullptr && value_size >= sizeof(VS_FIXEDFILEINFO)) {
        const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
        // MAKELONG takes the low word first. Version 2.3.4 gives ms 0x00020003 and ls 0x00040000,
        // the fourth part being 0.
        const DWORD ms = MAKELONG(PZORVIX_VERSION_MINOR, PZORVIX_VERSION_MAJOR);
        const DWORD ls = MAKELONG(0, PZORVIX_VERSION_PATCH);
        Check(fixed->dwSignature == 0xFEEF04BDu, "VS_FIXEDFILEINFO signature");
        Check(fixed->dwFileVersionMS == ms && fixed->dwFileVersionLS == ls, "FILEVERSION");
        Check(fixed->dwProductVersionMS == ms && fixed->dwProductVersionLS == ls, "PRODUCTVERSION");
        Check(fixed->dwFileType == VFT_DLL, "FILETYPE VFT_DLL");
        // A flag counts only where the mask marks it as valid.
        Check((fixed->dwFileFlags & fixed->dwFileFlagsMask & VS_FF_DEBUG) == 0, "not VS_FF_DEBUG");
    }

    // The strings, in the language and code page the resource declares.
    struct Translation {
        WORD language;
        WORD code_page;
    };
    Translation* translation = nullptr;
    UINT translation_size = 0;
    // The block is an array of language and code page pairs; only the first is used. Without one
    // the string queries below cannot be built, so the program ends here.
    if (!VerQueryValueA(data.data(), "\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translation), &translation_size) ||
        translation_size < sizeof(Translation)) {
        std::fprintf(stderr, "no \\VarFileInfo\\Translation\n");
        return 1;
    }
    Check(translation->language == 0x0409 && translation->code_page == 1200,
          "translation U.S. English, Unicode");

    // A null value means that the text itself is not compared.
    struct Expected {
        const char* name;
        const char* value;
    };
    const Expected strings[] = {
        {"FileVersion", PZORVIX_VERSION},    {"ProductVersion", PZORVIX_VERSION},
        {"ProductName", "PzOrvix"},          {"InternalName", "PzOrvix"},
        {"OriginalFilename", "PzOrvix.dll"}, {"FileDescription", nullptr},
        {"LegalCopyright", nullptr},
    };
    for (const Expected& e : strings) {
        char query[128];
        // The strings sit under the pair as eight hexadecimal digits: 0x0409 and 1200 (0x04b0)
        // give "\StringFileInfo\040904b0\FileVersion".
        std::snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\%s", translation->language,
                      translation->code_page, e.name);
        char* text = nullptr;
        UINT text_size = 0;
        if (!VerQueryValueA(data.data(), query, reinterpret_cast<void**>(&text), &text_size) ||
            text == nullptr) {
            Check(false, "missing string", e.name);
            continue;
        }
        // A value that is not given only has to be there and not be empty.
        if (e.value == nullptr) {
            Check(text[0] != '\0', "empty string", e.name);
        } else {
            // The text found is passed as the detail, so a mismatch prints it beside the string's
            // name.
            Check(std::strcmp(text, e.value) == 0, e.name, text);
        }
    }

    if (failures != 0) {
        std::fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    // Reached only with no failed check, since each earlier exit returns 1 without printing this
    // line.
    std::printf("%s\n", kPassed);
    return 0;
}
