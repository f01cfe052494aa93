// Reading tokens back with master keys, through OpenSSL's libcrypto so
// that the reader does not share the module's cipher or Base64 code.
#ifndef PZORVIX_TOOL_TOKEN_READER_HPP
#define PZORVIX_TOOL_TOKEN_READER_HPP

#include <openssl/evp.h>
#include <regex.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aes_ni.hpp"
#include "io.hpp"
#include "key_file.hpp"
#include "serial.hpp"

namespace pzorvix::tool {

struct TokenContent {
    SerialField serial{};
    unsigned nonce = 0;
    std::size_t key = 0;  // the index in the ring of the key that read it
    long text = -1;       // the length of the serial's text form, or -1
};

// The length of the field's text form, or -1 when it has none. The field
// is text when it holds printable ASCII (0x20 to 0x7e) up to its first
// zero byte and only zero bytes from there; 32 zero bytes are the empty
// text.
long TextLength(const SerialField& field);

// What is wrong with a token: the code every reader gives for its rule,
// and the reason in words ("is 63 bytes; a token is 64").
struct TokenProblem {
    const char* code = nullptr;  // ERR_TOKEN_..., or null for a token that reads
    std::string reason;
    explicit operator bool() const {
        return code != nullptr;
    }
};

// The token with the spaces and tabs around it dropped, as pasted from a
// mail or a log.
std::string_view TrimBlanks(std::string_view text);

// What a serial field read under a key must look like for that key to be
// taken: anything (no check), text (printable ASCII up to the first zero
// byte, then only zero bytes), text whose whole text form a POSIX extended
// regular expression matches, or a field whose whole form as 64 lower-case
// hexadecimal digits it matches.
class FormCheck {
  public:
    enum class Kind { kNone, kText, kTextPattern, kHexPattern };

    FormCheck() = default;
    // Parses "text", "text:RE" or "hex:RE"; throws UsageError for anything
    // else or a pattern that does not compile.
    explicit FormCheck(const std::string& form);
    ~FormCheck();
    FormCheck(FormCheck&& other) noexcept;
    FormCheck& operator=(FormCheck&&) = delete;
    FormCheck(const FormCheck&) = delete;
    FormCheck& operator=(const FormCheck&) = delete;

    Kind kind() const {
        return kind_;
    }
    // Whether `field`, whose text form is `length` bytes long (-1 for
    // none, as TextLength gives), passes.
    bool Passes(const SerialField& field, long length) const;

  private:
    bool Matches(const char* text, std::size_t length) const;
    Kind kind_ = Kind::kNone;
    regex_t pattern_{};
};

// Reads tokens under a ring of master keys, newest first: a token is read
// under each key in turn, and the first key whose serial passes the form
// check is taken. Each master key's schedule is made once. With the
// processor's AES instructions, the decryption schedule derived for a
// (key, nonce) pair is kept, for at most kCacheEntries pairs over the
// whole ring (176 bytes each, about 5.8 MB when full), and made afresh
// past that; without them, one OpenSSL context is re-keyed for each token.
class TokenReader {
  public:
    static constexpr std::size_t kCacheEntries = 32768;

    // One key, no form check: every well-formed token reads.
    explicit TokenReader(const MasterKey& key);
    TokenReader(const std::vector<const MasterKey*>& keys, FormCheck check);
    ~TokenReader();
    TokenReader(const TokenReader&) = delete;
    TokenReader& operator=(const TokenReader&) = delete;

    // Decodes `token` (spaces and tabs around it are dropped here) into
    // `content`. Returns no problem, or what is wrong with the token: a
    // malformed one gets the code of its rule before any key is tried,
    // and a well-formed one that no key reads to a serial of the expected
    // form ERR_TOKEN_KEY. Without a form check a well-formed token always
    // reads: under another key it gives a serial that is not the one put in.
    TokenProblem Read(std::string_view token, TokenContent& content);

    std::size_t size() const {
        return keys_.size();
    }
    // The key check value of key `index` of the ring.
    const std::string& KeyId(std::size_t index) const {
        return keys_[index].id;
    }

  private:
    struct Key {
        aes_ni::Schedule schedule;         // with the AES instructions
        std::vector<std::int32_t> cached;  // by nonce: its place in cache_, or -1
        EVP_CIPHER_CTX* master = nullptr;  // without them: encrypts under the master key
        std::string id;
    };
    // Decrypts the serial field of `body`, whose nonce is `nonce`, under
    // `key` into `serial`.
    void DecryptSerial(Key& key, const unsigned char* body, unsigned nonce, SerialField& serial);

    std::vector<Key> keys_;
    FormCheck check_;
    bool aesNi_ = false;
    bool ssse3_ = false;
    std::vector<aes_ni::Schedule> cache_;  // derived decryption schedules
    EVP_CIPHER_CTX* token_ = nullptr;      // without them: re-keyed for each token
};

// The key check value of a 16-byte key: the first three bytes of AES-128 of
// the all-zero block under it, as six upper-case hexadecimal digits. It
// tells keys apart without revealing them.
std::string KeyCheckValue(const unsigned char* key);

}  // namespace pzorvix::tool

#endif
