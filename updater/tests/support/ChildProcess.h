// The tests' one way of starting a real program: a child with its output in
// files, environment additions, a working folder and, where asked, a network
// namespace; killed and reaped on destruction. RunCommand runs a command to
// its end and captures its combined output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Korvane::Test {

// Every member has a default, so that callers name only what they need.
struct ChildOptions {
    std::vector<std::string> arguments{};              // without the program
    std::filesystem::path workingFolder{};             // empty: the test's own
    std::map<std::string, std::string> environment{};  // added to (and overriding) the test's own
    std::filesystem::path outputFolder{};              // receives stdout.txt and stderr.txt (truncated)
    std::filesystem::path program{};                   // or given to the constructor
    // Receives stdout and stderr, appended; with no output folder either: /dev/null.
    std::filesystem::path outputFile{};
    std::string netns{};  // a name under /run/netns; empty: the test's own namespace
    // SIGKILL when the test process dies (PR_SET_PDEATHSIG). The death signal
    // is tied to the thread that forks: create such a child on the test's
    // main thread.
    bool killWithTest = false;
};

// A started program. Destruction kills it (SIGKILL) and reaps it when it
// still runs, so no test leaves a process behind. Its sanitizer reports go to
// the running test's report folder, and the destruction fails the test when
// a report is found there (see support/SanitizerReports.h).
class ChildProcess {
public:
    explicit ChildProcess(ChildOptions options);
    ChildProcess(const std::filesystem::path& program, ChildOptions options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool Running();
    void Signal(int signal);
    // The exit status (128 + the signal number for a death by signal), or
    // none when it did not end within `limit`.
    std::optional<int> Wait(std::chrono::milliseconds limit);
    // SIGTERM, then SIGKILL after `grace`; returns the exit status (-1: none).
    int Stop(std::chrono::milliseconds grace = std::chrono::seconds(15));
    // What the output folder's files hold.
    std::string StandardOutput() const;
    std::string StandardError() const;
    // What the combined output file holds.
    std::string Output() const;

private:
    ChildOptions options_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Waits for `pid` (a child of this process) to end; see ChildProcess::Wait.
std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds limit);

// Runs a command (the first word is looked up in PATH) to its end; returns
// its exit status (as ChildProcess::Wait, -1 when it could not be had) and
// its combined output.
int RunCommand(const std::vector<std::string>& words, std::string* output = nullptr);

}  // namespace Korvane::Test
