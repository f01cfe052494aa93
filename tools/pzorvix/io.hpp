// Standard input read line by line in bounded memory, and standard output
// written through a bounded buffer whose every flush is checked.
#ifndef PZORVIX_TOOL_IO_HPP
#define PZORVIX_TOOL_IO_HPP

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace pzorvix::tool {

// Notes, before anything else opens a file, whether descriptors 0 and 1
// are open, and keeps a closed one's number occupied so that a file the
// tool opens later cannot take its place.
void GuardStandardDescriptors();

// The longest line of input (its line end aside), and so the longest token
// or serial, that is looked at; a longer one is refused by its length alone.
constexpr std::size_t kMaxLine = 1024;

// Lines of standard input. A line ends at "\n", and one "\r" just before it
// belongs to the line end; a last line without "\n" is a line too, and
// nothing after the last "\n" is. Any other "\r" is part of its line. A
// line longer than kMaxLine bytes is one bad line: Next gives it as too
// long, without its content, and goes on with the next line, having held no
// more than kMaxLine + 1 bytes of it, so memory never grows with the input.
class LineReader {
  public:
    // `what` says in a message what a line should hold, e.g. "a token is 64
    // characters".
    explicit LineReader(std::string what) : what_(std::move(what)) {}

    // The next line without its line end, valid until the next call; false
    // at the end of input. A line that is too long comes back empty, with
    // tooLong() true. Throws UsageError on a read error.
    bool Next(std::string_view& line);

    // The 1-based number of the line Next gave last.
    std::size_t number() const {
        return number_;
    }

    // Whether the line Next gave last was longer than kMaxLine bytes, and
    // what is wrong with it, as "is longer than 1024 bytes; a token is ...".
    bool tooLong() const {
        return tooLong_;
    }
    std::string TooLongReason() const;

  private:
    std::string what_;
    std::array<char, 65536> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool atEnd_ = false;
    bool skipping_ = false;  // the held bytes belong to a line already too long
    bool tooLong_ = false;
    std::size_t number_ = 0;
};

// Standard output. Write keeps text in a bounded buffer and writes it out
// when full; Flush writes the rest. A failed write throws UsageError
// "cannot write to standard output: ..." except for a closed pipe (EPIPE),
// which throws a silent Error: the reader has gone and wants nothing more.
class Output {
  public:
    void Write(std::string_view text) {
        if (text.size() <= buffer_.size() - used_) {
            std::memcpy(buffer_.data() + used_, text.data(), text.size());
            used_ += text.size();
            return;
        }
        WriteLong(text);
    }
    void Write(char c) {
        if (used_ == buffer_.size()) Drain();
        buffer_[used_++] = c;
    }
    void Flush();

  private:
    void WriteLong(std::string_view text);
    void Drain();
    std::array<char, 65536> buffer_{};
    std::size_t used_ = 0;
};

// The one standard output of the program.
Output& Out();

// Flushes standard output, then writes "pzorvix: `message`" as one line on
// standard error.
void Complain(const std::string& message);

}  // namespace pzorvix::tool

#endif
