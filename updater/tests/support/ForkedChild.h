// A forked copy of the test process that runs a body beside the test.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>

#include "support/WaitFor.h"

namespace Korvane::Test {

// Forks; the child runs `body` and ends with its return value (an escaping
// exception gives 125). The child keeps the parent's descriptors; `body` may
// exec another program. The destructor kills (SIGKILL) and reaps a child
// still running, so no test leaves a process behind. Not thread-safe; fork
// only while no other thread of the test holds a lock the child needs.
class ForkedChild {
public:
    explicit ForkedChild(const std::function<int()>& body) {
        std::fflush(nullptr);  // nothing buffered is written twice
        pid_ = ::fork();
        if (pid_ != 0) {
            return;
        }
        int code = 125;
        try {
            code = body();
        } catch (...) {
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    ~ForkedChild() { Kill(); }
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    // Whether the fork succeeded and the child is not reaped yet.
    bool Started() const { return pid_ > 0; }
    // The child's process id; -1 when the fork failed or once it is reaped.
    pid_t Pid() const { return pid_; }

    // Waits at most `limit` for the child to end: its exit status 0 to 255,
    // -1 when it ended by a signal or never started, -2 when still running.
    int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        if (pid_ <= 0 && !reaped_) {
            return -1;
        }
        if (!WaitFor([this] { return Reap(WNOHANG); }, limit)) {
            return -2;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

    // Kills the child with SIGKILL and reaps it.
    void Kill() {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGKILL);
        while (!Reap(0)) {
        }
    }

private:
    bool Reap(int flags) {
        if (pid_ <= 0) {
            return true;
        }
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, flags);
        if (done == 0 || (done < 0 && errno == EINTR)) {
            return false;
        }
        pid_ = -1;
        status_ = status;
        reaped_ = true;
        return true;
    }

    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

}  // namespace Korvane::Test
