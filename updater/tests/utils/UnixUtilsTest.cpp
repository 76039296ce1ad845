/*
 * Compares what the system queries report with independent sources: a scripted probe, uname, the
 * password database and gethostname. The probe tests write a small shell script, hand its path or
 * bare name to OSInfo and check the parsed fields. LogCapture objects are created before the code
 * under test, so that its records can be counted. Tests that change the user id or the network
 * namespace do so in a forked child and return the verdict as its exit code, which leaves the test
 * process as it was.
 */
#include "utils/UnixUtils.h"

#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "logger/logger.h"
#include "support/ForkedChild.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

using Korvane::Test::ForkedChild;
using Korvane::Test::TempFolder;
using Korvane::Updater::Testing::LogCapture;

namespace {

using namespace Korvane::Bax;

// Writes an executable shell script standing in for `sw_vers`.
std::string FakeProbe(const TempFolder& folder, const std::string& output) {
    // `output` is an argument of printf, not its format, so percent signs and backslashes are
    // printed as they are. It must not contain a single quote, which would end the shell's
    // quoting.
    const auto path = folder.Write("sw_vers", "#!/bin/sh\nprintf '%s' '" + output + "'\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

// Gives up to 1023 bytes of the first line without its newline, or an empty text when the command
// cannot be started or prints nothing.
std::string FirstLineOf(const std::string& command) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    char line[1024] = {};
    if (pipe) {
        if (!std::fgets(line, sizeof line, pipe)) {
            line[0] = '\0';
        }
        ::pclose(pipe);
    }
    std::string text(line);
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

std::string Machine() {
    struct utsname names {};
    ::uname(&names);
    return names.machine;
}

TEST(OSInfo, ReadsTheThreeKeysOfTheProbe) {
    TempFolder folder;
    const auto probe = FakeProbe(folder,
                                 "ProductName:\tMac OS X\n"
                                 "ProductVersion:\t10.14.6\n"
                                 "BuildVersion:\t18G103\n"
                                 "Other: ignored\n");
    LogCapture capture;
    const OSInfo info(probe);
    // The three values are put together as "name version (build)"; the tab after each colon is not
    // part of a value.
    EXPECT_EQ(info.GetVersion(), "Mac OS X 10.14.6 (18G103)");
    EXPECT_EQ(info.GetArchitecture(), Machine());
    EXPECT_TRUE(capture.Lines().empty());
}

TEST(OSInfo, MissingKeysStayEmptyAndValuesStopAtTheNextColon) {
    TempFolder folder;
    const auto probe = FakeProbe(folder,
                                 "ProductName:  macOS  \n"
                                 "ProductVersion: 10:15\n"
                                 "no key here\n");
    const OSInfo info(probe);
    EXPECT_EQ(info.GetProductName(), "macOS");
    // In "10:15" the second colon ends the value, so "10" is left.
    EXPECT_EQ(info.GetProductVersion(), "10");
    EXPECT_EQ(info.GetBuildVersion(), "");
    // The parentheses stay even when the build is empty.
    EXPECT_EQ(info.GetVersion(), "macOS 10 ()");
}

TEST(OSInfo, ProbeFoundThroughTheSearchPath) {
    TempFolder folder;
    FakeProbe(folder, "ProductName: Fake\nProductVersion: 1\nBuildVersion: B\n");
    const char* saved = std::getenv("PATH");
    // Copied because the later setenv may invalidate the pointer that getenv returned.
    const std::string savedPath = saved ? saved : "";
    ::setenv("PATH", (folder.Path() + ":" + savedPath).c_str(), 1);
    // The folder stands first in PATH, so the script wins over a real sw_vers. PATH is restored
    // before the getters are called, so the probe has to run during construction.
    const OSInfo info("sw_vers");
    ::setenv("PATH", savedPath.c_str(), 1);
    EXPECT_EQ(info.GetVersion(), "Fake 1 (B)");
}

TEST(OSInfo, MissingProbeFallsBackToUnameAndLogsOneFatalRecord) {
    LogCapture capture;
    const OSInfo info("no-such-sw_vers-probe");
    Korvane::Updater::LogProbeFailures(info);
    EXPECT_EQ(info.GetProductName(), FirstLineOf("uname -s"));
    EXPECT_EQ(info.GetProductVersion(), FirstLineOf("uname -r"));
    EXPECT_EQ(info.GetBuildVersion(), FirstLineOf("uname -v"));
    EXPECT_EQ(info.GetArchitecture(), Machine());

    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 can match only at the start, which makes this a prefix test. The text
    // between "[" and "]" is left open.
    EXPECT_TRUE(lines[0].rfind("fatal UnixUtils Init()[", 0) == 0) << lines[0];
    EXPECT_NE(lines[0].find("] A command 'no-such-sw_vers-probe' failed"), std::string::npos) << lines[0];
}

TEST(OSInfo, InstanceIsBuiltOnce) {
    // Equal addresses show that both calls return the same object.
    EXPECT_EQ(&OSInfo::Instance(), &OSInfo::Instance());
    EXPECT_FALSE(OSInfo::Instance().GetArchitecture().empty());
}

TEST(GetProcUserName, NamesTheRealUser) {
    const struct passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(GetProcUserName(), entry->pw_name);
}

TEST(GetProcUserName, UserWithoutPasswordEntryIsUnknown) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing the user id needs root";
    }
    // Being constexpr, it can be used in the lambda below without a capture.
    constexpr uid_t kUnusedUid = 54321;
    if (::getpwuid(kUnusedUid) != nullptr) {
        GTEST_SKIP() << "user id " << kUnusedUid << " exists here";
    }
    // After root calls setuid the process cannot get its old id back, hence the child. Exit code 2
    // means the id could not be changed, 1 a wrong name, 0 success.
    EXPECT_EQ(ForkedChild([] {
                  if (::setuid(kUnusedUid) != 0) {
                      return 2;
                  }
                  return GetProcUserName() == "Unknown" ? 0 : 1;
              }).Wait(),
              0);
}

TEST(GetComputerDnsName, IsTheHostName) {
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name), 0);
    EXPECT_EQ(GetComputerDnsName(), name);
}

TEST(SystemSleep, ReportsNotImplementedAndLogsNothing) {
    LogCapture capture;
    EXPECT_FALSE(AllowSystemSleep());
    EXPECT_FALSE(DenySystemSleep());
    EXPECT_TRUE(capture.Lines().empty());
}

TEST(IsInternetAvailable, FalseWithOnlyLoopback) {
    // A new network namespace holds nothing but a loopback interface.
    const int result = ForkedChild([] {
                           if (::unshare(CLONE_NEWNET) != 0) {
                               // 77 is kept apart from the verdicts 0 and 1, so that a refused
                               // unshare skips the test instead of failing it.
                               return 77;
                           }
                           return IsInternetAvailable() ? 1 : 0;
                       }).Wait();
    if (result == 77) {
        GTEST_SKIP() << "network namespaces are not permitted here";
    }
    EXPECT_EQ(result, 0);
}

TEST(GetExecutablePath, IsThisTestProgram) {
    const auto path = GetExecutablePath();
    EXPECT_EQ(path.front(), '/');
    EXPECT_EQ(boost::filesystem::path(path).filename().string(), "utils_tests");
}

}  // namespace
