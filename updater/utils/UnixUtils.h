// Operating-system information and small system services.
//
// Everything here logs, when it logs, on the channel "UnixUtils".
#pragma once

#include <string>
#include <vector>

namespace Korvane::Bax {

// Description of the operating system, probed once per process.
//
// The probe runs the program `sw_vers` (through the search path) and reads
// its "ProductName:", "ProductVersion:" and "BuildVersion:" lines. Where that
// program cannot be run (always on Linux) the three fields come from
// "uname -s", "uname -r" and "uname -v" instead, and one fatal record naming
// the failed command is logged. The architecture is the kernel's machine
// field. Never throws for these failures. Immutable after construction, so
// safe to read from any thread.
class OSInfo {
public:
    // The process-wide instance; the first call (from any thread) probes.
    // Logs nothing: the instance is read while a log file header is written.
    static OSInfo& Instance();

    // Logs the process-wide probe's failures, once per process. The logger
    // calls it after its sinks are in place, so that the records follow the
    // header of the first log file instead of preceding it.
    static void LogInstanceFailures();

    // Probes with `probeProgram` in place of "sw_vers": a name found through
    // the search path, or a path. Tests use it to run a fake probe; failures
    // are logged before the constructor returns.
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

private:
    struct Probe {};
    OSInfo(const std::string& probeProgram, Probe);
    // Runs the probe and fills the fields. Failure records are collected in
    // failures_ instead of being logged at once: the process-wide instance is
    // read while a log file header is being written, and a record logged
    // from there would land in the file before the header.
    void Init(const std::string& probeProgram);
    void LogFailures() const;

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

// Not implemented on this platform: each logs a warning and does nothing.
void AllowSystemSleep();
void DenySystemSleep();

// True when a network interface other than loopback is up and running.
bool IsInternetAvailable();

// Absolute path of the running executable (from /proc/self/exe); empty when
// it cannot be read.
std::string GetExecutablePath();

}  // namespace Korvane::Bax
