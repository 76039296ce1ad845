#include "app/Uninstaller.h"

#include <unistd.h>

#include "AppFixture.h"
#include "app/CallerToken.h"
#include "app/Units.h"
#include "support/ChildProcess.h"

namespace UninstallerTest {
namespace {

class UninstallerFlowTest : public AppFixture {};

TEST_F(UninstallerFlowTest, KillProcessEndsAProcessThatGoesAtTheFirstSignal) {
  const pid_t pid = StartProcess("korvane_quiet");
  Halvstone::KillProcess("korvane_quiet");
  EXPECT_TRUE(WaitFor([&] { return Ended(pid); }));
  EXPECT_TRUE(Logged(4, "Process '").empty());
}

TEST_F(UninstallerFlowTest, KillProcessIsBoundedAndEndsASurvivorWithKill) {
  const pid_t pid = StartProcess("korvane_drive", true);
  Halvstone::KillProcess("korvane_drive");
  EXPECT_TRUE(WaitFor([&] { return Ended(pid); }));
  EXPECT_EQ(1u, Logged(4, "Process 'korvane_drive' survived 5 passes").size());
}

TEST_F(UninstallerFlowTest, KillProcessOfAnAbsentProcessReturnsAtOnce) {
  Halvstone::KillProcess("korvane_absent_process");
  EXPECT_TRUE(Logged(4, "").empty());
}

TEST_F(UninstallerFlowTest, AlertManagerNotLoadedLeavesItsFiles) {
  root_.Write("keep.plist", "x");
  Halvstone::AlertManager::Uninstall();
  EXPECT_EQ(std::vector<std::string>{"list"}, LaunchctlCalls());
}

TEST_F(UninstallerFlowTest, BrimelNotInstalledStillSucceeds) {
  Halvstone::Brimel::Uninstall();
  EXPECT_EQ(1u, Logged(4, "Unable to save qsm-agent's configurations").size());
  EXPECT_EQ(1u, Logged(4, "Unable to save brimel registration configuration").size());
  EXPECT_EQ(1u, Logged(1, "Brimel uninstallation succeeded").size());
  EXPECT_TRUE(Logged(4, "Brimel uninstallation failed").empty());
  EXPECT_EQ(1, CountCalls("stop com.korvane.brimel"));
}

TEST(CallerTokenTest, TheTokenIsAnUpperCaseGuidTextComparedExactly) {
  Common::GuidTemplate<Common::LittleEndian> id{};
  ASSERT_TRUE(Common::Text2Guid(id, "0123ABCD-4567-89EF-0011-223344556677"));
  const std::string token = Halvstone::ComputeCallerToken(id);
  EXPECT_EQ(36u, token.size());
  std::string lower = token;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower, token);
  EXPECT_TRUE(Halvstone::TokenMatches(token, token));
  EXPECT_FALSE(Halvstone::TokenMatches(lower, token));
  EXPECT_FALSE(Halvstone::TokenMatches(token.substr(0, 35), token));
  EXPECT_FALSE(Halvstone::TokenMatches(token + "0", token));
  EXPECT_FALSE(Halvstone::TokenMatches("", token));
  Common::GuidTemplate<Common::LittleEndian> other = id;
  other.Data4[7] ^= 1;
  EXPECT_NE(token, Halvstone::ComputeCallerToken(other));
}

TEST(UninstallerEntryTest, WithoutOrWithAWrongTokenTheRunEndsWithTwoAndPrintsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "the entry checks for root first";
  for (std::vector<std::string> args : {std::vector<std::string>{"uninstaller"},
                                        std::vector<std::string>{"uninstaller", "00000000-0000-0000-0000-000000000000"}}) {
    const ChildResult result = RunInChild([&] {
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      return Halvstone::RunUninstaller(static_cast<int>(argv.size()), argv.data());
    });
    EXPECT_EQ(2, result.exitCode);
    EXPECT_EQ("", result.output);
  }
}

TEST(UninstallerEntryTest, NotRootEndsWithOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  const ChildResult result = RunInChild([] {
    if (setresuid(4321, 4321, 4321) != 0) return 99;
    char name[] = "uninstaller";
    char* argv[] = {name, nullptr};
    return Halvstone::RunUninstaller(1, argv);
  });
  EXPECT_EQ(1, result.exitCode);
  EXPECT_EQ("", result.output);
}

}  // namespace
}  // namespace UninstallerTest
