// Test helpers for running the real updater program: a started child with
// its output in files, a private temporary folder, and /proc readers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/Files.h"
#include "support/TempFolder.h"

namespace Korvane::Updater::test {

using Korvane::Test::TempFolder;

struct ChildOptions {
    std::vector<std::string> arguments;              // without the program
    std::filesystem::path workingFolder;             // empty: the test's own
    std::map<std::string, std::string> environment;  // added to the test's own
    std::filesystem::path outputFolder;              // receives stdout.txt and stderr.txt
};

// A started program. Destruction kills it (SIGKILL) and reaps it when it
// still runs, so no test leaves a process behind, and fails the test when a
// sanitizer report of the child is found (see support/SanitizerReports.h).
class ChildProcess {
public:
    ChildProcess(const std::filesystem::path& program, ChildOptions options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status, or none when it did not exit normally within `limit`
    // (a death by signal gives 128 + the signal number).
    std::optional<int> Wait(std::chrono::milliseconds limit);
    std::string StandardOutput() const;
    std::string StandardError() const;

private:
    std::filesystem::path outputFolder_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Waits for `pid` (a child of this process) to end; see ChildProcess::Wait.
std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds limit);

using Korvane::Test::ReadFile;

// True when the process has handlers installed for all of SIGINT, SIGTERM
// and SIGABRT (its signal thread is up).
bool SignalsCaught(pid_t pid);

// SignalsCaught, polled up to `limit`.
bool WaitUntilSignalsCaught(pid_t pid, std::chrono::milliseconds limit);

// One value line of /proc/<pid>/status ("Umask" gives "0022").
std::string ProcStatusValue(pid_t pid, const std::string& key);

struct ProcStat {
    char state = '?';
    pid_t parent = 0;
    pid_t processGroup = 0;
    pid_t session = 0;
};
std::optional<ProcStat> ReadProcStat(pid_t pid);

// True when some file below `folder`, or `extra`, contains `text`.
bool FolderOrTextContains(const std::filesystem::path& folder, const std::string& extra, const std::string& text);

// True when 127.0.0.1:`port` can be bound right now.
bool LoopbackPortIsFree(unsigned short port);

// Binds 127.0.0.1:`port` for its lifetime (test stand-in for a running instance).
class PortHolder {
public:
    explicit PortHolder(unsigned short port);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool bound() const { return bound_; }

private:
    int socket_ = -1;
    bool bound_ = false;
};

}  // namespace Korvane::Updater::test
