// Operating-system information and small system services.
//
// Nothing here logs: failures are reported to the caller, which logs them
// (on the channel "UnixUtils"). The logger itself reads OSInfo for its file
// headers, so these helpers must not depend on it.
#pragma once

#include <string>
#include <vector>

namespace Korvane::Bax {

// Description of the operating system, probed once per process.
//
// The probe runs the program `sw_vers` (through the search path) and reads
// its "ProductName:", "ProductVersion:" and "BuildVersion:" lines. Where that
// program cannot be run (always on Linux) the three fields come from
// "uname -s", "uname -r" and "uname -v" instead, and one failure naming the
// failed command is kept for the caller to log. The architecture is the kernel's machine
// field. Never throws for these failures. Immutable after construction, so
// safe to read from any thread.
class OSInfo {
public:
    // The process-wide instance; the first call (from any thread) probes.
    static OSInfo& Instance();

    // Probes with `probeProgram` in place of "sw_vers": a name found through
    // the search path, or a path. Tests use it to run a fake probe.
    explicit OSInfo(const std::string& probeProgram);

    OSInfo(const OSInfo&) = delete;
    OSInfo& operator=(const OSInfo&) = delete;

    // "<product name> <version> (<build>)".
    std::string GetVersion() const;
    // The machine architecture, for example "x86_64".
    const std::string& GetArchitecture() const { return architecture_; }
    const std::string& GetProductName() const { return productName_; }
    const std::string& GetProductVersion() const { return version_; }
    const std::string& GetBuildVersion() const { return build_; }

    // The probe's failures, each a complete message of a fatal record
    // ("Init()[<line>] A command 'sw_vers' failed"); empty when it worked.
    const std::vector<std::string>& GetFailures() const { return failures_; }

private:
    // Runs the probe and fills the fields, collecting failures in failures_.
    void Init(const std::string& probeProgram);

    std::string productName_;
    std::string version_;
    std::string build_;
    std::string architecture_;
    std::vector<std::string> failures_;  // complete log messages of the probe
};

// The login name of the process's real user id, or "Unknown".
std::string GetProcUserName();

// The host name of the machine. Throws boost::system::system_error on failure.
std::string GetComputerDnsName();

// Not implemented on this platform: each does nothing and returns false, for
// the caller to log as a warning.
bool AllowSystemSleep();
bool DenySystemSleep();

// True when a network interface other than loopback is up and running.
bool IsInternetAvailable();

// Absolute path of the running executable (from /proc/self/exe); empty when
// it cannot be read.
std::string GetExecutablePath();

}  // namespace Korvane::Bax
