#include "files.hpp"

#include <iterator>

namespace pzorvix::tool {
namespace {

// The file a signal removes, or null; read by the handler.
const char* volatile g_removedOnSignal = nullptr;

extern "C" void RemoveAndEnd(int signal) {
    const char* path = g_removedOnSignal;
    if (path != nullptr) unlink(path);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigaction(signal, &fallback, nullptr);
    // Blocked while this handler runs; it ends the program as it returns.
    // Should it fail, there is nothing left to do but return.
    (void)raise(signal);
}

void BlockEndingSignals(sigset_t* saved) {
    sigset_t block;
    sigemptyset(&block);
    for (const int signal : kEndingSignals) {
        sigaddset(&block, signal);
    }
    sigprocmask(SIG_BLOCK, &block, saved);
}

}  // namespace

RemovedOnEndingSignal::RemovedOnEndingSignal() {
    BlockEndingSignals(&savedMask_);
}

RemovedOnEndingSignal::~RemovedOnEndingSignal() {
    g_removedOnSignal = nullptr;
    for (std::size_t i = 0; armed_ && i < std::size(kEndingSignals); ++i) {
        sigaction(kEndingSignals[i], &saved_[i], nullptr);
    }
    if (!keepBlocked_) sigprocmask(SIG_SETMASK, &savedMask_, nullptr);
}

void RemovedOnEndingSignal::Arm(const char* path) {
    g_removedOnSignal = path;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
        sigaction(kEndingSignals[i], nullptr, &saved_[i]);
        if (saved_[i].sa_handler == SIG_IGN) continue;
        struct sigaction remove {};
        remove.sa_handler = RemoveAndEnd;
        sigemptyset(&remove.sa_mask);
        sigaction(kEndingSignals[i], &remove, nullptr);
    }
    armed_ = true;
    Unblock();
}

void RemovedOnEndingSignal::Block() {
    BlockEndingSignals(nullptr);
}

void RemovedOnEndingSignal::Unblock() {
    sigprocmask(SIG_SETMASK, &savedMask_, nullptr);
}

void RemovedOnEndingSignal::KeepBlocked() {
    Block();
    g_removedOnSignal = nullptr;
    keepBlocked_ = true;
}

}  // namespace pzorvix::tool
