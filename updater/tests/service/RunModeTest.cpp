#include "service/ProcessProbes.h"

#include <gtest/gtest.h>

#include "AgentCoreStandin.h"
#include "sql/SQLConnection.h"
#include "support/LoopbackListener.h"
#include "support/WaitFor.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Korvane::Updater::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned short kGuardPort = 13165;

// A port on 127.0.0.1 that was free a moment ago.
unsigned short FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    return bound ? ntohs(address.sin_port) : 0;
}

// A run folder for the updater (its current folder and agent home) and a
// separate folder for its captured output. A service run needs the agent
// core: `withAgentCore` starts a stand-in below the agent home and writes
// settings that keep the updater's listeners on free loopback ports.
struct RunFolders {
    TempFolder run;
    TempFolder output;
    std::optional<AgentCoreStandin::Server> agentCore;

    explicit RunFolders(bool withAgentCore = true) {
        if (!withAgentCore) {
            return;
        }
        agentCore.emplace(AgentCoreStandin::Options{Home().string()});
        agentCore->Start();
        // Stand-alone mode reads its settings from the current folder.
        std::ofstream yaml(fs::path(run.Path()) / "qsm-downloader.yaml");
        yaml << "UpdaterListen: \"127.0.0.1:" << FreeLoopbackPort() << "\"\n"
             << "DhtListen: \"127.0.0.1:" << FreeLoopbackPort() << "\"\n";
    }

    fs::path Home() const { return fs::path(run.Path()) / "home"; }

    ChildOptions Options(std::vector<std::string> arguments) const {
        std::map<std::string, std::string> environment{{"BRIMEL_HOME", Home().string()}};
        if (agentCore) {
            environment["AGENT_LOCATION"] = "127.0.0.1:" + std::to_string(agentCore->HttpPort());
        }
        return {std::move(arguments), run.Path(), environment, output.Path()};
    }
};

#define SKIP_UNLESS_GUARD_PORT_FREE()                                                           \
    if (!Korvane::Test::LoopbackIsUp()) {                                                       \
        GTEST_SKIP() << "the loopback interface is down: nothing connects to 127.0.0.1";        \
    }                                                                                           \
    if (!LoopbackPortIsFree(kGuardPort)) {                                                      \
        GTEST_SKIP() << "127.0.0.1:" << kGuardPort << " is held by a program outside the test"; \
    }

TEST(SingleInstanceTest, ASecondInstanceStopsBeforeTouchingAnyFile) {
    RunFolders folders(/*withAgentCore=*/false);
    // Stands for the instance already running: the lock of its working
    // folder (stand-alone: the current folder).
    const fs::path lockFile = fs::path(folders.run.Path()) / "qsm-downloader.lock";
    const int lock = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    ChildProcess updater(UPDATER_BINARY, folders.Options({"-e", "--standalone"}));
    ASSERT_EQ(updater.Wait(30s), 1);
    ::close(lock);
    EXPECT_EQ(updater.StandardError(), "application process is already running\n");
    // The default log traces the folder set-up to the console; no settings
    // file is read.
    EXPECT_EQ(updater.StandardOutput().find("LoadConfigsImpl"), std::string::npos) << updater.StandardOutput();
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(folders.run.Path())) left.push_back(entry.path());
    EXPECT_EQ(left, std::vector<fs::path>{lockFile}) << "settings or log files were touched";
}

// In stand-alone mode the folder the updater is started in is its working
// and cache folder, beside a user's files: a start removes what is in the
// updater's own folder of partial downloads and never a user's file for
// its name ("*.part", "*.dst", "*.resume").
TEST(StandaloneStartTest, AUsersFilesBesideTheUpdaterSurviveAStart) {
    SKIP_UNLESS_GUARD_PORT_FREE();
    RunFolders folders;
    const fs::path run = folders.run.Path();
    const std::vector<std::string> users{"film.mkv.part", "report.pdf.part", "pattern.dst", "notes.resume"};
    for (const std::string& name : users) std::ofstream(run / name) << "a user's file";
    fs::create_directory(run / "partial");
    fs::permissions(run / "partial", fs::perms::owner_all);
    std::ofstream(run / "partial" / "killed.bin") << "half a package";

    ChildProcess updater(UPDATER_BINARY, folders.Options({"-e", "--standalone"}));
    ASSERT_TRUE(WaitUntilSignalsCaught(updater.pid(), 30s)) << updater.StandardError();
    ASSERT_EQ(::kill(updater.pid(), SIGTERM), 0);
    ASSERT_EQ(updater.Wait(30s), 0) << updater.StandardError();

    for (const std::string& name : users) EXPECT_TRUE(fs::exists(run / name)) << name;
    EXPECT_FALSE(fs::exists(run / "partial" / "killed.bin"));
}

class ConsoleStopTest : public ::testing::TestWithParam<int> {};

TEST_P(ConsoleStopTest, StopsCleanlyOnTheSignal) {
    SKIP_UNLESS_GUARD_PORT_FREE();
    RunFolders folders;
    ChildProcess updater(UPDATER_BINARY, folders.Options({"-e", "--standalone"}));
    ASSERT_TRUE(WaitUntilSignalsCaught(updater.pid(), 30s)) << updater.StandardError();

    // While it runs, the guard port is taken.
    EXPECT_FALSE(LoopbackPortIsFree(kGuardPort));
    ASSERT_EQ(::kill(updater.pid(), GetParam()), 0);
    // The body looks for the stop every 3 seconds; the bound leaves room for a slow machine.
    ASSERT_EQ(updater.Wait(15s), 0) << updater.StandardError();

    const std::string err = updater.StandardError();
    EXPECT_TRUE(FolderOrTextContains(folders.run.Path(), err, "Received STOP signal from user."));
    EXPECT_TRUE(FolderOrTextContains(folders.run.Path(), err, "STOP signal was received!"));
    EXPECT_TRUE(LoopbackPortIsFree(kGuardPort));
}

INSTANTIATE_TEST_SUITE_P(Updater, ConsoleStopTest, ::testing::Values(SIGINT, SIGTERM, SIGABRT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// Another program holding index.db when the updater starts (a backup, an
// sqlite3 shell in a transaction) is waited for: one line in the log, and
// the start goes on once it lets go.
TEST(StartTest, ADatabaseHeldByAnotherConnectionIsWaitedFor) {
    SKIP_UNLESS_GUARD_PORT_FREE();
    RunFolders folders;
    const fs::path database = fs::path(folders.run.Path()) / "index.db";
    Korvane::Bax::SQLConnection holder;
    holder.Connect(database.string());
    holder.ExecuteStatement("create table held(x)");
    holder.ExecuteStatement("BEGIN EXCLUSIVE");

    ChildProcess updater(UPDATER_BINARY, folders.Options({"-e", "--standalone"}));
    const fs::path logs = folders.Home() / "var" / "log";
    const std::string waiting = "index.db is in use by another program; waiting up to 60 s for it";
    const bool noted = Korvane::Test::WaitFor(
        [&] {
            // Only the log folder is read: closing any descriptor of
            // index.db in this process would drop the holder's lock.
            return !updater.Running() || FolderOrTextContains(logs, updater.StandardError(), waiting);
        },
        30s, 20ms);
    ASSERT_TRUE(noted) << "no wait noted: " << updater.StandardError();
    ASSERT_TRUE(updater.Running()) << "the start did not wait: " << updater.Output();

    holder.ExecuteStatement("COMMIT");
    // The start goes on: the updater makes its tables.
    const auto tables = [&] {
        try {
            auto count = holder.CreateStatement("select count(*) from sqlite_master where name='packages'");
            return count->Step() && count->GetInt(0) == 1;
        } catch (const Korvane::Bax::SQLException&) {
            return false;  // the updater is writing
        }
    };
    ASSERT_TRUE(Korvane::Test::WaitFor([&] { return !updater.Running() || tables(); }, 30s, 20ms));
    ASSERT_TRUE(updater.Running()) << updater.Output();
    ASSERT_TRUE(WaitUntilSignalsCaught(updater.pid(), 30s)) << updater.StandardError();
    EXPECT_EQ(updater.Stop(), 0) << updater.StandardError();
}

// The children of this process that still run `program` (not zombies).
std::vector<pid_t> RunningChildren(const fs::path& program) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const pid_t pid = std::stoi(name);
        const auto stat = ReadProcStat(pid);
        std::error_code error;
        if (stat && stat->parent == ::getpid() && stat->state != 'Z' &&
            fs::read_symlink(entry.path() / "exe", error) == program) {
            found.push_back(pid);
        }
    }
    return found;
}

// Reaps the session leader the daemon left behind (it is re-parented here).
void ReapExitedChildren() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// The one detached updater child of this process (a subreaper) once its
// signal thread is up, or -1 when none appears in time. Until the session
// leader between the two forks has exited, that leader can be the one child
// found; it installs no handlers, so it is never taken for the service.
pid_t WaitForDaemon(const fs::path& program) {
    pid_t daemon = -1;
    Korvane::Test::WaitFor(
        [&] {
            ReapExitedChildren();
            const auto children = RunningChildren(program);
            if (children.size() == 1 && SignalsCaught(children.front())) {
                daemon = children.front();
            }
            return daemon > 0;
        },
        30s, 20ms);
    return daemon;
}

// Stops the daemon the test found, and any other updater this test's starter
// left detached (one found too late, or a second one), whatever happens in the
// test: a daemon left running would hold the guard port for the tests after it.
struct DaemonGuard {
    explicit DaemonGuard(fs::path program) : program(std::move(program)) {}
    ~DaemonGuard() {
        if (pid > 0 && WaitForExit(pid, 0ms) == std::nullopt) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ReapExitedChildren();
        for (const pid_t left : RunningChildren(program)) {
            ::kill(left, SIGKILL);
            ::waitpid(left, nullptr, 0);
        }
    }
    fs::path program;
    pid_t pid = -1;
};

TEST(DaemonTest, StarterExitsAtOnceAndTheServiceRunsDetached) {
    SKIP_UNLESS_GUARD_PORT_FREE();
    // Orphans of this test (the daemon) come back to it, so it can find,
    // watch and reap them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    RunFolders folders;
    const fs::path program = fs::canonical(UPDATER_BINARY);

    DaemonGuard daemon(program);
    ChildProcess starter(program, folders.Options({"--standalone"}));
    ASSERT_EQ(starter.Wait(30s), 0) << starter.StandardError();

    daemon.pid = WaitForDaemon(program);
    ASSERT_GT(daemon.pid, 0) << "no detached updater found";

    const auto stat = ReadProcStat(daemon.pid);
    ASSERT_TRUE(stat);
    EXPECT_NE(stat->session, daemon.pid) << "the daemon must not be a session leader";
    EXPECT_NE(stat->session, ::getsid(0)) << "the daemon must run in a session of its own";
    const std::string procFolder = "/proc/" + std::to_string(daemon.pid);
    EXPECT_EQ(fs::read_symlink(procFolder + "/cwd"), "/");
    EXPECT_EQ(ProcStatusValue(daemon.pid, "Umask"), "0022");
    for (const char* fd : {"/fd/0", "/fd/1", "/fd/2"}) {
        EXPECT_EQ(fs::read_symlink(procFolder + fd), "/dev/null") << fd;
    }

    // The running daemon holds the guard: another start is refused.
    TempFolder secondOutput;
    ChildProcess second(program, {{"-e", "--standalone"}, folders.run.Path(), {}, secondOutput.Path()});
    EXPECT_EQ(second.Wait(30s), 1);
    EXPECT_EQ(second.StandardError(), "application process is already running\n");

    ASSERT_EQ(::kill(daemon.pid, SIGTERM), 0);
    const auto status = WaitForExit(daemon.pid, 15s);
    if (status) {
        daemon.pid = -1;
    }
    EXPECT_EQ(status, 0);
}

// Folders named relative to the starting folder, on the command line and in
// BRIMEL_HOME, are the same folders after the daemon has moved to "/".
TEST(DaemonTest, RelativeFoldersAreTheStartingFoldersOnes) {
    SKIP_UNLESS_GUARD_PORT_FREE();
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    RunFolders folders;
    const fs::path run = folders.run.Path();
    fs::create_directories(run / "cfg");
    fs::copy_file(run / "qsm-downloader.yaml", run / "cfg" / "qsm-downloader.yaml");
    ChildOptions options = folders.Options({"--working-directory", "wd", "--config-directory", "cfg"});
    options.environment["BRIMEL_HOME"] = "home";
    const fs::path program = fs::canonical(UPDATER_BINARY);

    DaemonGuard daemon(program);
    ChildProcess starter(program, options);
    ASSERT_EQ(starter.Wait(30s), 0) << starter.StandardError();
    daemon.pid = WaitForDaemon(program);
    ASSERT_GT(daemon.pid, 0) << "no detached updater found";

    const fs::path database = run / "wd" / "index.db";
    const fs::path logs = run / "home" / "var" / "log" / "qsm-downloader";
    const std::string opened = "Opening database at '\"" + database.string() + "\"'";
    std::optional<int> ended;
    const bool found = Korvane::Test::WaitFor(
        [&] {
            ended = WaitForExit(daemon.pid, 0ms);
            return ended || (fs::exists(database) && FolderOrTextContains(logs, "", opened));
        },
        30s, 20ms);
    if (ended) {
        daemon.pid = -1;
        FAIL() << "the daemon ended with " << *ended;
    }
    ASSERT_TRUE(found) << "the daemon did not open " << database << " nor log it in " << logs;

    ASSERT_EQ(::kill(daemon.pid, SIGTERM), 0);
    const auto status = WaitForExit(daemon.pid, 15s);
    if (status) {
        daemon.pid = -1;
    }
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace Korvane::Updater::test
