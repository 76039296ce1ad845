// The run of the uninstaller: entry checks, logging, the remove event and
// the fixed order of the units and removal steps.
#pragma once

#include <string>
#include <vector>

namespace Halvstone {

// The whole run; the exit status: 0 done, 1 not root, 2 no or wrong token.
int RunUninstaller(int argc, char** argv);

// Runs "'program' 'arg'..." (every value single-quoted); true on status 0.
bool ExecuteAndWait(const std::string& program, const std::vector<std::string>& args);

// Ends every process whose executable is name: at most 5 passes of a look,
// 1 s and killall, then one "killall -9".
void KillProcess(const std::string& name);

// Test seam, only tests call it: the pause of a KillProcess pass (1 s).
void SetKillPauseForTest(unsigned ms);

}  // namespace Halvstone
