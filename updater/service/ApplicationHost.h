// The application host: runs the service body as a console application or
// as a daemon detached from its terminal, with a signal thread on which
// SIGINT, SIGTERM and SIGABRT call the termination handler.
#pragma once

#include <functional>
#include <memory>
#include <system_error>

namespace Korvane::Updater::host {

// The application body; its result is the exit status.
using Body = std::function<int()>;
// The termination handler; true marks the run as stopping. Called on the
// signal thread, once per signal received.
using StopHandler = std::function<bool()>;

enum class RunMode {
    console,  // body on the calling thread; streams and working folder unchanged
    daemon,   // detach first: the starter and the session leader exit 0 at once
};

// Owns one thread that waits for SIGINT, SIGTERM and SIGABRT and calls the
// handler for each, staying armed. Destruction stops and joins the thread and
// gives the signals back their default action.
class SignalThread {
public:
    explicit SignalThread(StopHandler handler);
    ~SignalThread();

    SignalThread(const SignalThread&) = delete;
    SignalThread& operator=(const SignalThread&) = delete;

    // Registers the signals and starts the thread. Returns the error when a
    // signal cannot be registered; then no thread runs.
    std::error_code Start();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Outcome of one run.
struct RunResult {
    bool bodyRan = false;
    int exitStatus = 0;     // the body's result when it ran
    std::error_code error;  // set when the host failed (before or after the body)
};

// Runs the body in `mode`. In daemon mode only the detached grandchild
// returns; the processes in between end with _exit(0), and a failure to
// detach is returned in whichever process noticed it.
RunResult Run(RunMode mode, const Body& body, const StopHandler& stop);

// The daemon detachment alone: fork (parent _exit(0)), setsid, fork again
// (parent _exit(0)), umask 022, working folder "/", standard streams on
// "/dev/null". Returns the error of the step that failed.
std::error_code Daemonize();

}  // namespace Korvane::Updater::host
