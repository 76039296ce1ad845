#include "app/Utils.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "AppFixture.h"
#include "FakeKextServices.h"
#include "app/FrameworkCtl.h"
#include "app/RunLock.h"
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
  // What the link at path names; empty when it is no link.
  static std::string LinkTarget(const std::string& path) {
    char target[4096] = {};
    return readlink(path.c_str(), target, sizeof target - 1) > 0 ? target : "";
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

// Two preservations of one file at once, without the run lock, the first
// held (by a cp of the fixture's that waits) once its copy is made until the
// second has preserved the file and deleted it: neither removes the other's
// copy, both succeed, and a whole copy is in place, with nothing beside it.
TEST_F(UtilsTest, TwoPreservationsAtOnceLoseNothing) {
  const std::string file = "/Library/Application Support/Korvane/Agent/var/brimel/reg.yml";
  MakeFile(file, "older");
  ASSERT_TRUE(Utils::PreserveFile(file));  // an earlier run's copy
  MakeFile(file, "registration");
  const std::string cp = root_.Write("bin/cp",
                                     "#!/bin/bash\n/bin/cp \"$@\"\nstatus=$?\n"
                                     "if mkdir " +
                                         Halvstone::Quote(root_.File("held")) +
                                         " 2>/dev/null; then\n"
                                         "  for _ in $(seq 3000); do [ -e " +
                                         Halvstone::Quote(root_.File("release")) +
                                         " ] && break; sleep 0.01; done\n"
                                         "fi\nexit $status\n");
  chmod(cp.c_str(), 0700);
  children_.push_back(std::make_unique<Child>([&] { return Utils::PreserveFile(file) ? 0 : 1; }));
  ASSERT_TRUE(WaitFor([&] { return Exists(root_.File("held")); }));
  const ChildResult second = RunInChild([&] {
    if (!Utils::PreserveFile(file)) return 1;
    Utils::DeleteFile(file);
    return 0;
  });
  root_.Write("release", "");
  EXPECT_EQ(0, second.exitCode) << second.output;
  EXPECT_EQ(0, children_.back()->Wait());
  EXPECT_FALSE(Exists(root_.Path() + file));
  EXPECT_EQ("registration", ReadFile(Preserved(file)));
  EXPECT_EQ("reg.yml\n",
            Listing("ls -A " + Halvstone::Quote(Preserved("/Library/Application Support/Korvane/Agent/var/brimel"))));
}

// What a run killed in the middle of a preservation left beside the copy
// goes with the next preservation of that file, but only while the run lock
// is held: without it, it may be the work of another run.
TEST_F(UtilsTest, ALeftOverOfAKilledPreservationGoesUnderTheRunLock) {
  const std::string file = "/Library/Application Support/Korvane/ZELM/userdata/avc/avc_user_config.yaml";
  MakeFile(file, "config");
  const std::string folder = Preserved("/Library/Application Support/Korvane/ZELM/userdata/avc");
  MakeFile(folder.substr(root_.Path().size()) + "/avc_user_config.yaml.preserving.Ab12Cd/copy", "half");
  MakeFile(folder.substr(root_.Path().size()) + "/avc_user_config.yaml.preserving", "half");  // an older version's
  EXPECT_TRUE(Utils::PreserveFile(file));
  EXPECT_EQ("avc_user_config.yaml\navc_user_config.yaml.preserving\navc_user_config.yaml.preserving.Ab12Cd\n",
            Listing("ls -A " + Halvstone::Quote(folder)));
  ASSERT_EQ(0, mkdir(root_.File("var").c_str(), 0755));
  ASSERT_EQ(0, mkdir(root_.File("var/run").c_str(), 0755));
  Halvstone::RunLock lock;
  ASSERT_EQ(Halvstone::RunLock::State::Held, lock.GetState()) << lock.Reason();
  EXPECT_TRUE(Utils::PreserveFile(file));
  EXPECT_EQ("avc_user_config.yaml\n", Listing("ls -A " + Halvstone::Quote(folder)));
  EXPECT_EQ("config", ReadFile(Preserved(file)));
}

// A settings file that is a link is preserved as what it names, whatever
// the link's target becomes afterwards; a folder given as a link is copied
// as the folder, the links inside it staying links. A link that names
// nothing is not preserved: it stays in place, and the deletions say so.
TEST_F(UtilsTest, ALinkIsPreservedAsWhatItNames) {
  const std::string A = "/Library/Application Support/Korvane/Agent";
  MakeFile(A + "/lib/q", "agent settings");
  MakeFile(A + "/lib/reg", "registration");
  MakeFile(A + "/lib/conf/agent.yaml", "in a folder");
  ASSERT_EQ(0, symlink("agent.yaml", (root_.Path() + A + "/lib/conf/inner").c_str()));
  MakeFile(A + "/var/brimel/state.db", "state");
  MakeFile(A + "/etc/agent.conf", "conf");
  const struct {
    const char* path;
    std::string target;
  } links[] = {
      {"/etc/qsm-agent", "../lib/q"},
      {"/var/brimel/reg.yml", root_.Path() + A + "/lib/reg"},
      {"/etc/conf", "../lib/conf"},
  };
  for (const auto& link : links) {
    SCOPED_TRACE(link.path);
    ASSERT_EQ(0, symlink(link.target.c_str(), (root_.Path() + A + link.path).c_str()));
    EXPECT_TRUE(Utils::PreserveFile(A + link.path));
    struct stat info {};
    ASSERT_EQ(0, lstat(Preserved(A + link.path).c_str(), &info));
    EXPECT_FALSE(S_ISLNK(info.st_mode));
  }
  Utils::DeleteFile(A + "/lib");
  EXPECT_EQ("agent settings", ReadFile(Preserved(A + "/etc/qsm-agent")));
  EXPECT_EQ("registration", ReadFile(Preserved(A + "/var/brimel/reg.yml")));
  EXPECT_EQ("in a folder", ReadFile(Preserved(A + "/etc/conf/agent.yaml")));
  EXPECT_EQ("agent.yaml", LinkTarget(Preserved(A + "/etc/conf/inner")));

  // The same link now names nothing: the older copy stays, and so does the link.
  EXPECT_FALSE(Utils::PreserveFile(A + "/var/brimel/reg.yml"));
  EXPECT_EQ("registration", ReadFile(Preserved(A + "/var/brimel/reg.yml")));
  Utils::DeleteFile(A + "/var/brimel");
  EXPECT_EQ(root_.Path() + A + "/lib/reg", LinkTarget(root_.Path() + A + "/var/brimel/reg.yml"));
  EXPECT_FALSE(Exists(root_.Path() + A + "/var/brimel/state.db"));
  EXPECT_EQ(std::vector<std::string>{"Unable to preserve '" + A + "/var/brimel/reg.yml'; it stays in place"},
            Logged(4, "Unable to preserve '"));
}

// A preserved copy is the same file: mode, times and (run as root) owner,
// for a file and for a folder and what it holds.
TEST_F(UtilsTest, APreservedCopyKeepsModeOwnerAndTimes) {
  const std::string A = "/Library/Application Support/Korvane/Agent";
  MakeFile(A + "/var/brimel/reg.yml", "registration");
  MakeFile(A + "/etc/qsm-agent/agent.yaml", "settings");
  const struct {
    const char* path;
    mode_t mode;
  } entries[] = {{"/var/brimel/reg.yml", 0600}, {"/etc/qsm-agent/agent.yaml", 0640}, {"/etc/qsm-agent", 0750}};
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};  // 2001-09-09
  const uid_t owner = geteuid() == 0 ? 4321 : geteuid();
  const gid_t group = geteuid() == 0 ? 4321 : getegid();
  for (const auto& entry : entries) {
    const std::string path = root_.Path() + A + entry.path;
    ASSERT_EQ(0, chmod(path.c_str(), entry.mode));
    ASSERT_EQ(0, lchown(path.c_str(), owner, group));
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW));
  }
  ASSERT_TRUE(Utils::PreserveFile(A + "/var/brimel/reg.yml"));
  ASSERT_TRUE(Utils::PreserveFile(A + "/etc/qsm-agent"));
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.path);
    struct stat info {};
    ASSERT_EQ(0, lstat(Preserved(A + entry.path).c_str(), &info));
    EXPECT_EQ(entry.mode, info.st_mode & 07777);
    EXPECT_EQ(owner, info.st_uid);
    EXPECT_EQ(group, info.st_gid);
    EXPECT_EQ(1000000000, info.st_mtim.tv_sec);
  }
}

// A folder of the machine bind-mounted inside a folder that goes (the same
// file system: rm's "--one-file-system" alone does not see it), and a file
// system of its own mounted at a folder below another one, and given itself:
// what they hold stays, the folders above them stay, everything else goes,
// and each mount point is named in one log line.
TEST_F(UtilsTest, DeletionsStayOnTheFileSystemOfThePathGiven) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const std::string A = "/Library/Application Support/Korvane/Agent";
  const std::string C = "/Library/Application Support/Korvane/CaCertificates";
  MakeFile(A + "/etc/agent.conf", "conf");
  MakeFile(A + "/var/cache/.keep", "");
  MakeFile(A + "/var/brimel/state.db", "state");
  MakeFile(C + "/ca.pem", "pem");
  MakeFile(C + "/mnt/.keep", "");
  MakeFile("/machine/data/file", "the machine's");
  const ChildResult result = RunInChild([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (mount("none", (root_.Path() + A + "/var/cache").c_str(), "tmpfs", 0, "mode=0755") != 0) return 78;
    if (mount(root_.File("machine").c_str(), (root_.Path() + C + "/mnt").c_str(), nullptr, MS_BIND, nullptr) != 0)
      return 79;
    MakeFile(A + "/var/cache/admin/notes.txt", "the administrator's");
    Utils::DeleteFile(A + "/var/cache/");
    Utils::DeleteFile(A);
    Utils::DeleteFile(C);
    const bool holds = Utils::HoldsKeptEntry(C);
    std::printf("%s", Listing("find Library machine | sort").c_str());
    for (const std::string& line : Logged(4, "")) std::printf("%s\n", line.c_str());
    std::printf("%s\n", ReadFile(root_.Path() + A + "/var/cache/admin/notes.txt").c_str());
    return holds ? 0 : 1;
  });
  if (result.exitCode == 77) GTEST_SKIP() << "mount namespaces are not permitted here";
  ASSERT_EQ(0, result.exitCode) << result.output;
  const std::string K = "Library/Application Support/Korvane";
  EXPECT_EQ("Library\nLibrary/Application Support\n" + K + "\n" + K + "/Agent\n" + K + "/Agent/var\n" + K +
                "/Agent/var/cache\n" + K + "/Agent/var/cache/admin\n" + K + "/Agent/var/cache/admin/notes.txt\n" + K +
                "/CaCertificates\n" + K + "/CaCertificates/mnt\n" + K + "/CaCertificates/mnt/data\n" + K +
                "/CaCertificates/mnt/data/file\nmachine\nmachine/data\nmachine/data/file\n"
                "'" +
                A + "/var/cache' is a mount point; it stays in place with what it holds\n'" + C +
                "/mnt' is a mount point; it stays in place with what it holds\n"
                "the administrator's\n",
            result.output);
  EXPECT_EQ("the machine's", ReadFile(root_.File("machine/data/file")));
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
