/*
 * Starts a child process with three pipes as its standard streams, feeds it the input while
 * collecting both outputs, then reaps it and reports its status and peak memory. Pipe owns the
 * descriptors and closes what is left when a step throws. RunProgram must close the child's ends
 * in the parent before its poll loop, or the loop would never see the end of the outputs. It waits
 * for the child only after both outputs have ended.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace pzorvix::tool_tests {
namespace {

// Reads errno, so it must be called right after the failing call or with errno set by hand.
[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

struct Pipe {
    // Index 0 is the read end and 1 the write end; -1 marks a closed end.
    int fd[2] = {-1, -1};
    Pipe() {
        // Close-on-exec keeps the original descriptors out of the child, while the copies that
        // dup2 makes on 0, 1 and 2 stay open. Otherwise the child would hold the write end of its
        // own input and never see its end.
        if (pipe2(fd, O_CLOEXEC) != 0) Fail("pipe2");
    }
    ~Pipe() {
        Close(0);
        Close(1);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    // May be called twice for one end, as the destructor does after an explicit close.
    void Close(int end) {
        if (fd[end] >= 0) close(fd[end]);
        fd[end] = -1;
    }
};

}  // namespace

Outcome RunProgram(const std::vector<std::string>& argv, const std::string& input) {
    // A child that exits without reading its input must not kill the test
    // with SIGPIPE; the child itself gets the default action back below.
    signal(SIGPIPE, SIG_IGN);

    Pipe in;
    Pipe out;
    Pipe err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // An ignored signal stays ignored across exec, so the child needs this explicit reset.
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        // posix_spawn returns its error instead of setting errno, which Fail reads.
        errno = spawned;
        Fail("posix_spawn " + argv[0]);
    }
    in.Close(0);
    out.Close(1);
    err.Close(1);
    // With nothing to write, the child gets end of file at once.
    if (input.empty()) in.Close(1);

    Outcome outcome;
    std::size_t written = 0;
    char buffer[65536];
    while (in.fd[1] >= 0 || out.fd[0] >= 0 || err.fd[0] >= 0) {
        // poll skips negative descriptors and leaves their revents at 0, so closed ends need no
        // special case.
        pollfd fds[3] = {{in.fd[1], POLLOUT, 0}, {out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            Fail("poll");
        }
        // The pipe is blocking. POLLOUT promises room for PIPE_BUF bytes, 4096 on Linux, and a
        // larger write could block while the child waits for its own output to be read.
        if (fds[0].revents != 0) {
            const ssize_t put = write(in.fd[1], input.data() + written,
                                      std::min<std::size_t>(input.size() - written, 4096));
            if (put > 0) written += static_cast<std::size_t>(put);
            // A child that stopped reading (EPIPE) has had all the input it wants.
            if (put < 0 || written == input.size()) in.Close(1);
        }
        for (int i = 1; i < 3; ++i) {
            // A hang-up also sets revents; read then returns what is left, and finally 0.
            if (fds[i].revents == 0) continue;
            Pipe& pipe = i == 1 ? out : err;
            const ssize_t got = read(pipe.fd[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got > 0) {
                (i == 1 ? outcome.out : outcome.err).append(buffer, static_cast<std::size_t>(got));
            } else {
                pipe.Close(0);
            }
        }
    }

    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) Fail("wait4");
    }
    outcome.peakKilobytes = usage.ru_maxrss;
    // A child killed by signal 9 gives 137, as in a shell.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

}  // namespace pzorvix::tool_tests
