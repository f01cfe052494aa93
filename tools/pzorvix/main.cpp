// pzorvix: makes PzOrvix tokens through the module and reads them back with
// the master key. Command-line parsing, help and dispatch.
#include <algorithm>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "commands.hpp"
#include "errors.hpp"
#include "io.hpp"
#include "key_file.hpp"

namespace pzorvix::tool {
namespace {

constexpr const char* kExitStatusHelp =
    "Exit status:\n"
    "  0  success\n"
    "  1  a token or a verification failed: a bad token or one that no key reads\n"
    "     (decode), a line of input too long (decode, encode), or the module uses\n"
    "     another key (check)\n"
    "  2  usage or input error: bad arguments, a serial that does not fit, an\n"
    "     unusable key file or module, an error reading or writing a stream\n";

// The 4096 repeats kMaxKeyFileSize of key_file.cpp by hand. The text ends with one line feed;
// whoever prints it adds the blank line that sets it apart from what follows.
constexpr const char* kKeyFileHelp =
    "A key file holds the 16-byte master key as exactly 32 hexadecimal digits,\n"
    "with only spaces, tabs, CR and LF around them, in at most 4096 bytes: the\n"
    "file the build took its key from. It is a regular file, or a pipe named as\n"
    "/dev/stdin or /dev/fd/N (such as bash's <(command)); a FIFO's path, a device\n"
    "or a directory is refused. A key file that group or others may access is\n"
    "read with a warning: make it owner-only (chmod 600). The key is never taken\n"
    "on the command line and never printed; its key id (the first three bytes of\n"
    "AES-128 of the zero block under it, in hex) names it without revealing it.\n";

constexpr const char* kInputHelp =
    "Standard input is read line by line: a line ends at \"\\n\", and a \"\\r\" just\n"
    "before it belongs to the line end (\"\\r\\n\"); a last line without \"\\n\" is a\n"
    "line. A line longer than 1024 bytes (its line end aside) is a bad line: it\n"
    "is reported in its place, without being held, the rest of the input is\n"
    "still read, and the exit status is 1.\n";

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
    "  key-id   print the key check value of a key file or of a module's key\n"
    "  check    tell whether the module uses the key a key file holds\n"
    "  stamp    write a copy of a module keyed with a key file, or without a key\n"
    "\n"
    "Run 'pzorvix COMMAND --help' for the options of a command.\n"
    "\n";

// The codes, as a paragraph of the help: one "  CODE  meaning" line each.
std::string CodesHelp() {
    std::size_t width = 0;
    for (const CodeMeaning& c : kCodes) {
        width = std::max(width, std::string(c.code).size());
    }
    std::string text = "Codes:\n";
    for (const CodeMeaning& c : kCodes) {
        const std::string code = c.code;
        text += "  " + code + std::string(width + 2 - code.size(), ' ') + c.meaning + "\n";
    }
    return text;
}

struct Command {
    const char* name;
    int (*run)(const Options&);
    std::vector<const char*> flags;   // options without a value
    std::vector<const char*> valued;  // options that take one
    const char* help;
    std::vector<const char*> repeatable = {};  // valued options that may be given again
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
         "PZ_Orvix_EncryptoSN in the PzOrvix module. Without SERIAL, or for a SERIAL\n"
         "that is -, reads serials from standard input, one per line.\n"
         "\n"
         "A serial is its bytes as given, zero-filled to 32 bytes; a longer one is\n"
         "refused, never cut, and so is an empty serial (an empty line included) or\n"
         "one of spaces and tabs only: use --hex 00 for the field of 32 zero bytes,\n"
         "and --hex 2d for the serial \"-\". Blank lines at the end of standard input\n"
         "are skipped. At the first serial refused, encode stops. The token depends\n"
         "on the clock's second.\n"
         "\n"
         "Options:\n"
         "  --hex           serials are 2 to 64 hexadecimal digits (an even count)\n"
         "  --library PATH  the module to load; a name without '/' is a file in the\n"
         "                  current directory. By default " PZORVIX_MODULE_SONAME ", then\n"
         "                  " PZORVIX_MODULE_FILE ", beside this program, then the same in\n"
         "                  ../" PZORVIX_INSTALL_LIBDIR " from it\n"
         "  --              ends the options, for serials that begin with '-'\n"},
        {"decode",
         Decode,
         {"--hex", "--json"},
         {"--key-file", "--expect"},
         "usage: pzorvix decode --key-file FILE... [--expect CHECK] [--hex | --json]\n"
         "                      [TOKEN...]\n"
         "\n"
         "Reads each TOKEN (without TOKEN, or for a TOKEN that is -, one per line of\n"
         "standard input) with the master key in FILE and prints one line per token,\n"
         "three fields separated by tabs:\n"
         "\n"
         "  NONCE<TAB>text<TAB>SERIAL    the serial up to its zero fill, printable ASCII\n"
         "  NONCE<TAB>hex<TAB>HEX        otherwise: all 32 bytes as 64 hexadecimal digits\n"
         "\n"
         "Spaces and tabs around a token are ignored. Each line of standard input is\n"
         "one token, so a blank line is an empty token. A bad token gets an error line\n"
         "on standard error naming its line of input (\"line 3: token ...\") or its\n"
         "argument (\"argument 2: token ...\"), counted from 1, and nothing on standard\n"
         "output; the other tokens are still read, and the exit status is 1.\n"
         "\n"
         "A key ring: --key-file given more than once names several master keys,\n"
         "newest first. Each token is read under each key in turn, and the first key\n"
         "whose serial passes the form check is taken; a fourth field then gives its\n"
         "key id (as key-id prints it). A token that no key passes is the error \"no\n"
         "key gives a serial of the expected form\" (ERR_TOKEN_KEY). A ring checks\n"
         "\"text\" unless --expect says otherwise; one key checks nothing unless\n"
         "--expect is given, since under another key a token reads as a different\n"
         "serial. A wrong key passes \"text\" for about 1 token in 6 * 10^13: this is\n"
         "no integrity check, tokens carry none.\n"
         "\n"
         "With --json, prints JSON Lines instead: one object per token, in input\n"
         "order, bad ones included, so that output lines match input tokens:\n"
         "\n"
         "  {\"line\":N,\"nonce\":N,\"text\":\"SERIAL\",\"hex\":\"HEX\",\"key_id\":\"ID\"}\n"
         "  {\"line\":N,\"error\":\"what is wrong with the token\",\"code\":\"CODE\"}\n"
         "\n"
         "\"line\" is the line of input, counted from 1 (\"argument\" for a TOKEN\n"
         "argument), \"nonce\" the nonce, \"text\" the serial up to its zero fill when\n"
         "that is printable ASCII and every byte after it zero, else null, \"hex\" all\n"
         "32 bytes, and \"key_id\" the id of the key that read it. Errors go into the\n"
         "objects, not to standard error; \"code\" is the reason's code (see Codes).\n"
         "A key file that cannot be used is one object\n"
         "{\"key_file\":\"FILE\",\"error\":\"...\",\"code\":\"ERR_KEY_FILE_...\"} before the\n"
         "exit with status 2, and its message on standard error as ever.\n"
         "\n"
         "Options:\n"
         "  --key-file FILE  a master key; give it again for each older key of a ring\n"
         "  --expect CHECK   the form a serial must have for its key to be taken:\n"
         "                   text (printable ASCII, then zero bytes), text:RE (text\n"
         "                   that the POSIX extended regular expression RE matches\n"
         "                   whole) or hex:RE (RE matches all 64 lower-case hex digits)\n"
         "  --hex            print every serial in hex\n"
         "  --json           print JSON Lines\n",
         {"--key-file"}},
        {"verify",
         Verify,
         {"--hex"},
         {"--key-file", "--serial"},
         "usage: pzorvix verify --key-file FILE --serial SERIAL [--hex] TOKEN\n"
         "\n"
         "Succeeds when TOKEN carries SERIAL, zero-filled to 32 bytes, under the\n"
         "master key in FILE; otherwise says why on one line and exits with 1.\n"
         "Spaces and tabs around TOKEN are ignored. A TOKEN that is - is read from\n"
         "standard input, which holds it on one line (blank lines aside).\n"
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
         "hexadecimal digits and a newline, and prints its key id. FILE must not\n"
         "exist; it is created readable and writable by its owner only. When keygen\n"
         "fails, even only to print, it leaves no file behind.\n"},
        {"key-id",
         KeyId,
         {},
         {"--key-file", "--library"},
         "usage: pzorvix key-id --key-file FILE\n"
         "       pzorvix key-id --library MODULE\n"
         "\n"
         "Prints the key check value of the master key in FILE: the first three bytes\n"
         "of AES-128 of the all-zero block under the key, as six upper-case hexadecimal\n"
         "digits. It tells keys apart without revealing them.\n"
         "\n"
         "With --library, prints the key id of the key that the PzOrvix module file\n"
         "MODULE holds, or \"unkeyed\" for a module without a key. The file is read,\n"
         "never loaded: a module of any processor that stamp takes.\n"
         "\n"
         "Options:\n"
         "  --key-file FILE   the master key\n"
         "  --library MODULE  a module file, read without loading it\n"},
        {"check",
         Check,
         {},
         {"--key-file", "--library"},
         "usage: pzorvix check --key-file FILE [--library PATH]\n"
         "\n"
         "Makes the token of a fixed test serial through the module and reads it back\n"
         "with the master key in FILE. Prints \"the module uses the key FILE holds (key\n"
         "id ID)\" and exits with 0 when the serial comes back, else says \"the module\n"
         "uses another key than FILE\" and exits with 1. Run it on each new build of\n"
         "the module.\n"
         "\n"
         "Options:\n"
         "  --key-file FILE  the master key\n"
         "  --library PATH   the module, found as encode finds it\n"},
        {"stamp",
         Stamp,
         {"--clear"},
         {"--key-file", "--group"},
         "usage: pzorvix stamp --key-file FILE [--group NAME] IN OUT\n"
         "       pzorvix stamp --clear [--group NAME] IN OUT\n"
         "\n"
         "Writes to OUT a copy of the PzOrvix module IN keyed with the master key in\n"
         "FILE: an unkeyed module (built with -DPZORVIX_MASTER_KEY_FILE=NONE) to key\n"
         "it, or a keyed one to give it a new key. The copy is byte for byte the module\n"
         "a build with that key makes. IN is the Linux module (a shared object) or a\n"
         "Windows DLL of any processor; it is read, never loaded and never changed.\n"
         "With --clear, OUT is the unkeyed module instead, byte for byte the module\n"
         "built without a key: compare it (cmp) with the published unkeyed module to\n"
         "check where a keyed module comes from without its key.\n"
         "\n"
         "OUT is written whole or not at all: through a temporary file in its\n"
         "directory, synced, renamed into place, and the directory synced. A new OUT\n"
         "is readable and writable by its owner only; an OUT that exists keeps its\n"
         "owner, group and mode; --group gives it the owner root, the group NAME and\n"
         "the mode 0640 (run as root). An OUT that is a symbolic link, a device, a\n"
         "FIFO, a socket or a directory is refused and left as it is. Exit status 0\n"
         "means OUT was written and synced, any other that it is as it was, but for\n"
         "one failure that says so: the directory's sync after the rename (OUT is\n"
         "new, and may not survive a crash). A report that cannot be printed once OUT\n"
         "is written is a warning on standard error.\n"
         "\n"
         "IN is refused, and nothing written, when it is not a PzOrvix module with a\n"
         "key block of the layout this pzorvix knows (an object file or an executable\n"
         "is not), when the block is neither unkeyed nor a key with its schedule (a\n"
         "damaged or altered file), or when it is a signed DLL: sign the stamped copy.\n"
         "A DLL's PE checksum is recomputed.\n"
         "\n"
         "Options:\n"
         "  --key-file FILE  the master key\n"
         "  --clear          write the unkeyed module, with no key\n"
         "  --group NAME     OUT owned by root and the group NAME, mode 0640\n"},
    };
    return commands;
}

// `name` is a std::string, so == compares characters; between two plain char pointers it would
// compare addresses. The match is exact: an abbreviation such as "--lib" is not found.
bool Listed(const std::vector<const char*>& names, const std::string& name) {
    return std::any_of(names.begin(), names.end(),
                       [&](const char* candidate) { return name == candidate; });
}

// Decides only whether the help includes kInputHelp; it has no effect on how a command reads. The
// names have to match those in Commands().
bool ReadsInput(const Command& command) {
    const std::string name = command.name;
    return name == "encode" || name == "decode" || name == "verify";
}

void PrintCommandHelp(const Command& command) {
    Output& out = Out();
    out.Write(command.help);
    out.Write('\n');
    if (ReadsInput(command)) {
        out.Write(kInputHelp);
        out.Write('\n');
    }
    if (std::string(command.name) == "decode") {
        out.Write(CodesHelp());
        out.Write('\n');
    }
    out.Write(kKeyFileHelp);
    out.Write('\n');
    out.Write(kExitStatusHelp);
    out.Flush();
}

// Parses the arguments after the command name. Returns false when they ask
// for help, which has then been printed.
bool Parse(const Command& command, int argc, char** argv, Options& options) {
    const std::string hint = "; see 'pzorvix " + std::string(command.name) + " --help'";
    // The refusal of a bad argument, which ends with where to read more.
    const auto refusal = [&hint](std::string message) {
        message += hint;
        return UsageError(message);
    };
    std::vector<std::string> given;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            for (++i; i < argc; ++i) {
                options.operands.emplace_back(argv[i]);
            }
            break;
        }
        if (arg == "--help" || arg == "-h") {
            PrintCommandHelp(command);
            return false;
        }
        if (arg.compare(0, 7, "--help=") == 0) {
            throw refusal("option --help takes no value");
        }
        if (arg.size() < 2 || arg[0] != '-') {
            options.operands.push_back(arg);
            continue;
        }
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        if ((Listed(command.flags, name) || Listed(command.valued, name)) &&
            !Listed(command.repeatable, name)) {
            if (std::find(given.begin(), given.end(), name) != given.end()) {
                throw refusal("option " + name + " is given twice; give it once");
            }
            given.push_back(name);
        }
        if (Listed(command.flags, name)) {
            if (equals != std::string::npos) {
                throw refusal("option " + name + " takes no value");
            }
            if (name == "--hex") options.hex = true;
            if (name == "--json") options.json = true;
            if (name == "--clear") options.clear = true;
            continue;
        }
        if (!Listed(command.valued, name)) {
            throw refusal("unknown option '" + name + "' for " + command.name +
                          " (put -- before an argument that begins with '-')");
        }
        std::string value;
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            throw refusal("option " + name + " needs a value");
        }
        if (name == "--library") options.library = value;
        if (name == "--key-file") {
            if (options.keyFiles.empty()) options.keyFile = value;
            options.keyFiles.push_back(value);
        }
        if (name == "--expect") options.expect = value;
        if (name == "--group") options.group = value;
        if (name == "--serial") {
            options.serial = value;
            options.hasSerial = true;
        }
        if (value.empty() && name != "--serial") {
            throw refusal("option " + name + " needs a non-empty value");
        }
    }
    if (options.hex && options.json) {
        throw refusal("options --hex and --json exclude each other; --json gives hex always");
    }
    return true;
}

void PrintAndFlush(std::initializer_list<const char*> parts) {
    for (const char* part : parts) {
        Out().Write(part);
    }
    Out().Flush();
}

int Run(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << kToolHelp << kExitStatusHelp;
        return kExitUsage;
    }
    const std::string first = argv[1];
    if (first == "--help" || first == "-h") {
        const std::string codes = CodesHelp();
        PrintAndFlush({kToolHelp, kKeyFileHelp, "\n", codes.c_str(), "\n", kExitStatusHelp});
        return kExitOk;
    }
    if (first == "--version") {
        PrintAndFlush({"pzorvix " PZORVIX_VERSION "\n"});
        return kExitOk;
    }
    if (first.compare(0, 7, "--help=") == 0 || first.compare(0, 10, "--version=") == 0) {
        throw UsageError("option " + first.substr(0, first.find('=')) +
                         " takes no value; see 'pzorvix --help'");
    }
    for (const Command& command : Commands()) {
        if (first == command.name) {
            Options options;
            options.argv0 = argv[0];
            if (!Parse(command, argc - 2, argv + 2, options)) return kExitOk;
            // Each command reads a key or loads a module that may hold one.
            KeepOutOfCoreDumps();
            return command.run(options);
        }
    }
    throw UsageError("unknown command '" + first +
                     "'; the commands are encode, decode, verify, keygen, key-id, check and stamp "
                     "(see "
                     "'pzorvix --help')");
}

}  // namespace
}  // namespace pzorvix::tool

int main(int argc, char** argv) {
    using namespace pzorvix::tool;
    GuardStandardDescriptors();
    // libcrypto without its configuration file: the tool needs only AES and
    // the random source, and a file named by OPENSSL_CONF could load
    // providers or engines, code of anyone's, into a process that holds a
    // key (libcrypto also opens it without O_CLOEXEC).
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
        std::cerr << "pzorvix: libcrypto could not be initialised\n";
        return kExitUsage;
    }
    std::ios::sync_with_stdio(false);
    // Messages go to standard error, unbuffered; standard input is never read
    // through the streams, so nothing ties it to standard output.
    std::cin.tie(nullptr);
    int status = kExitUsage;
    std::string message;
    try {
        status = Run(argc, argv);
    } catch (const Error& e) {
        status = e.status();
        message = e.what();
    } catch (const std::bad_alloc&) {
        message = "out of memory";
    } catch (const std::exception& e) {
        message = std::string("internal error: ") + e.what();
    }
    if (!message.empty()) {
        // What was printed before the failure goes out first, if it can.
        try {
            Out().Flush();
        } catch (const Error&) {
        }
        std::cerr << "pzorvix: " << message << '\n';
    }
    return status;
}
