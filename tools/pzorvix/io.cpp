#include "io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "errors.hpp"

namespace pzorvix::tool {
namespace {

bool g_inputClosed = false;
bool g_outputClosed = false;

bool Closed(int fd) {
    return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// Puts /dev/null on `fd`, which is closed.
void Occupy(int fd, int flags) {
    // open gives the lowest free number, which may be `fd` itself; then there is nothing to move,
    // and closing it would undo the work.
    const int opened = open("/dev/null", flags | O_CLOEXEC);
    if (opened >= 0 && opened != fd) {
        dup2(opened, fd);
        close(opened);
    }
}

}  // namespace

void GuardStandardDescriptors() {
    g_inputClosed = Closed(0);
    if (g_inputClosed) Occupy(0, O_RDONLY);
    g_outputClosed = Closed(1);
    if (g_outputClosed) Occupy(1, O_WRONLY);
    if (Closed(2)) Occupy(2, O_WRONLY);
}

bool LineReader::Next(std::string_view& line) {
    tooLong_ = false;
    for (;;) {
        const char* const data = buffer_.data();
        const void* found = std::memchr(data + begin_, '\n', end_ - begin_);
        if (skipping_ && (found != nullptr || atEnd_)) {
            // The end of a line too long to hold: it counts as one bad line.
            skipping_ = false;
            begin_ = found != nullptr
                         ? static_cast<std::size_t>(static_cast<const char*>(found) - data) + 1
                         : end_;
            ++number_;
            tooLong_ = true;
            line = std::string_view();
            return true;
        }
        if (!skipping_ && (found != nullptr || (atEnd_ && begin_ < end_))) {
            const std::size_t stop =
                found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - data)
                                 : end_;
            std::size_t length = stop - begin_;
            ++number_;
            // A carriage return just before the line feed belongs to the
            // line end; one at the very end of input is the line's own.
            if (found != nullptr && length > 0 && data[begin_ + length - 1] == '\r') --length;
            line = std::string_view(data + begin_, length);
            begin_ = found != nullptr ? stop + 1 : end_;
            if (line.size() > kMaxLine) {
                tooLong_ = true;
                line = std::string_view();
            }
            return true;
        }
        if (atEnd_) return false;
        // A line end, if any, lies beyond what is held. A line that is
        // already too long is not held: its bytes are dropped up to its end.
        if (skipping_ || end_ - begin_ > kMaxLine + 1) {
            skipping_ = true;
            begin_ = end_ = 0;
        }
        if (begin_ > 0) {
            std::memmove(buffer_.data(), data + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (g_inputClosed) {
            throw UsageError(std::string("cannot read standard input: ") + std::strerror(EBADF));
        }
        const ssize_t got = read(0, buffer_.data() + end_, buffer_.size() - end_);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw UsageError(std::string("cannot read standard input: ") + std::strerror(errno));
        }
        if (got == 0) {
            atEnd_ = true;
        } else {
            end_ += static_cast<std::size_t>(got);
        }
    }
}

std::string LineReader::TooLongReason() const {
    return "is longer than " + std::to_string(kMaxLine) + " bytes; " + what_;
}

void Output::WriteLong(std::string_view text) {
    while (!text.empty()) {
        if (used_ == buffer_.size()) Drain();
        const std::size_t n = std::min(text.size(), buffer_.size() - used_);
        std::memcpy(buffer_.data() + used_, text.data(), n);
        used_ += n;
        text.remove_prefix(n);
    }
}

void Output::Flush() {
    Drain();
}

void Output::Drain() {
    std::size_t done = 0;
    while (done < used_) {
        const ssize_t put =
            g_outputClosed ? (errno = EBADF, -1) : write(1, buffer_.data() + done, used_ - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            const int error = put < 0 ? errno : EIO;
            // Emptied before throwing, so that main's later Flush has nothing to retry and cannot
            // fail over the same bytes.
            used_ = 0;
            if (error == EPIPE) throw Error(kExitUsage, "");
            throw UsageError(std::string("cannot write to standard output: ") +
                             std::strerror(error));
        }
        done += static_cast<std::size_t>(put);
    }
    used_ = 0;
}

// Output has no destructor that writes, so what is still held when the program ends without a
// Flush is lost.
Output& Out() {
    static Output output;
    return output;
}

void Complain(const std::string& message) {
    Out().Flush();
    std::cerr << "pzorvix: " << message << '\n';
}

}  // namespace pzorvix::tool
