// Where the uninstaller finds the machine's paths and how it quotes them in
// shell command lines.
#pragma once

#include <string>

namespace Halvstone {

// The run's own search path (ResetEnvironment sets it).
inline constexpr const char* kSearchPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// path (absolute) below the current root prefix: "/Library/x" stays as it is
// on a real system; tests move it below a temporary folder.
std::string SystemPath(const std::string& path);

// Test seam, only tests call it: SystemPath puts root in front from now on
// ("" restores the real root). Must not race a reader.
void SetSystemPathRootForTest(const std::string& root);

// value in single quotes, each ' inside written as '\'' : the shell takes
// every character literally.
std::string Quote(const std::string& value);

// Runs a command line through "/bin/bash -c" and waits; its exit status, or
// -1 when it could not run. The command's environment is built from
// nothing: PATH, the process's own (as ResetEnvironment set it, or as a test
// set it to put stand-ins first; kSearchPath when it has none), and no other
// variable: nothing of the caller's environment reaches it.
int RunCommand(const std::string& commandLine);

}  // namespace Halvstone
