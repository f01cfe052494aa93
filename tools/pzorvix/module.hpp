// The PzOrvix module, loaded at run time as a host loads it.
#ifndef PZORVIX_TOOL_MODULE_HPP
#define PZORVIX_TOOL_MODULE_HPP

#include <string>

#include "pzorvix.h"
#include "serial.hpp"

namespace pzorvix::tool {

class Module {
  public:
    // Loads the module at `library` (a name without '/' is a file in the
    // current directory), or when that is empty the one beside this program
    // (the build tree) or in ../<libdir> from it (an install tree), each
    // place tried for the versioned file name first, then the development
    // link. Throws UsageError when there is none or it cannot be used.
    Module(const std::string& library, const char* argv0);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // The token of one serial field, one call of the export, into `token`.
    // Throws UsageError when the module makes none.
    void Encode(const SerialField& field, char (&token)[PZ_ORVIX_TOKEN_SIZE]) const;

    const std::string& path() const {
        return path_;
    }

  private:
    void* handle_ = nullptr;
    decltype(&PZ_Orvix_EncryptoSN) encrypt_ = nullptr;
    std::string path_;
};

}  // namespace pzorvix::tool

#endif
