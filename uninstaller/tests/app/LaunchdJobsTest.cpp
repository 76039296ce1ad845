/*
 * Checks stopping, starting and looking up launchd jobs, and switching to the target user. The
 * stop and start checks read the command lines that the fake launchctl recorded; it ends no
 * process itself. Process lookups run against real processes, copies of sleep that stay until
 * TearDown, and the guard checks compare effective user ids.
 */
#include "app/LaunchdJobs.h"

#include <pthread.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "AppFixture.h"
#include "home/HomeDir.h"

namespace UninstallerTest {
namespace {

using Halvstone::Utility::PlistParams;
namespace Utility = Halvstone::Utility;

class LaunchdJobsTest : public AppFixture {};

TEST_F(LaunchdJobsTest, StopPlistOfAJobNotRunningTakesOnePass) {
  EXPECT_TRUE(Utility::StopPlist("com.korvane.none", "korvane_absent_binary", PlistParams::Daemon));
  EXPECT_EQ((std::vector<std::string>{"stop com.korvane.none",
                                      "unload -F " + root_.Path() + "/Library/LaunchDaemons/com.korvane.none.plist"}),
            LaunchctlCalls());
}

// Each pass is one stop and one unload; the process outlasts them all, so the result is false
// after 19 of each.
TEST_F(LaunchdJobsTest, StopPlistGivesUpAfterNineteenPassesOnAProcessThatStays) {
  StartProcess("korvane_stays");
  EXPECT_FALSE(Utility::StopPlist("com.korvane.stays", "korvane_stays", PlistParams::Daemon));
  EXPECT_EQ(19, CountCalls("stop com.korvane.stays"));
  EXPECT_EQ(19, CountCalls("unload -F "));
}

// No korvane_job process is started here, so success does not need the program to be seen running;
// the four calls are a single round.
TEST_F(LaunchdJobsTest, StartLaunchPlistStopsAtTheFirstStartThatSucceeds) {
  EXPECT_TRUE(Utility::StartLaunchPlist("com.korvane.job", "korvane_job", PlistParams::SystemAgent));
  EXPECT_EQ((std::vector<std::string>{
                "stop com.korvane.job", "unload -F " + root_.Path() + "/Library/LaunchAgents/com.korvane.job.plist",
                "load -F " + root_.Path() + "/Library/LaunchAgents/com.korvane.job.plist", "start com.korvane.job"}),
            LaunchctlCalls());
}

// The listed label goes on with "-extra" after the one asked for, so true does not prove that this
// very job is loaded.
TEST_F(LaunchdJobsTest, IsPlistLoadedFindsALabelInsideALongerOne) {
  root_.Write("launchd/loaded", "123\t0\tcom.korvane.alert-manager-extra\n");
  EXPECT_TRUE(Utility::IsPlistLoaded("com.korvane.alert-manager"));
  EXPECT_FALSE(Utility::IsPlistLoaded("com.korvane.brimel"));
}

TEST_F(LaunchdJobsTest, IsBinaryExecutedMatchesTheWholeLastNameOfTheExecutable) {
  StartProcess("tessellon_status_server2");
  EXPECT_FALSE(Utility::IsBinaryExecuted("tessellon_status_server"));
  EXPECT_FALSE(Utility::IsBinaryExecuted("status_server2x"));
  StartProcess("tessellon_status_server");
  EXPECT_TRUE(Utility::IsBinaryExecuted("tessellon_status_server"));
  EXPECT_FALSE(Utility::IsBinaryExecuted("tessellon_server"));
}

// Only a program in the product's own folders counts: a look-alike of the
// same name elsewhere (another user's, in /tmp) is not the product's.
TEST_F(LaunchdJobsTest, IsBinaryExecutedCountsOnlyProgramsInTheProductsFolders) {
  const struct {
    const char* folder;
    bool counts;
  } cases[] = {
      {"/Library/Application Support/Korvane/Agent", true},
      {"/Library/Application Support/Korvane/Halvstone/helper", true},
      {"/Library/PrivilegedHelperTools", true},
      {"/Applications/Korvane Halvstone.app/Contents/MacOS", true},
      {"/tmp", false},
      {"/tmp/Library/Application Support/Korvane", false},
      {"/Library/Application Support/KorvaneOther", false},
      {"/Library/Application Support", false},
      {"/Applications/Korvane Halvstone.app.other", false},
      {"/Library", false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // Each case needs a name of its own: earlier processes run on, and with a shared name the one
    // in the first product folder would make /tmp answer true.
    const std::string name = "korvane_look" + std::to_string(index++);
    StartProcess(name, false, c.folder);
    EXPECT_EQ(c.counts, Utility::IsBinaryExecuted(name));
  }
}

// A look-alike that stays does not keep the stop going.
TEST_F(LaunchdJobsTest, StopPlistIsNotHeldUpByALookAlike) {
  StartProcess("korvane_stays", false, "/tmp");
  EXPECT_TRUE(Utility::StopPlist("com.korvane.stays", "korvane_stays", PlistParams::Daemon));
  // One pass, against nineteen for the same name in a product folder.
  EXPECT_EQ(1, CountCalls("stop com.korvane.stays"));
}

TEST_F(LaunchdJobsTest, UserGuardSwitchesOnlyItsOwnThread) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  environment_.Set("USER_ID", "4321");
  std::promise<uid_t> inside;
  std::promise<void> checked;
  uid_t after = 99;
  std::thread worker([&] {
    {
      Utility::UserGuard guard;
      inside.set_value(geteuid());
      // Keeps the guard alive until the main thread has read its own id; without this wait the
      // switch could be over before that check, which would then prove nothing.
      checked.get_future().wait();
    }
    after = geteuid();
  });
  EXPECT_EQ(4321u, inside.get_future().get());
  EXPECT_EQ(0u, geteuid());  // while the other thread is switched
  checked.set_value();
  worker.join();
  EXPECT_EQ(0u, after);
}

TEST_F(LaunchdJobsTest, UserGuardWithoutATargetUserChangesNothing) {
  for (const char* value : {"", "0", "x"}) {
    environment_.Set("USER_ID", value);
    // Made anew for each value and gone at the end of the pass; empty, zero and a non-number all
    // count as no target user.
    Utility::UserGuard guard;
    EXPECT_EQ(getuid(), geteuid()) << value;
  }
}

TEST_F(LaunchdJobsTest, AUserHomeWithShellCharactersRunsNothing) {
  // If a shell expanded this path, the $( ) or the backticks would create "dollar" or "tick"; the
  // apostrophe would end a single-quoted string early.
  const std::string home =
      root_.Path() + "/it's $(touch " + root_.File("dollar") + ") `touch " + root_.File("tick") + "`";
  Home::SetHomeDirForTest(Common::String(home.begin(), home.end()));
  Utility::StopPlistEvent("com.korvane.tabrin", PlistParams::UserAgent);
  // Put back here because the fixture's TearDown does not reset the home.
  Home::SetHomeDirForTest(std::nullopt);
  EXPECT_NE(0, access(root_.File("dollar").c_str(), F_OK));
  EXPECT_NE(0, access(root_.File("tick").c_str(), F_OK));
  EXPECT_EQ(1, CountCalls("unload -F " + home + "/Library/LaunchAgents/com.korvane.tabrin.plist"));
}

}  // namespace
}  // namespace UninstallerTest
