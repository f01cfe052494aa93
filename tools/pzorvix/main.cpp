// pzorvix: makes PzOrvix tokens through the module and reads them back with
// the master key. Command-line parsing, help and dispatch.
#include <algorithm>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "errors.hpp"

namespace pzorvix::tool {
namespace {

constexpr const char* kExitStatusHelp =
    "Exit status:\n"
    "  0  success\n"
    "  1  a token or a verification failed\n"
    "  2  usage or input error: bad arguments, a serial that does not fit, an\n"
    "     unusable key file or module\n";

constexpr const char* kKeyFileHelp =
    "A key file holds the 16-byte master key as exactly 32 hexadecimal digits,\n"
    "white space around them allowed, nothing else: the file the build took its\n"
    "key from. It should be readable by its owner only. The key is never taken on\n"
    "the command line and never printed.\n";

constexpr const char* kToolHelp =
    "usage: pzorvix COMMAND [OPTIONS] [ARGUMENTS]\n"
    "       pzorvix --help | --version\n"
    "\n"
    "Makes PzOrvix serial-number tokens and reads them back.\n"
    "\n"
    "Commands:\n"
    "  encode   print the token of each serial, made by the PzOrvix module\n"
    "  decode   print the serial and nonce each token carries, with the master key\n"
    "  verify   check that a token carries a given serial\n"
    "  keygen   write a fresh master key to a new key file\n"
    "\n"
    "Run 'pzorvix COMMAND --help' for the options of a command.\n"
    "\n";

struct Command {
    const char* name;
    int (*run)(const Options&);
    std::vector<const char*> flags;   // options without a value
    std::vector<const char*> valued;  // options that take one
    const char* help;
};

const std::vector<Command>& Commands() {
    static const std::vector<Command> commands = {
        {"encode",
         Encode,
         {"--hex"},
         {"--library"},
         "usage: pzorvix encode [--hex] [--library PATH] [SERIAL...]\n"
         "\n"
         "Prints the token of each SERIAL, one per line, made by one call of\n"
         "PZ_Orvix_EncryptoSN in the PzOrvix module. Without SERIAL, reads serials\n"
         "from standard input, one per line (\"\\n\" or \"\\r\\n\" ends a line).\n"
         "\n"
         "A serial is its bytes as given, zero-filled to 32 bytes; a longer one is\n"
         "refused, never cut. The token depends on the clock's second.\n"
         "\n"
         "Options:\n"
         "  --hex           serials are 2 to 64 hexadecimal digits (an even count)\n"
         "  --library PATH  the module to load; by default " PZORVIX_MODULE_FILE " beside this\n"
         "                  program, then in ../" PZORVIX_INSTALL_LIBDIR " from it\n"
         "  --              ends the options, for serials that begin with '-'\n"},
        {"decode",
         Decode,
         {"--hex"},
         {"--key-file"},
         "usage: pzorvix decode --key-file FILE [--hex] [TOKEN...]\n"
         "\n"
         "Reads each TOKEN (or, without TOKEN, one per line of standard input) with\n"
         "the master key in FILE and prints one line per token, three fields\n"
         "separated by tabs:\n"
         "\n"
         "  NONCE<TAB>text<TAB>SERIAL    the serial up to its zero fill, printable ASCII\n"
         "  NONCE<TAB>hex<TAB>HEX        otherwise: all 32 bytes as 64 hexadecimal digits\n"
         "\n"
         "A malformed token gets an error line on standard error naming its position\n"
         "(1 for the first token) and prints nothing on standard output; the other\n"
         "tokens are still read. Nothing in a token tells a wrong key: under another\n"
         "key it reads as a different serial. Use verify to check one.\n"
         "\n"
         "Options:\n"
         "  --key-file FILE  the master key\n"
         "  --hex            print every serial in hex\n"},
        {"verify",
         Verify,
         {"--hex"},
         {"--key-file", "--serial"},
         "usage: pzorvix verify --key-file FILE --serial SERIAL [--hex] TOKEN\n"
         "\n"
         "Succeeds when TOKEN carries SERIAL, zero-filled to 32 bytes, under the\n"
         "master key in FILE; otherwise says why on one line and exits with 1.\n"
         "\n"
         "Options:\n"
         "  --key-file FILE  the master key\n"
         "  --serial SERIAL  the serial expected, as encode takes it\n"
         "  --hex            SERIAL is 2 to 64 hexadecimal digits\n"},
        {"keygen",
         Keygen,
         {},
         {},
         "usage: pzorvix keygen FILE\n"
         "\n"
         "Writes a fresh master key from the system's random source to FILE as 32\n"
         "hexadecimal digits and a newline. FILE must not exist; it is created\n"
         "readable and writable by its owner only.\n"},
    };
    return commands;
}

bool Listed(const std::vector<const char*>& names, const std::string& name) {
    return std::any_of(names.begin(), names.end(),
                       [&](const char* candidate) { return name == candidate; });
}

void PrintCommandHelp(const Command& command) {
    std::cout << command.help << '\n' << kKeyFileHelp << '\n' << kExitStatusHelp;
}

// Parses the arguments after the command name. Returns false when they ask
// for help, which has then been printed.
bool Parse(const Command& command, int argc, char** argv, Options& options) {
    const std::string hint = "; see 'pzorvix " + std::string(command.name) + " --help'";
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            for (++i; i < argc; ++i)
                options.operands.emplace_back(argv[i]);
            break;
        }
        if (arg == "--help" || arg == "-h") {
            PrintCommandHelp(command);
            return false;
        }
        if (arg.size() < 2 || arg[0] != '-') {
            options.operands.push_back(arg);
            continue;
        }
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        if (Listed(command.flags, name)) {
            if (equals != std::string::npos) {
                throw UsageError("option " + name + " takes no value" + hint);
            }
            if (name == "--hex") options.hex = true;
            continue;
        }
        if (!Listed(command.valued, name)) {
            throw UsageError("unknown option '" + name + "' for " + command.name +
                             " (put -- before an argument that begins with '-')" + hint);
        }
        std::string value;
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            throw UsageError("option " + name + " needs a value" + hint);
        }
        if (name == "--library") options.library = value;
        if (name == "--key-file") options.keyFile = value;
        if (name == "--serial") {
            options.serial = value;
            options.hasSerial = true;
        }
        if (value.empty() && name != "--serial") {
            throw UsageError("option " + name + " needs a non-empty value" + hint);
        }
    }
    return true;
}

int Run(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << kToolHelp << kExitStatusHelp;
        return kExitUsage;
    }
    const std::string first = argv[1];
    if (first == "--help" || first == "-h") {
        std::cout << kToolHelp << kKeyFileHelp << '\n' << kExitStatusHelp;
        return kExitOk;
    }
    if (first == "--version") {
        std::cout << "pzorvix " PZORVIX_VERSION "\n";
        return kExitOk;
    }
    for (const Command& command : Commands()) {
        if (first == command.name) {
            Options options;
            options.argv0 = argv[0];
            if (!Parse(command, argc - 2, argv + 2, options)) return kExitOk;
            return command.run(options);
        }
    }
    throw UsageError("unknown command '" + first + "'; the commands are encode, decode, verify " +
                     "and keygen (see 'pzorvix --help')");
}

}  // namespace
}  // namespace pzorvix::tool

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    try {
        return pzorvix::tool::Run(argc, argv);
    } catch (const pzorvix::tool::Error& e) {
        std::cout.flush();
        std::cerr << "pzorvix: " << e.what() << '\n';
        return e.status();
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "pzorvix: " << e.what() << '\n';
        return pzorvix::tool::kExitUsage;
    }
}
