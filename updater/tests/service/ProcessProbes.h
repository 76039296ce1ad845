// Test helpers for running the real updater program: the shared child
// process helper, a private temporary folder, and /proc readers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/TempFolder.h"

namespace Korvane::Updater::test {

using Korvane::Test::ChildOptions;
using Korvane::Test::ChildProcess;
using Korvane::Test::TempFolder;
using Korvane::Test::WaitForExit;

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
