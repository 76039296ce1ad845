// The run of the uninstaller: entry checks, logging, the remove event and
// the fixed order of the units and removal steps.
#pragma once

#include <string>
#include <vector>

namespace Halvstone {

// The whole run; the exit status: 0 done, 1 not root (or a closed standard
// descriptor that /dev/null could not take), 2 no or wrong token, 3 another
// run holds the run lock (RunLock; stderr says so, nothing is done). Its
// first steps are OpenStandardDescriptors and ResetEnvironment. A run lock
// that cannot be used is named on stderr and the run goes on without it.
int RunUninstaller(int argc, char** argv);

// Opens /dev/null (read and write) on each of the descriptors 0, 1 and 2
// that is not open, so that no file the run opens later can take one and
// receive console text. True when all three are open afterwards. The first
// thing main does, before anything can open a file.
bool OpenStandardDescriptors();

// The run's own environment, whoever started it: PATH becomes
// "/usr/sbin:/usr/bin:/sbin:/bin", and the variables through which a caller
// could change what a shell or the logging runs (BASH_ENV, ENV, SHELLOPTS,
// BASHOPTS, IFS, BASH_FUNC_*, LOGGING_INIT_CMD, LOGGING_POST_INIT_CMD,
// KORVANE_SAFE_ASSERT, KORVANE_SAFE_ASSERT_LOGFILE) are removed.
void ResetEnvironment();

// Reports the "Remove" event to usage analytics, the post included (bounded
// by the post's own limits). Anything the analytics client or its queue
// throws, from its first use on, is logged as "Cannot send the remove
// event" and the run goes on.
void SendRemoveEvent();

// Runs "'program' 'arg'..." (every value single-quoted); true on status 0.
bool ExecuteAndWait(const std::string& program, const std::vector<std::string>& args);

// Ends every process whose executable is name: at most 5 passes of a look
// (Utility::BinaryPresenceCommand: only executables in the product's
// folders count), 1 s and killall (by name, wherever it runs), then one
// "killall -9" and at most 5 more looks, 1 s apart. True when no such
// process runs at the end.
bool KillProcess(const std::string& name);

// Test seam, only tests call it: the pause of a KillProcess pass (1 s).
void SetKillPauseForTest(unsigned ms);

}  // namespace Halvstone
