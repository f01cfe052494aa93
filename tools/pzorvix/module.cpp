#include "module.hpp"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "errors.hpp"

namespace pzorvix::tool {
namespace {

static_assert(std::tuple_size<SerialField>::value == PZ_ORVIX_SN_SIZE,
              "the field the tool fills is the field the module reads");

// The directory this program runs from, with a trailing '/', or "" when it
// cannot be told.
std::string ProgramDirectory(const char* argv0) {
    std::vector<char> self(4096);
    const ssize_t got = readlink("/proc/self/exe", self.data(), self.size() - 1);
    std::string path = got > 0 ? std::string(self.data(), static_cast<std::size_t>(got))
                               : std::string(argv0 != nullptr ? argv0 : "");
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Where the module stands when nobody says: beside the program, as in the
// build tree, then in the library directory of an install tree, whose
// relative place from <prefix>/bin the build passed in.
std::vector<std::string> Candidates(const char* argv0) {
    const std::string dir = ProgramDirectory(argv0);
    if (dir.empty()) return {};
    const std::string libdir = PZORVIX_INSTALL_LIBDIR;
    const std::string installed = !libdir.empty() && libdir[0] == '/'
                                      ? libdir + "/" PZORVIX_MODULE_FILE
                                      : dir + "../" + libdir + "/" PZORVIX_MODULE_FILE;
    const std::string installedDir = installed.substr(0, installed.rfind('/') + 1);
    // The versioned name first: an installed system is sure to have it, the
    // development link only with the development files.
    return {dir + PZORVIX_MODULE_SONAME, dir + PZORVIX_MODULE_FILE,
            installedDir + PZORVIX_MODULE_SONAME, installed};
}

// Whether `address` lies in a loaded segment that holds code. A symbol
// exported as data (an `int PZ_Orvix_EncryptoSN`) lies in a segment that
// cannot be run, and calling it would crash the tool.
bool InCode(const void* address) {
    struct Search {
        std::uintptr_t address;
        bool code;
    } search{reinterpret_cast<std::uintptr_t>(address), false};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto& s = *static_cast<Search*>(data);
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
                if (segment.p_type == PT_LOAD && s.address >= start &&
                    s.address - start < segment.p_memsz) {
                    s.code = (segment.p_flags & PF_X) != 0;
                    return 1;
                }
            }
            return 0;
        },
        &search);
    return search.code;
}

}  // namespace

Module::Module(const std::string& library, const char* argv0) {
    if (library.empty()) {
        const std::vector<std::string> candidates = Candidates(argv0);
        for (const std::string& candidate : candidates) {
            if (access(candidate.c_str(), F_OK) == 0) {
                path_ = candidate;
                break;
            }
        }
        if (path_.empty()) {
            std::string tried;
            for (const std::string& candidate : candidates) {
                tried += (tried.empty() ? "" : " or ") + candidate;
            }
            throw UsageError("cannot find the module " PZORVIX_MODULE_FILE " (looked for " +
                             (tried.empty() ? std::string("nothing") : tried) +
                             "); give its path with --library PATH");
        }
    } else if (library.find('/') == std::string::npos) {
        // A bare name means a file here, not a search of the loader's path,
        // which would load any library of that name.
        path_ = "./" + library;
        if (access(path_.c_str(), F_OK) != 0) {
            throw UsageError("cannot find the module " + library +
                             " in the current directory; --library takes a path, such as "
                             "./" +
                             library + " or /usr/lib/" PZORVIX_MODULE_SONAME);
        }
    } else {
        path_ = library;
    }

    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* reason = dlerror();
        throw UsageError("cannot load the module " + path_ + ": " +
                         (reason != nullptr ? reason : "unknown reason"));
    }
    // POSIX guarantees a function pointer survives the round trip through void *.
    void* symbol = dlsym(handle_, "PZ_Orvix_EncryptoSN");
    if (symbol == nullptr) {
        dlclose(handle_);
        throw UsageError(path_ + " does not export PZ_Orvix_EncryptoSN");
    }
    if (!InCode(symbol)) {
        dlclose(handle_);
        throw UsageError(path_ + " exports PZ_Orvix_EncryptoSN, but not as a function");
    }
    std::memcpy(&encrypt_, &symbol, sizeof encrypt_);
}

Module::~Module() {
    dlclose(handle_);
}

void Module::Encode(const SerialField& field, char (&token)[PZ_ORVIX_TOKEN_SIZE]) const {
    std::memset(token, 0, sizeof token);
    // The token is 64 characters and a zero byte: looked for within the
    // buffer only, whatever the module wrote into it.
    const int32_t length = encrypt_(field.data(), token);
    const void* zero = std::memchr(token, 0, sizeof token);
    if (length != PZ_ORVIX_TOKEN_LENGTH || zero != token + PZ_ORVIX_TOKEN_LENGTH) {
        throw UsageError("the module " + path_ +
                         " gave no token of 64 characters and a zero byte; it is not a "
                         "PzOrvix module that works");
    }
}

}  // namespace pzorvix::tool
