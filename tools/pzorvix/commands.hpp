// The commands, each given its parsed command line and returning the exit
// status.
#ifndef PZORVIX_TOOL_COMMANDS_HPP
#define PZORVIX_TOOL_COMMANDS_HPP

#include <string>
#include <vector>

namespace pzorvix::tool {

struct Options {
    const char* argv0 = nullptr;
    bool hex = false;
    bool json = false;
    std::string library;
    std::string keyFile;                // the first --key-file
    std::vector<std::string> keyFiles;  // every --key-file, in order
    std::string expect;                 // --expect, or empty
    std::string serial;
    bool hasSerial = false;
    bool clear = false;  // stamp --clear
    std::string group;   // stamp --group
    std::vector<std::string> operands;
};

int Encode(const Options& options);
int Decode(const Options& options);
int Verify(const Options& options);
int Keygen(const Options& options);
int KeyId(const Options& options);
int Check(const Options& options);
int Stamp(const Options& options);  // stamp.cpp

// key-id --library: the key id the module file at `path` holds, or
// "unkeyed", read from the file without loading it (stamp.cpp).
std::string ModuleKeyId(const std::string& path);

}  // namespace pzorvix::tool

#endif
