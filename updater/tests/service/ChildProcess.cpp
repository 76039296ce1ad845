/*
 * Starts a program with fork and exec for a test, follows it to its end, and looks at processes,
 * files and ports from outside. The constructor sends the child's output to files in the output
 * folder; the read-back methods load those files, so their text is complete only once the child
 * has ended. Wait reaps the child through WaitForExit and sets reaped_, which tells the destructor
 * that nothing is left to kill. The free functions keep no state between calls.
 */
#include "service/ChildProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/SanitizerReports.h"
#include "support/WaitFor.h"

namespace Korvane::Updater::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

ChildProcess::ChildProcess(const fs::path& program, ChildOptions options) : outputFolder_(options.outputFolder) {
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), options.arguments.begin(), options.arguments.end());
    const std::string out = (outputFolder_ / "stdout.txt").string();
    const std::string err = (outputFolder_ / "stderr.txt").string();
    // try_emplace keeps a value the caller has already set under the same name, so a test can
    // override these defaults.
    for (const auto& [name, value] : Korvane::Test::SanitizerReportEnvironment()) {
        options.environment.try_emplace(name, value);
    }

    // The parent keeps the pid and returns without waiting for the program to start; the child
    // never leaves this constructor and ends in execv or _exit.
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ > 0) {
        return;
    }
    // Child: only async-signal-safe work would be strictly right after a fork
    // in a threaded process; the test process has no other threads here.
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int inFd = ::open("/dev/null", O_RDONLY);
    // Status 127 stands for a failed set-up as well as a failed execv. _exit skips the exit
    // handlers and unflushed buffers copied from the test process.
    if (outFd < 0 || errFd < 0 || inFd < 0) {
        ::_exit(127);
    }
    ::dup2(inFd, STDIN_FILENO);
    ::dup2(outFd, STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    // The output files are already open, so a relative outputFolder counts from the test's own
    // folder, while execv looks up a relative program path in the new one.
    if (!options.workingFolder.empty() && ::chdir(options.workingFolder.c_str()) != 0) {
        ::_exit(127);
    }
    for (const auto& [name, value] : options.environment) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    // These pointers lead into words, which must stay unchanged until execv; the array has to end
    // with a null pointer.
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

ChildProcess::~ChildProcess() {
    // Once reaped, the pid may belong to another process, so it must not be signalled.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Korvane::Test::ExpectNoSanitizerReports();
}

std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds limit) {
    std::optional<int> exit;
    Korvane::Test::WaitFor(
        [&] {
            int status = 0;
            // With WNOHANG the result is 0 while the child runs, its pid once it has ended, and
            // negative on an error such as a child already reaped, which ends the polling with no
            // status.
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                // A child killed by SIGKILL (9) gives 128 + 9 = 137.
                exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            return exit.has_value() || done < 0;
        },
        limit, 20ms);
    return exit;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
    auto status = WaitForExit(pid_, limit);
    // After a timeout reaped_ stays false, so Wait can be called again and the destructor still
    // kills the child.
    if (status) {
        reaped_ = true;
    }
    return status;
}

std::string ChildProcess::StandardOutput() const { return ReadFile(outputFolder_ / "stdout.txt"); }
std::string ChildProcess::StandardError() const { return ReadFile(outputFolder_ / "stderr.txt"); }

std::string ProcStatusValue(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            std::istringstream value(line.substr(key.size() + 1));
            std::string word;
            value >> word;
            return word;
        }
    }
    return {};
}

bool SignalsCaught(pid_t pid) {
    const unsigned long long wanted = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGABRT - 1));
    const std::string caught = ProcStatusValue(pid, "SigCgt");
    return !caught.empty() && (std::stoull(caught, nullptr, 16) & wanted) == wanted;
}

bool WaitUntilSignalsCaught(pid_t pid, std::chrono::milliseconds limit) {
    return Korvane::Test::WaitFor([pid] { return SignalsCaught(pid); }, limit, 20ms);
}

std::optional<ProcStat> ReadProcStat(pid_t pid) {
    const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself hold spaces or ")", so the fields are
    // counted from the last one: "42 (a) b) S 1 42 42" leaves "S 1 42 42".
    const auto afterName = text.rfind(')');
    if (afterName == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(text.substr(afterName + 1));
    ProcStat stat;
    fields >> stat.state >> stat.parent >> stat.processGroup >> stat.session;
    if (!fields) {
        return std::nullopt;
    }
    return stat;
}

bool FolderOrTextContains(const fs::path& folder, const std::string& extra, const std::string& text) {
    if (extra.find(text) != std::string::npos) {
        return true;
    }
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->is_regular_file() && ReadFile(it->path()).find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

PortHolder::PortHolder(unsigned short port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = socket_ >= 0 && ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

PortHolder::~PortHolder() {
    if (socket_ >= 0) {
        ::close(socket_);
    }
}

bool LoopbackPortIsFree(unsigned short port) { return PortHolder(port).bound(); }

}  // namespace Korvane::Updater::test
