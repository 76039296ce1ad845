#include "app/Utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "AppFixture.h"
#include "FakeKextServices.h"
#include "app/FrameworkCtl.h"
#include "support/ChildProcess.h"
#include "support/TemporaryFolder.h"

namespace UninstallerTest {
namespace {

namespace Utils = Halvstone::Utils;

class UtilsTest : public AppFixture {
 protected:
  std::string Preserved(const std::string& path) { return root_.Path() + "/tmp/korvane_preserved" + path; }
  void MakeFile(const std::string& path, const std::string& bytes) {
    ASSERT_EQ(0, Halvstone::RunCommand("mkdir -p " + Halvstone::Quote(root_.Path() + path.substr(0, path.rfind('/')))));
    root_.Write(path.substr(1), bytes);
  }
  void MakeKext(const std::string& name, const std::string& identifier) {
    MakeFile("/Library/Extensions/" + name + "/Contents/Info.plist",
             "<plist><dict><key>CFBundleIdentifier</key>\n<string>" + identifier + "</string></dict></plist>");
  }
  // What command prints, run in the root.
  std::string Listing(const std::string& command) {
    TemporaryFolder out;
    EXPECT_EQ(0, Halvstone::RunCommand("cd " + Halvstone::Quote(root_.Path()) + " && " + command + " > " +
                                       Halvstone::Quote(out.File("listing"))));
    return ReadFile(out.File("listing"));
  }
};

TEST_F(UtilsTest, PreserveFileCopiesBelowTheFullPathIntoAPrivateFolder) {
  const std::string file = "/Library/Application Support/Korvane/Agent/etc/qsm-agent";
  MakeFile(file, "first");
  EXPECT_TRUE(Utils::PreserveFile(file));
  EXPECT_EQ("first", ReadFile(Preserved(file)));
  struct stat info {};
  ASSERT_EQ(0, lstat((root_.Path() + "/tmp/korvane_preserved").c_str(), &info));
  EXPECT_EQ(0700u, info.st_mode & 0777);
  EXPECT_EQ(1u, Logged(2, "Preserving '" + file + "' in to '" + Preserved(file) + "'").size());

  MakeFile(file, "second");  // a second preservation replaces the first copy
  EXPECT_TRUE(Utils::PreserveFile(file));
  EXPECT_EQ("second", ReadFile(Preserved(file)));
}

TEST_F(UtilsTest, PreserveFileOfAMissingFileKeepsAnOlderCopy) {
  const std::string file = "/Library/Application Support/Korvane/Agent/var/brimel/reg.yml";
  EXPECT_FALSE(Utils::PreserveFile(file));  // nothing yet: the folder is made, the copy fails
  EXPECT_EQ(1u, Logged(2, "Preserving '" + file).size());
  MakeFile(file, "registration");
  ASSERT_TRUE(Utils::PreserveFile(file));
  Utils::DeleteFile(file);
  EXPECT_FALSE(Utils::PreserveFile(file));  // a rerun after an interrupted uninstall
  EXPECT_EQ("registration", ReadFile(Preserved(file)));
}

TEST_F(UtilsTest, APreservationFolderThatIsALinkOrForeignIsRefused) {
  const std::string file = "/Library/x.yaml";
  MakeFile(file, "x");
  mkdir(root_.File("tmp").c_str(), 0755);
  mkdir(root_.File("elsewhere").c_str(), 0700);
  ASSERT_EQ(0, symlink(root_.File("elsewhere").c_str(), root_.File("tmp/korvane_preserved").c_str()));
  EXPECT_FALSE(Utils::PreserveFile(file));
  EXPECT_EQ(1u, Logged(4, "Unable to create preservation directory: '" + Preserved(file) + "'").size());
  EXPECT_FALSE(Exists(root_.Path() + "/elsewhere/Library"));

  unlink(root_.File("tmp/korvane_preserved").c_str());
  ASSERT_EQ(0, mkdir(root_.File("tmp/korvane_preserved").c_str(), 0777));
  chmod(root_.File("tmp/korvane_preserved").c_str(), 0777);  // others may write
  EXPECT_FALSE(Utils::PreserveFile(file));
  if (geteuid() == 0) {
    chmod(root_.File("tmp/korvane_preserved").c_str(), 0700);
    ASSERT_EQ(0, chown(root_.File("tmp/korvane_preserved").c_str(), 4321, 4321));  // someone else's
    EXPECT_FALSE(Utils::PreserveFile(file));
  }
  EXPECT_EQ(geteuid() == 0 ? 3u : 2u, Logged(4, "Unable to create preservation directory: '").size());
  EXPECT_FALSE(Exists(root_.Path() + "/tmp/korvane_preserved/Library"));
}

// With the preservation folder refused, what exists stays where it is: each
// deletion that would take it removes everything else, keeps it and the
// folders above it (nothing through a link), and says so. A missing file
// keeps nothing, and a later preservation that succeeds lets the file go.
TEST_F(UtilsTest, AnEntryThatCouldNotBePreservedStaysInPlace) {
  const std::string A = "/Library/Application Support/Korvane/Agent";
  const std::string Z = "/Library/Application Support/Korvane/ZELM";
  for (const std::string& file : std::vector<std::string>{
           A + "/etc/qsm-agent/agent.yaml", A + "/etc/qsm-agent/sub/x", A + "/etc/other.conf",
           A + "/var/brimel/reg.yml", A + "/var/brimel/state.db", A + "/var/run/pid", A + "/lib/libagent.so",
           A + "/brimel", Z + "/cache.db", "/outside/userdata/avc/avc_user_config.yaml", "/outside/userdata/avc/x.db"})
    MakeFile(file, file);
  ASSERT_EQ(0, symlink(root_.File("outside/userdata").c_str(), (root_.Path() + Z + "/userdata").c_str()));
  mkdir(root_.File("elsewhere").c_str(), 0700);
  ASSERT_EQ(0, symlink(root_.File("elsewhere").c_str(), root_.File("tmp/korvane_preserved").c_str()));

  EXPECT_FALSE(Utils::PreserveFile(A + "/etc/qsm-agent"));
  EXPECT_FALSE(Utils::PreserveFile(A + "/var/brimel/reg.yml"));
  EXPECT_FALSE(Utils::PreserveFile(A + "/var/brimel/absent.yml"));
  EXPECT_FALSE(Utils::PreserveFile(Z + "/userdata/avc/avc_user_config.yaml"));
  EXPECT_TRUE(Utils::HoldsKeptEntry(A));
  EXPECT_TRUE(Utils::HoldsKeptEntry(A + "/etc/"));
  EXPECT_FALSE(Utils::HoldsKeptEntry(A + "/var/run"));
  EXPECT_FALSE(Utils::HoldsKeptEntry(A + "/et"));

  const auto files = [&] { return Listing("find Library outside elsewhere | sort"); };
  const std::string kept = "Unable to preserve '";
  Utils::DeleteFile(A + "/etc");
  Utils::DeleteFile(A + "/var/run");
  EXPECT_FALSE(Exists(root_.Path() + A + "/etc/other.conf"));
  EXPECT_FALSE(Exists(root_.Path() + A + "/var/run"));
  EXPECT_EQ(std::vector<std::string>{kept + A + "/etc/qsm-agent'; it stays in place"}, Logged(4, kept));

  Utils::DeleteFile(A + "/");
  Utils::DeleteFile(Z);
  const std::string K = "Library/Application Support/Korvane";
  EXPECT_EQ("Library\nLibrary/Application Support\n" + K + "\n" + K + "/Agent\n" + K + "/Agent/etc\n" + K +
                "/Agent/etc/qsm-agent\n" + K + "/Agent/etc/qsm-agent/agent.yaml\n" + K + "/Agent/etc/qsm-agent/sub\n" +
                K + "/Agent/etc/qsm-agent/sub/x\n" + K + "/Agent/var\n" + K + "/Agent/var/brimel\n" + K +
                "/Agent/var/brimel/reg.yml\n" + K + "/ZELM\n" + K +
                "/ZELM/userdata\nelsewhere\noutside\n"
                "outside/userdata\noutside/userdata/avc\noutside/userdata/avc/avc_user_config.yaml\n"
                "outside/userdata/avc/x.db\n",
            files());
  EXPECT_EQ((std::vector<std::string>{kept + A + "/etc/qsm-agent'; it stays in place",
                                      kept + A + "/etc/qsm-agent'; it stays in place",
                                      kept + A + "/var/brimel/reg.yml'; it stays in place",
                                      kept + Z + "/userdata/avc/avc_user_config.yaml'; it stays in place"}),
            Logged(4, kept));

  unlink(root_.File("tmp/korvane_preserved").c_str());
  EXPECT_TRUE(Utils::PreserveFile(A + "/var/brimel/reg.yml"));
  Utils::DeleteFile(A);
  EXPECT_FALSE(Exists(root_.Path() + A + "/var"));
  EXPECT_TRUE(Exists(root_.Path() + A + "/etc/qsm-agent/sub/x"));
}

TEST_F(UtilsTest, DeleteFileRemovesALinkNotWhatItPointsTo) {
  MakeFile("/data/keep", "kept");
  ASSERT_EQ(0, symlink(root_.File("data").c_str(), root_.File("link").c_str()));
  Utils::DeleteFile("/link/");
  EXPECT_FALSE(Exists(root_.Path() + "/link"));
  EXPECT_EQ("kept", ReadFile(root_.File("data/keep")));
}

TEST_F(UtilsTest, AQuotedPathRunsNothing) {
  const std::string odd = "/it's $(touch " + root_.File("dollar") + ") `touch " + root_.File("tick") + "`";
  EXPECT_TRUE(Utils::CreatePath(odd));
  EXPECT_TRUE(Exists(root_.Path() + odd));
  Utils::DeleteFile(odd);
  EXPECT_FALSE(Exists(root_.Path() + odd));
  EXPECT_FALSE(Halvstone::ExecuteAndWait("/bin/test", {"-e", root_.Path() + odd}));
  EXPECT_FALSE(Exists(root_.Path() + "/dollar"));
  EXPECT_FALSE(Exists(root_.Path() + "/tick"));
}

TEST_F(UtilsTest, KextNameMissingIsLoggedOnceAndNothingRuns) {
  Utils::UninstallKext("wardenix/Extensions/");
  Utils::UninstallKext("");
  EXPECT_EQ(2u, Logged(4, "Kext name is missing").size());
  EXPECT_EQ(2u, LogCapture::Get().Lines().size());
}

TEST_F(UtilsTest, KextNotInstalledIsNotABundleAndItsPathIsStillRemoved) {
  MakeFile("/Library/Extensions/plosk.kext", "not a folder");
  Utils::UninstallKext(Utils::GetAppPath() + "wardenix/Extensions/plosk.kext");
  EXPECT_EQ(1u, Logged(4, "Cannot unload kext! Path '/Library/Extensions/plosk.kext' is not a bundle").size());
  EXPECT_FALSE(Exists(root_.Path() + "/Library/Extensions/plosk.kext"));
}

// An Info.plist that is not a regular file makes no bundle, and reading it
// does not wait: a FIFO without a writer would hold open() for ever. Each
// case runs in a child with a time limit, so a reader that waits fails here
// instead of holding the suite.
TEST_F(UtilsTest, KextWhoseInfoPlistIsNoRegularFileIsNotABundleAndReadingItDoesNotWait) {
  struct Case {
    const char* what;
    std::function<int(const std::string&)> make;
  };
  const Case cases[] = {
      {"a FIFO", [](const std::string& plist) { return mkfifo(plist.c_str(), 0644); }},
      {"a link to a FIFO",
       [](const std::string& plist) {
         return mkfifo((plist + ".fifo").c_str(), 0644) == 0 ? symlink("Info.plist.fifo", plist.c_str()) : -1;
       }},
      {"a folder", [](const std::string& plist) { return mkdir(plist.c_str(), 0755); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dest = "/Library/Extensions/plosk.kext";
    ASSERT_EQ(0, Halvstone::RunCommand("mkdir -p " + Halvstone::Quote(root_.Path() + dest + "/Contents")));
    ASSERT_EQ(0, c.make(root_.Path() + dest + "/Contents/Info.plist"));
    const ChildResult result = RunInChild(
        [&] {
          Utils::UninstallKext("wardenix/Extensions/plosk.kext");
          if (Logged(4, "Cannot unload kext! Path '" + dest + "' is not a bundle").size() != 1) return 1;
          return Exists(root_.Path() + dest) ? 2 : 0;
        },
        std::chrono::seconds(30));
    EXPECT_FALSE(result.timedOut) << "the bundle reader waited";
    EXPECT_EQ(0, result.exitCode) << result.output;
    Halvstone::RunCommand("rm -rf " + Halvstone::Quote(root_.Path() + dest));
  }
}

TEST_F(UtilsTest, KextIsUnloadedByTheIdentifierOfItsInstalledCopy) {
  MakeKext("quenlo.kext", "com.korvane.quenlo");
  MakeKext("dervant.kext", "com.korvane.dervant");
  {
    FakeKextServices services(root_.Path(), 0, 0);
    Utils::UninstallKext("/elsewhere/quenlo.kext");
    EXPECT_EQ(std::vector<std::string>{"unload com.korvane.quenlo"}, services.Unloads());
  }
  EXPECT_EQ(1u, Logged(2, "Kext at '/Library/Extensions/quenlo.kext' unloaded").size());
  EXPECT_FALSE(Exists(root_.Path() + "/Library/Extensions/quenlo.kext"));

  Utils::UnloadKext("dervant.kext");  // no unloading service
  EXPECT_EQ(1u, Logged(4, "Unload of kext at '/Library/Extensions/dervant.kext' failed with status -536870185").size());
  EXPECT_TRUE(Exists(root_.Path() + "/Library/Extensions/dervant.kext"));
}

TEST_F(UtilsTest, FrameworkCtlOfflineThenRequestsGetFour) {
  ClientConnection* connection = reinterpret_cast<ClientConnection*>(1);
  EXPECT_EQ(-536870185, FrameworkCtlOpenConnection(&connection));
  EXPECT_EQ(nullptr, connection);  // a failed open frees its record
  EXPECT_EQ(4, FrameworkCtlRequestSetKextSelfDefence(&connection, 1));
  ClientConnection record{};
  EXPECT_EQ(-536870185, ClientOpenConnection(&record, nullptr, nullptr, "com_korvane_kelvath", 0));
  EXPECT_EQ(4, ClientSendRequest(&record, 2, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr));
  ClientCloseConnection(&record);
}

TEST_F(UtilsTest, FrameworkCtlSelectorOneSendsOneScalarOne) {
  FakeKextServices services(root_.Path(), 0, 0);
  ClientConnection* connection = nullptr;
  ASSERT_EQ(0, FrameworkCtlOpenConnection(&connection));
  EXPECT_EQ(0, FrameworkCtlRequestSetKextSelfDefence(&connection, 1));
  EXPECT_EQ(0, FrameworkCtlRequestDisableFileSelfDefence(&connection));
  FrameworkCtlCloseConnection(&connection);
  const auto calls = services.Calls();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(1u, calls[0].selector);
  EXPECT_EQ(std::vector<uint64_t>{1}, calls[0].scalars);
  EXPECT_EQ(0u, calls[0].structSize);
  EXPECT_EQ(2u, calls[1].selector);
  EXPECT_TRUE(calls[1].scalars.empty());
}

TEST_F(UtilsTest, WithoutTheServiceTheWorkRunsAndTheSupportJobIsLeftAlone) {
  bool ran = false;
  Utils::RunWithoutSelfDefense([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(1u, Logged(4, "Cannot open frameworkctl connection: -536870185").size());
  EXPECT_TRUE(LaunchctlCalls().empty());
}

TEST_F(UtilsTest, ARefusingServiceIsLoggedAndTheSupportJobIsRestarted) {
  FakeKextServices services(root_.Path(), 7, 0);
  bool ran = false;
  EXPECT_THROW(Utils::RunWithoutSelfDefense([&] {
                 ran = true;
                 throw std::runtime_error("work failed");
               }),
               std::runtime_error);
  EXPECT_TRUE(ran);
  EXPECT_EQ(1u, Logged(4, "Framework didn't allow to remove Self-Defense: 7").size());
  EXPECT_EQ(1u, Logged(4, "Cannot disable Self-Defense: 7").size());
  EXPECT_EQ(0, CountCalls("stop com.korvane.framework_support") - 1);  // only the restart's own stop
  EXPECT_EQ(1, CountCalls("start com.korvane.framework_support"));
  EXPECT_TRUE(Utils::SelfDefenseMutex.TryLock());  // released after the exception
  Utils::SelfDefenseMutex.Unlock();
}

TEST_F(UtilsTest, AnAcceptingServiceStopsTheSupportJobFirst) {
  FakeKextServices services(root_.Path(), 0, 0);
  Utils::RunWithoutSelfDefense([] {});
  EXPECT_EQ(2, CountCalls("stop com.korvane.framework_support"));  // the lifting's stop, the restart's stop
  EXPECT_EQ(1, CountCalls("start com.korvane.framework_support"));
  EXPECT_TRUE(Logged(4, "").empty());
}

}  // namespace
}  // namespace UninstallerTest
