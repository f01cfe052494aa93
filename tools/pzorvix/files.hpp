// Files the tool opens and makes: a descriptor closed on every way out, and
// a file removed should a signal end the program while it exists.
#ifndef PZORVIX_TOOL_FILES_HPP
#define PZORVIX_TOOL_FILES_HPP

#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <iterator>

namespace pzorvix::tool {

// Closes the descriptor on every way out.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const {
        return fd_;
    }

  private:
    int fd_;
};

// The signals that end the program: a hangup, an interrupt, a termination,
// and a write to a pipe whose reader has gone.
constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGPIPE};

// A file that one of kEndingSignals removes before it ends the program as
// it would have, so that the exit status and the file agree. The signals
// are blocked from the start until Arm, while the file is being made; a
// signal ignored when the program started stays ignored. One at a time.
class RemovedOnEndingSignal {
  public:
    RemovedOnEndingSignal();
    // Removes nothing any more, gives the signals back their handlers and
    // the mask found at the start, unless KeepBlocked ran.
    ~RemovedOnEndingSignal();
    RemovedOnEndingSignal(const RemovedOnEndingSignal&) = delete;
    RemovedOnEndingSignal& operator=(const RemovedOnEndingSignal&) = delete;

    // The file at `path` (which outlives this object) now exists: a signal
    // from here on removes it. Unblocks the signals.
    void Arm(const char* path);
    // Blocks the signals again, as for a step that must not be cut short.
    void Block();
    // Gives back the mask found at the start after Block.
    void Unblock();
    // The file has become one that stays: nothing is removed any more, and
    // the signals stay blocked to the end of the program, so that one that
    // comes now is taken as coming after the command, which succeeded.
    void KeepBlocked();

  private:
    sigset_t savedMask_{};
    struct sigaction saved_[std::size(kEndingSignals)]{};
    bool armed_ = false;
    bool keepBlocked_ = false;
};

}  // namespace pzorvix::tool

#endif
