// GoogleTest's port customisation for MinGW-w64 with the win32 thread
// model, which has no std::mutex or std::condition_variable. GoogleTest
// needs them only for its Notification, so this provides one on a Windows
// manual-reset event. Found before GoogleTest's own (empty) header of this
// name through the include path.
#ifndef PZORVIX_TESTS_GTEST_CUSTOM_PORT_H
#define PZORVIX_TESTS_GTEST_CUSTOM_PORT_H

#if defined(_WIN32)

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#define GTEST_HAS_NOTIFICATION_ 1

namespace testing {
namespace internal {

// Lets a controller thread hold new threads back until it notifies them.
class Notification {
  public:
    Notification() : event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~Notification() {
        if (event_ != nullptr) CloseHandle(event_);
    }
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;

    void Notify() {
        SetEvent(event_);
    }
    void WaitForNotification() {
        WaitForSingleObject(event_, INFINITE);
    }

  private:
    HANDLE event_;
};

}  // namespace internal
}  // namespace testing

#endif  // _WIN32

#endif
