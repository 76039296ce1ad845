// The uninstaller end to end: a staged product inside private mount, PID and
// network namespaces over an overlay root (sandbox/run), the uninstaller run
// with the token for the sandbox's machine id, and what is left checked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/CallerToken.h"
#include "app/SystemPaths.h"
#include "core/Guid.h"
#include "support/TemporaryFolder.h"

namespace UninstallerTest {
namespace {

const std::string kMachineId = "0123456789abcdef0123456789abcdef";
const std::string kSandbox = SANDBOX_DIR;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Token() {
  Common::GuidTemplate<Common::LittleEndian> id{};
  const std::string text = kMachineId.substr(0, 8) + "-" + kMachineId.substr(8, 4) + "-" + kMachineId.substr(12, 4) +
                           "-" + kMachineId.substr(16, 4) + "-" + kMachineId.substr(20);
  EXPECT_TRUE(Common::Text2Guid(id, text.c_str()));
  return Halvstone::ComputeCallerToken(id);
}

// What the host shows of the paths a run could touch.
std::string HostState() {
  TemporaryFolder folder;
  Halvstone::RunCommand("for p in /Library /Applications /private/var/db /tmp/korvane_preserved /run/korvane-sim "
                        "/etc/machine-id /usr/bin/launchctl; do [ -e \"$p\" ] && find \"$p\" -xdev -printf '%p %s %m\\n'"
                        " 2>/dev/null; done | sort > " + Halvstone::Quote(folder.File("state")));
  return ReadFile(folder.File("state"));
}

struct Row {
  std::string kind, expected, path;
};

std::vector<Row> Manifest() {
  std::vector<Row> rows;
  for (const std::string& line : Lines(ReadFile(kSandbox + "/manifest"))) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '|');) fields.push_back(field);
    rows.push_back({fields.at(0), fields.at(1), fields.at(2)});
  }
  return rows;
}

class SandboxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hostBefore_ = HostState(); }
  static void TearDownTestSuite() { EXPECT_EQ(hostBefore_, HostState()) << "the host changed"; }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the sandbox needs root (namespaces, mounts, chroot)";
    if (Halvstone::RunCommand("unshare --mount --pid --fork --net --kill-child true 2>/dev/null") != 0)
      GTEST_SKIP() << "mount, PID and network namespaces are not permitted here";
    const std::string bin = exchange_.File("bin");
    std::string copy = "mkdir -p " + Halvstone::Quote(bin) + " && cp";
    for (const char* file : {UNINSTALLER_EXE, IDLE_SERVICE_EXE, KEXT_STANDIN_EXE, LAUNCHCTL_STANDIN})
      copy += " " + Halvstone::Quote(file);
    copy += " " + Halvstone::Quote(bin) + " && cp";
    for (const char* file : {"inner", "stage", "inspect", "manifest"}) copy += " " + Halvstone::Quote(kSandbox + "/" + file);
    ASSERT_EQ(0, Halvstone::RunCommand(copy + " " + Halvstone::Quote(exchange_.Path())));
    exchange_.Write("machine-id", kMachineId + "\n");
  }

  // Runs the sandbox with these options; false (and the test skipped) when
  // the machine does not permit it.
  bool Run(const std::string& options) {
    exchange_.Write("options", options);
    const int status = Halvstone::RunCommand("timeout 600 unshare --mount --pid --fork --net --kill-child /bin/bash " +
                                             Halvstone::Quote(kSandbox + "/run") + " " +
                                             Halvstone::Quote(exchange_.Path()) + " 2> " +
                                             Halvstone::Quote(exchange_.File("run-stderr")));
    if (status == 77) {
      skipReason_ = ReadFile(exchange_.File("run-stderr"));
      return false;
    }
    EXPECT_EQ(0, status) << ReadFile(exchange_.File("run-stderr"));
    return status == 0;
  }
  std::string Out(const std::string& name) { return ReadFile(exchange_.File("out/" + name)); }
  int ExitStatus() { return std::stoi("0" + Out("exit")); }

  // path -> hash of the files (and links) a phase saw.
  std::map<std::string, std::string> Hashes(const std::string& phase) {
    std::map<std::string, std::string> hashes;
    for (const std::string& line : Lines(Out(phase + "/hashes")))
      if (line.size() > 66) hashes[line.substr(66)] = line.substr(0, 64);
    return hashes;
  }
  static bool Below(const std::map<std::string, std::string>& hashes, const std::string& path) {
    for (const auto& [file, hash] : hashes)
      if (file == path || file.compare(0, path.size() + 1, path + "/") == 0) return true;
    return false;
  }
  std::string Kept(const std::map<std::string, std::string>& hashes, const std::string& path) {
    auto it = hashes.find(path);
    return it == hashes.end() ? "" : it->second;
  }

  // Nothing changed at all: the product as staged, no process ended.
  void ExpectNothingChanged() {
    EXPECT_EQ(Hashes("before"), Hashes("after"));
    EXPECT_EQ(Out("before/processes"), Out("after/processes"));
    EXPECT_EQ("", Out("stdout"));
  }

  static int Count(const std::string& text, const std::string& line) {
    const auto lines = Lines(text);
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }

  TemporaryFolder exchange_;
  std::string skipReason_;
  static inline std::string hostBefore_;
};

#define RUN_OR_SKIP(options)                                      \
  do {                                                            \
    if (!Run(options)) {                                          \
      if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;      \
      return;                                                     \
    }                                                             \
  } while (0)

TEST_F(SandboxTest, AFullUninstallRemovesTheProductAndKeepsWhatItMust) {
  RUN_OR_SKIP("ARGS=(" + Halvstone::Quote(Token()) + ")\n");
  EXPECT_EQ(0, ExitStatus()) << Out("stderr");
  EXPECT_LT(std::stoi("0" + Out("seconds")), 120) << "the remove event must not wait";

  // stdout: the three lines in order, console lines between them.
  const std::string out = Out("stdout");
  const size_t unloading = out.find("Unloading com.korvane.drive\n");
  const size_t drive = out.find("Killing korvane_drive\n");
  const size_t helper = out.find("Killing halvstoned\n");
  EXPECT_NE(std::string::npos, unloading) << out;
  EXPECT_LT(unloading, drive);
  EXPECT_LT(drive, helper);
  EXPECT_NE(std::string::npos, helper);

  const auto before = Hashes("before");
  const auto after = Hashes("after");
  for (const Row& row : Manifest()) {
    SCOPED_TRACE(row.path);
    if (row.expected == "kept") {
      EXPECT_TRUE(Below(after, row.path));
      if (row.kind == "file") {
        EXPECT_EQ(Kept(before, row.path), Kept(after, row.path));
      }
    } else {
      EXPECT_FALSE(Below(after, row.path));
    }
    if (row.expected == "preserved") {
      EXPECT_EQ(Kept(before, row.path), Kept(after, "/tmp/korvane_preserved" + row.path));
      EXPECT_FALSE(Kept(before, row.path).empty());
    }
  }
  EXPECT_EQ("700 root directory\n", Out("after/preserved-mode"));

  // No product process is left: every executable that ran below the
  // product's folder is gone.
  EXPECT_NE(std::string::npos, Out("before/processes").find("/korvane_drive"));
  EXPECT_EQ(std::string::npos, Out("after/processes").find("/Library/")) << Out("after/processes");

  // The kext stand-in: one lifting per scope (Wardenix, Shieldrun,
  // FrameworkSupport), and the four installed extensions unloaded.
  const std::string requests = Out("kext-requests");
  EXPECT_EQ(3, Count(requests, "method 1 1")) << requests;
  EXPECT_EQ(3, Count(requests, "method 2")) << requests;
  for (const char* name : {"quenlo", "plosk", "dervant", "marrowby"})
    EXPECT_EQ(1, Count(requests, std::string("unload com.korvane.kext.") + name)) << requests;
  EXPECT_EQ(0, Count(requests, "unload org.example.other"));

  const std::string log = Out("after/log");
  const size_t first = log.find("Uninstalling Halvstone services");
  const size_t last = log.find("Uninstall of Halvstone services completed");
  EXPECT_NE(std::string::npos, first) << log;
  EXPECT_NE(std::string::npos, last) << log;
  EXPECT_LT(first, last);
  EXPECT_EQ(std::string::npos, log.find("Cannot send the remove event")) << log;
  const size_t post = log.find("Curl error on Post");  // no network: the post fails and is not waited on
  EXPECT_NE(std::string::npos, post) << log;
  EXPECT_LT(first, post);
  EXPECT_LT(post, last);
  EXPECT_NE(std::string::npos, log.find("Process 'korvane_drive' survived 5 passes")) << log;
}

TEST_F(SandboxTest, DeactivateWardenixTakesDownOnlyItsTwoUnits) {
  RUN_OR_SKIP("ARGS=(" + Halvstone::Quote(Token()) + " DeactivateWardenix)\n");
  EXPECT_EQ(0, ExitStatus()) << Out("stderr");
  const auto after = Hashes("after");
  const std::string A = "/Library/Application Support/Korvane/";
  EXPECT_FALSE(Below(after, A + "WardenixService"));
  EXPECT_FALSE(Below(after, A + "AlertManager"));
  EXPECT_FALSE(Below(after, "/Library/LaunchDaemons/com.korvane.wardenix-service.plist"));
  EXPECT_FALSE(Below(after, "/Library/LaunchDaemons/com.korvane.alert-manager.plist"));
  EXPECT_TRUE(Below(after, A + "Agent/etc/qsm-agent"));
  EXPECT_TRUE(Below(after, "/Library/LaunchDaemons/com.korvane.drive.plist"));
  EXPECT_TRUE(Below(after, "/Library/Extensions/quenlo.kext"));
  EXPECT_EQ(std::string::npos, Out("stdout").find("Unloading "));
  EXPECT_EQ(std::string::npos, Out("stdout").find("Killing "));
  const std::string log = Out("after/log");
  EXPECT_NE(std::string::npos, log.find("Deactivating Wardenix.")) << log;
  EXPECT_EQ(std::string::npos, log.find("Uninstalling Halvstone services"));
  EXPECT_EQ(std::string::npos, log.find("Curl")) << "no remove event in this mode";
  EXPECT_EQ(1, Count(Out("kext-requests"), "method 1 1"));
}

TEST_F(SandboxTest, WithoutTheKextServiceTheSameIsRemoved) {
  RUN_OR_SKIP("KEXT=no\nARGS=(" + Halvstone::Quote(Token()) + ")\n");
  EXPECT_EQ(0, ExitStatus()) << Out("stderr");
  const std::string log = Out("after/log");
  size_t count = 0;
  for (size_t at = log.find("Cannot open frameworkctl connection: -536870185"); at != std::string::npos;
       at = log.find("Cannot open frameworkctl connection: -536870185", at + 1))
    ++count;
  EXPECT_EQ(3u, count) << log;
  const auto after = Hashes("after");
  for (const Row& row : Manifest()) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(row.expected == "kept", Below(after, row.path));
  }
}

TEST_F(SandboxTest, NotRootEndsWithOneEvenWithTheToken) {
  RUN_OR_SKIP("RUN_AS=4321\nARGS=(" + Halvstone::Quote(Token()) + ")\n");
  EXPECT_EQ(1, ExitStatus());
  ExpectNothingChanged();
}

TEST_F(SandboxTest, AMissingWrongOrLowerCaseTokenEndsWithTwo) {
  std::string lower = Token();
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string& args : {std::string(), Halvstone::Quote("00000000-0000-0000-0000-000000000000"),
                                  Halvstone::Quote(lower)}) {
    SCOPED_TRACE(args);
    RUN_OR_SKIP("ARGS=(" + args + ")\n");
    EXPECT_EQ(2, ExitStatus());
    ExpectNothingChanged();
    EXPECT_EQ("", Out("after/log"));
  }
}

}  // namespace
}  // namespace UninstallerTest
