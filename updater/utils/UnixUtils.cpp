/*
 * Gathers facts about the machine and the process from child programs and system calls. OSInfo
 * fills its fields while it is constructed: Init runs the probe through RunAndRead, picks values
 * out of its lines with ValueOf, and falls back to three uname commands when the probe cannot be
 * run. The free functions keep no state and ask the system again on each call.
 */
#include "utils/UnixUtils.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <istream>
#include <sstream>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/io.hpp>
#include <boost/process/pipe.hpp>
#include <boost/process/search_path.hpp>

namespace Korvane::Bax {
namespace {

namespace bp = boost::process;

constexpr char kDefaultProbe[] = "sw_vers";

// "<function>()[<line>] " as every log statement starts.
std::string Prefix(const char* function, int line) {
    std::ostringstream text;
    text << function << "()[" << line << "] ";
    return text.str();
}

// A name without "/" is looked up in the search path; a path is taken as is.
boost::filesystem::path ResolveProgram(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return boost::filesystem::path(program);
    }
    // search_path gives an empty path when nothing is found, which RunAndRead turns into false
    // before starting anything.
    return bp::search_path(program);
}

// Runs `program` with `arguments` (no shell), handing each line of its
// standard output to `onLine` until `onLine` returns false or the output
// ends, then waits for it. Returns false when it cannot be started, read or
// waited for.
template <typename OnLine>
bool RunAndRead(const std::string& program, const std::vector<std::string>& arguments, OnLine onLine) {
    // Boost.Process reports a failed start or wait by throwing; the catch turns that into false,
    // so Init can go on to its fallback.
    try {
        const auto executable = ResolveProgram(program);
        if (executable.empty()) {
            return false;
        }
        bp::ipstream output;
        // With null input the child cannot wait for a terminal, and its error text does not mix
        // with this process's own.
        bp::child child(executable, bp::args(arguments), bp::std_out > output,
                        bp::std_in<bp::null, bp::std_err> bp::null);
        std::string line;
        while (std::getline(output, line)) {
            if (!onLine(line)) {
                break;
            }
        }
        // Drain the rest so the child never blocks on a full pipe.
        while (std::getline(output, line)) {
        }
        // The exit status is not examined: a program that starts and then exits with an error
        // still gives true.
        child.wait();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The text after the first ":" of a line up to the next one, trimmed;
// "Unknown" when the line has no ":".
std::string ValueOf(const std::string& line) {
    // "ProductVersion: 14.1" splits into "ProductVersion" and " 14.1", giving "14.1"; in "a:b:c"
    // the value is "b".
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, line, boost::algorithm::is_any_of(":"));
    if (pieces.size() < 2) {
        return "Unknown";
    }
    return boost::algorithm::trim_copy(pieces[1]);
}

std::string MachineArchitecture() {
    struct utsname names {};
    ::uname(&names);
    return names.machine;
}

}  // namespace

OSInfo& OSInfo::Instance() {
    // A function-local static is initialised once even when several threads arrive together; the
    // others wait until the probe has finished.
    static OSInfo info(kDefaultProbe);
    return info;
}

OSInfo::OSInfo(const std::string& probeProgram) { Init(probeProgram); }

void OSInfo::Init(const std::string& probeProgram) {
    std::string product, version, build;
    // The callback always returns true, so the whole output is read and a later line with the same
    // label replaces the earlier value.
    const bool probed = RunAndRead(probeProgram, {}, [&](const std::string& line) {
        if (line.find("ProductName:") != std::string::npos) {
            product = ValueOf(line);
        }
        if (line.find("ProductVersion:") != std::string::npos) {
            version = ValueOf(line);
        }
        if (line.find("BuildVersion:") != std::string::npos) {
            build = ValueOf(line);
        }
        return true;
    });
    // A probe that ran but printed none of the three labels still counts as success: the fields
    // are then empty and uname is not tried.
    if (probed) {
        productName_ = product;
        version_ = version;
        build_ = build;
        architecture_ = MachineArchitecture();
        return;
    }

    failures_.push_back(Prefix(__func__, __LINE__) + "A command '" + probeProgram + "' failed");
    // Runs one fallback command and returns its first output line, or an empty string when it
    // printed nothing or could not run. Each failure is appended to failures_, after the one for
    // the probe itself.
    auto runCommand = [this](const std::string& commandLine) {
        std::vector<std::string> words;
        // "uname -s" becomes the program "uname" and the argument "-s"; no shell is involved, so
        // quoting has no effect here.
        boost::algorithm::split(words, commandLine, boost::algorithm::is_any_of(" "),
                                boost::algorithm::token_compress_on);
        const std::string program = words.front();
        words.erase(words.begin());
        std::string value;
        const bool ran = RunAndRead(program, words, [&value](const std::string& line) {
            value = line;
            return false;
        });
        if (!ran) {
            failures_.push_back(Prefix(__func__, __LINE__) + "A command '" + commandLine + "' failed");
        }
        return value;
    };
    productName_ = runCommand("uname -s");
    version_ = runCommand("uname -r");
    build_ = runCommand("uname -v");
    architecture_ = MachineArchitecture();
}

std::string OSInfo::GetVersion() const { return productName_ + " " + version_ + " (" + build_ + ")"; }

std::string GetProcUserName() {
    long bufferSize = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system names no limit, so a fixed size is used instead.
    if (bufferSize <= 0) {
        bufferSize = 16384;
    }
    std::vector<char> buffer(static_cast<std::size_t>(bufferSize));
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A zero result with `found` still null means the user id has no entry. The strings of `entry`
    // lie in `buffer`, so the name is copied into the returned string before the buffer goes away.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return "Unknown";
    }
    return found->pw_name;
}

std::string GetComputerDnsName() { return boost::asio::ip::host_name(); }

bool AllowSystemSleep() { return false; }

bool DenySystemSleep() { return false; }

bool IsInternetAvailable() {
    struct ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0) {
        return false;
    }
    bool available = false;
    for (auto* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        const unsigned flags = entry->ifa_flags;
        // Looks at interface flags alone and sends nothing, so a true result does not prove that a
        // remote host can be reached.
        if ((flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK)) {
            available = true;
            // Leaves the loop rather than the function, so that the interface list is still freed
            // below.
            break;
        }
    }
    ::freeifaddrs(interfaces);
    return available;
}

std::string GetExecutablePath() {
    boost::system::error_code ec;
    // The error_code overload reports failure through `ec` instead of throwing.
    const auto path = boost::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : path.string();
}

}  // namespace Korvane::Bax
