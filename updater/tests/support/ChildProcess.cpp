/*
 * Starts a program by fork and execve and follows it by polling waitpid until its status is known.
 * The constructor builds the environment, the argument list and the paths in the parent, so the
 * child only makes system calls before execve. Once a wait has reaped the child, the stored status
 * answers later waits and keeps signals away from a process id that the system may have given to
 * another process. RunCommand is separate: it reads a pipe to its end and then waits without a
 * time limit.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "support/Files.h"
#include "support/SanitizerReports.h"
#include "support/WaitFor.h"

extern char** environ;

namespace Korvane::Test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Maps a wait status to a shell-like number: exit code 3 gives 3, and a death by SIGKILL (9) gives
// 128 + 9 = 137.
std::optional<int> DecodeStatus(int raw) {
    if (WIFEXITED(raw)) {
        return WEXITSTATUS(raw);
    }
    if (WIFSIGNALED(raw)) {
        return 128 + WTERMSIG(raw);
    }
    return std::nullopt;  // a stop or a continuation: not an end
}

// Polls `pid` until it ended (its status stored in `status`) or `limit` passed.
void PollExit(pid_t pid, std::optional<int>& status, std::chrono::milliseconds limit) {
    Korvane::Test::WaitFor(
        [&] {
            // A status that is already known ends the poll before waitpid, which would fail for a
            // child that was reaped earlier.
            if (status) {
                return true;
            }
            int raw = 0;
            const pid_t done = ::waitpid(pid, &raw, WNOHANG);
            if (done == pid) {
                status = DecodeStatus(raw);
            }
            // A negative result means there is no such child to wait for, so polling on would be
            // pointless; `status` then stays empty.
            return status.has_value() || done < 0;
        },
        limit, 20ms);
}

// The program given separately replaces one already named in the options.
ChildOptions WithProgram(const fs::path& program, ChildOptions options) {
    options.program = program;
    return options;
}

}  // namespace

ChildProcess::ChildProcess(const fs::path& program, ChildOptions options)
    : ChildProcess(WithProgram(program, std::move(options))) {}

ChildProcess::ChildProcess(ChildOptions options) : options_(std::move(options)) {
    // Everything the child needs is prepared before the fork: after it, the
    // child makes only async-signal-safe calls.
    std::map<std::string, std::string> environment;
    // Later writes win: the inherited variables come first, then the sanitizer settings, then the
    // caller's additions. The split is at the first '=', so "A=b=c" becomes the name "A" with the
    // value "b=c".
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::size_t equals = text.find('=');
        environment[text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
    }
    for (const auto& [name, value] : SanitizerReportEnvironment()) {
        environment[name] = value;
    }
    for (const auto& [name, value] : options_.environment) {
        environment[name] = value;
    }
    std::vector<std::string> envText;
    for (const auto& [name, value] : environment) {
        envText.push_back(name + "=" + value);
    }
    std::vector<std::string> argText{options_.program.string()};
    argText.insert(argText.end(), options_.arguments.begin(), options_.arguments.end());
    // These arrays point into the strings of argText and envText, so neither vector may change
    // from here until the fork. execve needs the null pointer that ends each array.
    std::vector<char*> argv, envp;
    for (auto& word : argText) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    for (auto& entry : envText) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    // An output folder takes precedence over an output file, which is then not written.
    const bool separate = !options_.outputFolder.empty();
    const std::string out = separate ? (options_.outputFolder / "stdout.txt").string()
                                     : (options_.outputFile.empty() ? "/dev/null" : options_.outputFile.string());
    const std::string err = separate ? (options_.outputFolder / "stderr.txt").string() : out;
    const int outFlags = separate ? O_WRONLY | O_CREAT | O_TRUNC : O_WRONLY | O_CREAT | O_APPEND;
    const std::string folder = options_.workingFolder.string();
    const bool killWithTest = options_.killWithTest;
    // Opened before the fork so that a missing namespace is thrown in the test instead of showing
    // up as an exit status. O_CLOEXEC keeps the descriptor out of the started program.
    int nsFd = -1;
    if (!options_.netns.empty()) {
        nsFd = ::open(("/run/netns/" + options_.netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0) {
            throw std::runtime_error("no network namespace " + options_.netns);
        }
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        if (nsFd >= 0) {
            ::close(nsFd);
        }
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        if (killWithTest) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died before prctl took effect, no death signal would come; a changed
            // parent id reveals that case.
            if (::getppid() != parent) {
                ::_exit(127);
            }
        }
        // A blocked signal stays blocked across fork and execve. With SIGTERM blocked in the
        // test's thread, the program would not react to the first step of Stop.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Failures before execve reach the caller as exit statuses: 126 for the namespace, 125 for
        // the working folder, 127 for the rest.
        if (nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) != 0) {
            ::_exit(126);
        }
        if (!folder.empty() && ::chdir(folder.c_str()) != 0) {
            ::_exit(125);
        }
        const int outFd = ::open(out.c_str(), outFlags, 0644);
        // Without an output folder both streams share one open file, so their text lands there in
        // the order written.
        const int errFd = separate ? ::open(err.c_str(), outFlags, 0644) : outFd;
        const int inFd = ::open("/dev/null", O_RDONLY);
        if (outFd < 0 || errFd < 0 || inFd < 0) {
            ::_exit(127);
        }
        ::dup2(inFd, STDIN_FILENO);
        ::dup2(outFd, STDOUT_FILENO);
        ::dup2(errFd, STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (nsFd >= 0) {
        ::close(nsFd);
    }
}

ChildProcess::~ChildProcess() {
    // A known status means the child is already reaped and its id may be in use elsewhere, so it
    // is neither killed nor waited for again.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Comes after the reaping, so that reports written up to the child's very end are included.
    ExpectNoSanitizerReports();
}

// Also reaps a child that has ended and keeps its status for later calls.
bool ChildProcess::Running() { return !Wait(0ms).has_value(); }

void ChildProcess::Signal(int signal) {
    if (!status_) {
        ::kill(pid_, signal);
    }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
    PollExit(pid_, status_, limit);
    return status_;
}

// A child that dies of SIGTERM gives 143, one that needed SIGKILL gives 137, and one that handles
// SIGTERM gives its own exit code. If it had already been reaped, no signal is sent and the stored
// status is returned.
int ChildProcess::Stop(std::chrono::milliseconds grace) {
    Signal(SIGTERM);
    if (auto status = Wait(grace)) {
        return *status;
    }
    Signal(SIGKILL);
    return Wait(10s).value_or(-1);
}

// Needs an output folder in the options; without one the path is just "stdout.txt" in the test's
// current folder.
std::string ChildProcess::StandardOutput() const { return ReadFile(options_.outputFolder / "stdout.txt"); }
std::string ChildProcess::StandardError() const { return ReadFile(options_.outputFolder / "stderr.txt"); }
std::string ChildProcess::Output() const { return options_.outputFile.empty() ? "" : ReadFile(options_.outputFile); }

// Reaps the process itself, so it is not for the pid of a ChildProcess, whose object would miss
// the status.
std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds limit) {
    std::optional<int> status;
    PollExit(pid, status, limit);
    return status;
}

int RunCommand(const std::vector<std::string>& words, std::string* output) {
    int pipeFds[2];
    // The child's copies made by dup2 do not inherit O_CLOEXEC, so the program keeps only its
    // standard streams and not the two pipe ends.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return -1;
    }
    std::vector<std::string> copy = words;
    std::vector<char*> argv;
    for (auto& word : copy) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::string text;
    char chunk[4096];
    ssize_t n;
    // Reading comes before waitpid because a child that fills the pipe would block and never exit.
    // The end of the data comes once all write ends are closed, including those of processes the
    // command left running.
    while ((n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    if (output) {
        *output = text;
    }
    return DecodeStatus(raw).value_or(-1);
}

}  // namespace Korvane::Test
