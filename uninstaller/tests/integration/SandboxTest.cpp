// The uninstaller end to end: a staged product inside private mount, PID and
// network namespaces over an overlay root (sandbox/run), the uninstaller run
// with the token for the sandbox's machine id, and what is left checked.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>
#include <set>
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
const std::string kPreserved = "/tmp/korvane_preserved";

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
  Halvstone::RunCommand(
      "for p in /Library /Applications /private/var/db /tmp/korvane_preserved /run/korvane-sim "
      "/etc/machine-id /usr/bin/launchctl /srv; do [ -e \"$p\" ] && "
      "find \"$p\" -xdev -printf '%p %s %m\\n' 2>/dev/null; done | sort > " +
      Halvstone::Quote(folder.File("state")));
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
    for (const char* file : {"inner", "stage", "survey", "manifest", "killed-run"})
      copy += " " + Halvstone::Quote(kSandbox + "/" + file);
    ASSERT_EQ(0, Halvstone::RunCommand(copy + " " + Halvstone::Quote(exchange_.Path())));
    exchange_.Write("machine-id", kMachineId + "\n");
  }

  // Runs the sandbox with these options; false (and the test skipped) when
  // the machine does not permit it.
  bool Run(const std::string& options) {
    exchange_.Write("options", options);
    const int cleared = Halvstone::RunCommand("rm -rf " + Halvstone::Quote(exchange_.File("out")));
    EXPECT_EQ(0, cleared) << "the results of an earlier run stay";
    if (cleared != 0) return false;
    const int status = Halvstone::RunCommand(
        "timeout 600 unshare --mount --pid --fork --net --kill-child /bin/bash " + Halvstone::Quote(kSandbox + "/run") +
        " " + Halvstone::Quote(exchange_.Path()) + " 2> " + Halvstone::Quote(exchange_.File("run-stderr")));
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

  // What a full uninstall leaves: kept rows as staged, every other row gone,
  // the preserved files byte-identical below the preservation folder (when
  // preserving; otherwise they stay where they were, as staged, and the log
  // says so) and no product process: every executable that ran below the
  // product's folder is gone.
  void ExpectFullyUninstalled(bool preserving) {
    const auto before = Hashes("before");
    const auto after = Hashes("after");
    const std::string log = Out("after/log");
    for (const Row& row : Manifest()) {
      SCOPED_TRACE(row.path);
      if (row.expected == "preserved" && !preserving) {
        EXPECT_NE(std::string::npos, log.find("Unable to preserve '" + row.path + "'; it stays in place")) << log;
      }
      if (row.expected == "kept" || (row.expected == "preserved" && !preserving)) {
        EXPECT_TRUE(Below(after, row.path));
        if (row.kind == "file") {
          EXPECT_EQ(Kept(before, row.path), Kept(after, row.path));
        }
      } else {
        EXPECT_FALSE(Below(after, row.path));
      }
      if (row.expected == "preserved" && preserving) {
        EXPECT_EQ(Kept(before, row.path), Kept(after, kPreserved + row.path));
        EXPECT_FALSE(Kept(before, row.path).empty());
      }
    }
    // A preservation folder of its own holds the preserved files and
    // nothing else (no half-made copy).
    std::set<std::string> preserved;
    for (const Row& row : Manifest())
      if (row.expected == "preserved") preserved.insert(kPreserved + row.path);
    for (const auto& [file, hash] : after) {
      if (preserving && file.compare(0, kPreserved.size() + 1, kPreserved + "/") == 0) {
        EXPECT_EQ(1u, preserved.count(file)) << file;
      }
    }
    EXPECT_EQ(std::string::npos, Out("after/processes").find("/Library/")) << Out("after/processes");
  }

  // Nothing changed at all: the product as staged, no process ended.
  void ExpectNothingChanged() {
    EXPECT_EQ(Hashes("before"), Hashes("after"));
    EXPECT_EQ(ProductProcesses("before"), ProductProcesses("after"));
    EXPECT_EQ("", Out("stdout"));
  }
  // The executables below the product's folder that ran when a phase was
  // surveyed (survey's own commands come and go).
  std::vector<std::string> ProductProcesses(const std::string& phase) {
    std::vector<std::string> product;
    for (const std::string& line : Lines(Out(phase + "/processes")))
      if (line.compare(0, 9, "/Library/") == 0) product.push_back(line);
    EXPECT_FALSE(product.empty()) << "no product process ran when " << phase << " was surveyed";
    return product;
  }

  static int Occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
  }
  static int Count(const std::string& text, const std::string& line) {
    const auto lines = Lines(text);
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }

  TemporaryFolder exchange_;
  std::string skipReason_;
  static inline std::string hostBefore_;
};

#define RUN_OR_SKIP(options)                                 \
  do {                                                       \
    if (!Run(options)) {                                     \
      if (!skipReason_.empty()) GTEST_SKIP() << skipReason_; \
      return;                                                \
    }                                                        \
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

  ExpectFullyUninstalled(true);
  EXPECT_EQ("700 root directory\n", Out("after/preserved-mode"));
  EXPECT_NE(std::string::npos, Out("before/processes").find("/korvane_drive"));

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
  EXPECT_EQ(3, Occurrences(log, "Cannot open frameworkctl connection: -536870185")) << log;
  const auto after = Hashes("after");
  for (const Row& row : Manifest()) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(row.expected == "kept", Below(after, row.path));
  }
}

TEST_F(SandboxTest, NotRootEndsWithOneEvenWithTheToken) {
  RUN_OR_SKIP("RUN_AS=4321\nARGS=(" + Halvstone::Quote(Token()) + ")\n");
  EXPECT_EQ(1, ExitStatus());
  EXPECT_EQ("", Out("stderr")) << "the uninstaller did not start";
  ExpectNothingChanged();
}

TEST_F(SandboxTest, AMissingWrongOrLowerCaseTokenEndsWithTwo) {
  std::string lower = Token();
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string& args :
       {std::string(), Halvstone::Quote("00000000-0000-0000-0000-000000000000"), Halvstone::Quote(lower)}) {
    SCOPED_TRACE(args);
    RUN_OR_SKIP("ARGS=(" + args + ")\n");
    EXPECT_EQ(2, ExitStatus());
    ExpectNothingChanged();
    EXPECT_EQ("", Out("after/log"));
  }
}

// ---- Hostile runs: what the uninstaller finds was changed by someone else.

// The options of a full uninstall, with the hook and the kill condition.
std::string HostileOptions(const std::string& killWhen = "") {
  std::string options = "HOOK=/sandbox/hook\nARGS=(" + Halvstone::Quote(Token()) + ")\n";
  if (!killWhen.empty()) options += "KILL_WHEN=" + Halvstone::Quote(killWhen) + "\n";
  return options;
}

// A hook that runs plant with "before" and, in every phase, records in
// "watched" the tree of each folder in watched (type, owners, mode, size,
// and each file's hash) and in "probed" what each path in probed is (type,
// owner and mode, or "missing").
std::string Hook(const std::string& plant, const std::string& watched, const std::string& probed) {
  return "set -u\nout=/sandbox/out/$1\nmkdir -p \"$out\"\n"
         "[[ $1 == before ]] && { " +
         plant +
         "\n}\n"
         "for folder in " +
         watched +
         "; do\n"
         "  find \"$folder\" -printf '%p %y %U %G %m %s\\n'\n"
         "  find \"$folder\" -type f -exec sha256sum {} +\n"
         "done 2>&1 | sort > \"$out/watched\"\n"
         "for path in " +
         probed +
         "; do\n"
         "  if [[ -e $path || -L $path ]]; then printf '%s: ' \"$path\"; stat -c '%F %u %a' \"$path\"\n"
         "  else printf '%s: missing\\n' \"$path\"; fi\n"
         "done > \"$out/probed\"\n";
}

// The preservation folder planted before the run: nothing goes through it
// or into it, the settings it would have held stay where they are (their
// folders lose everything else), and the run completes all the same.
TEST_F(SandboxTest, APlantedPreservationFolderIsNotUsed) {
  struct Case {
    const char* name;
    const char* plant;    // shell commands run before the run
    const char* watched;  // the planted folder to compare before and after
    const char* probed;   // what /tmp/korvane_preserved must stay
  };
  const Case cases[] = {
      {"a link to another folder",
       "mkdir -p /srv/elsewhere/Library && echo mine > /srv/elsewhere/note && "
       "ln -s /srv/elsewhere /tmp/korvane_preserved",
       "/srv/elsewhere", "symbolic link 0 777"},
      {"a folder of another user",
       "mkdir -m 0700 /tmp/korvane_preserved && echo mine > /tmp/korvane_preserved/note && "
       "chown -R 4321:4321 /tmp/korvane_preserved",
       "/tmp/korvane_preserved", "directory 4321 700"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exchange_.Write("hook", Hook(c.plant, c.watched, kPreserved));
    RUN_OR_SKIP(HostileOptions());
    EXPECT_EQ(0, ExitStatus()) << Out("stderr");
    ExpectFullyUninstalled(false);

    const std::string watched = Out("before/watched");
    EXPECT_NE(std::string::npos, watched.find(c.watched + std::string("/note f"))) << watched;
    EXPECT_EQ(watched, Out("after/watched")) << "something was preserved through the planted folder";
    EXPECT_EQ(kPreserved + ": " + c.probed + "\n", Out("before/probed"));
    EXPECT_EQ(Out("before/probed"), Out("after/probed"));

    const std::string log = Out("after/log");
    EXPECT_NE(std::string::npos, log.find("Unable to create preservation directory")) << log;
    EXPECT_NE(std::string::npos, log.find("Uninstall of Halvstone services completed")) << log;
  }
}

// A caller's PATH with its own ps (and the other tools the run calls), a
// shell start-up file and exported shell functions: none of them runs, and
// the run removes what it always removes.
TEST_F(SandboxTest, TheCallersPathAndShellSettingsRunNothing) {
  const std::string plant =
      "mkdir -p /srv/planted\n"
      "for tool in ps killall rm cp mv mkdir launchctl sed awk sh bash; do\n"
      "  printf '#!/bin/sh\\necho \"$0\" >> /srv/ran\\n"
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin exec %s \"$@\"\\n' \"$tool\" > \"/srv/planted/$tool\"\n"
      "  chmod 0755 \"/srv/planted/$tool\"\n"
      "done\n"
      "echo 'echo startup >> /srv/ran' > /srv/startup";
  exchange_.Write("hook", Hook(plant, "/srv/planted", "/srv/ran"));
  RUN_OR_SKIP(HostileOptions() +
              "RUN_ENV=(PATH=/srv/planted:/usr/sbin:/usr/bin:/sbin:/bin BASH_ENV=/srv/startup ENV=/srv/startup "
              "'BASH_FUNC_ps%%=() { echo function >> /srv/ran; }')\n");
  EXPECT_EQ(0, ExitStatus()) << Out("stderr");
  ExpectFullyUninstalled(true);
  EXPECT_EQ("/srv/ran: missing\n", Out("after/probed"));
  EXPECT_EQ(Out("before/watched"), Out("after/watched"));
}

// Folders the units delete with a trailing "/", each replaced by a link to a
// folder outside the product holding what it held and more: the link goes,
// the folder it points to keeps every file.
TEST_F(SandboxTest, ALinkedProductFolderIsRemovedNotEmptied) {
  const std::string support = "/Library/Application Support/Korvane/";
  const std::vector<std::string> folders = {"QsmAgent", "Libraries", "ServiceLauncher", "FrameworkSupport",
                                            "Halvstone/Ombrith"};
  std::string plant = "for name in";
  std::string probed;
  for (const std::string& folder : folders) {
    plant += " " + Halvstone::Quote(folder);
    probed += " " + Halvstone::Quote(support + folder);
  }
  plant +=
      "; do\n"
      "  product=" +
      Halvstone::Quote(support) +
      "\"$name\"\n"
      "  mkdir -p \"/srv/outside/$(dirname \"$name\")\"\n"
      "  mv \"$product\" \"/srv/outside/$name\"\n"
      "  mkdir \"/srv/outside/$name/nested\" && echo mine > \"/srv/outside/$name/nested/file\"\n"
      "  ln -s \"/srv/outside/$name\" \"$product\"\n"
      "done";
  exchange_.Write("hook", Hook(plant, "/srv/outside", probed));
  RUN_OR_SKIP(HostileOptions());
  EXPECT_EQ(0, ExitStatus()) << Out("stderr");
  ExpectFullyUninstalled(true);

  const std::string outside = Out("before/watched");
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    EXPECT_NE(std::string::npos, Out("before/probed").find(support + folder + ": symbolic link"));
    EXPECT_NE(std::string::npos, Out("after/probed").find(support + folder + ": missing\n")) << Out("after/probed");
    EXPECT_NE(std::string::npos, outside.find("/srv/outside/" + folder + "/nested/file f")) << outside;
  }
  // What the product held there went with the folders: the links' targets
  // hold it now, and keep it.
  for (const char* file :
       {"QsmAgent/qsm.conf", "Libraries/libcommon.dylib", "ServiceLauncher/launcher", "FrameworkSupport/support.conf",
        "FrameworkSupport/frameworksupport", "Halvstone/Ombrith/hespel"})
    EXPECT_NE(std::string::npos, outside.find("/srv/outside/" + std::string(file) + " f")) << file;
  EXPECT_EQ(outside, Out("after/watched")) << "a folder outside the product changed";
}

// The text of a file of gzip members: that of the complete members, and
// that of a member the file's data ends in the middle of, as far as it
// inflates, up to its first NUL.
struct GzipText {
  std::string complete;
  std::string cut;
};
GzipText ReadMembers(const std::string& file) {
  GzipText text;
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return text;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data()));
  stream.avail_in = static_cast<uInt>(file.size());
  std::vector<char> buffer(1 << 16);
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    const int rc = inflate(&stream, Z_NO_FLUSH);
    text.cut.append(buffer.data(), buffer.size() - stream.avail_out);
    if (rc == Z_STREAM_END) {
      text.complete += text.cut;
      text.cut.clear();
      if (stream.avail_in == 0) break;
      inflateReset(&stream);
    } else if (rc != Z_OK) {
      break;  // the data ends inside a member
    }
  }
  inflateEnd(&stream);
  text.cut.resize(std::min(text.cut.size(), text.cut.find('\0')));
  return text;
}

// Logs left 0644 by an older version, the first one held open with a shared
// lock by another user (uid 4321) for the whole run, the rotated one that
// user's: the run sets both aside as ".foreign", writes every line into a
// new log of its own (root's, 0600), and never reports the log locked.
TEST_F(SandboxTest, AnOldLogHeldOpenByAnotherUserIsSetAside) {
  const std::string folder = "/Library/Logs/Korvane/installer";
  const std::string log = folder + "/uninstaller.0.log.gz";
  const std::string rotated = folder + "/uninstaller.1.log.gz";
  const std::string plant = "mkdir -p " + folder +
                            "\n"
                            "printf 'old line\\n' | gzip -5 -n -c > " +
                            log +
                            "\n"
                            "printf 'old rotated line\\n' | gzip -5 -n -c > " +
                            rotated +
                            "\n"
                            "chmod 0644 " +
                            log + " " + rotated +
                            "\n"
                            "chown 4321:4321 " +
                            rotated +
                            "\n"
                            // A shared flock and a shared record lock, as a reader may take them.
                            "setpriv --reuid=4321 --regid=4321 --clear-groups python3 -c '\n"
                            "import fcntl, sys, time\n"
                            "f = open(sys.argv[1])\n"
                            "fcntl.flock(f, fcntl.LOCK_SH)\n"
                            "fcntl.lockf(f, fcntl.LOCK_SH)\n"
                            "open(\"/tmp/held\", \"w\").close()\n"
                            "time.sleep(3600)' " +
                            log +
                            " < /dev/null > /dev/null 2>&1 &\n"
                            "for _ in $(seq 200); do [[ -e /tmp/held ]] && break; sleep 0.05; done";
  exchange_.Write("hook", Hook(plant, "/srv", log + " " + log + ".foreign " + rotated + " " + rotated + ".foreign"));
  RUN_OR_SKIP(HostileOptions());
  EXPECT_EQ(0, ExitStatus()) << Out("stderr");
  ExpectFullyUninstalled(true);

  EXPECT_EQ(log + ": regular file 0 644\n" + log + ".foreign: missing\n" + rotated + ": regular file 4321 644\n" +
                rotated + ".foreign: missing\n",
            Out("before/probed"));
  EXPECT_EQ(log + ": regular file 0 600\n" + log + ".foreign: regular file 0 644\n" + rotated + ": missing\n" +
                rotated + ".foreign: regular file 4321 644\n",
            Out("after/probed"));
  const std::string stderrText = Out("stderr");
  EXPECT_EQ(std::string::npos, stderrText.find("locked by another process")) << stderrText;
  EXPECT_NE(std::string::npos,
            stderrText.find(log + ": a log file of uid 0 with mode 0644 was set aside as " + log + ".foreign\n"))
      << stderrText;
  const GzipText text = ReadMembers(ReadFile(exchange_.File("out/after/logs/uninstaller.0.log.gz")));
  EXPECT_EQ(std::string::npos, text.complete.find("old")) << text.complete;
  EXPECT_NE(std::string::npos, text.complete.find("Uninstall of Halvstone services completed")) << text.complete;
  EXPECT_GT(Occurrences(text.complete, "\n"), 20) << text.complete;
  EXPECT_EQ("old line\n",
            ReadMembers(ReadFile(exchange_.File("out/after/logs/uninstaller.0.log.gz.foreign"))).complete);
}

// The uninstaller killed with SIGKILL in the middle of its units, then run
// again: the second run completes, the end state is the manifest's, and the
// log file is whole, what had reached it of the member cut by the kill
// restored between the marker lines.
TEST_F(SandboxTest, KilledInTheMiddleThenRunAgain) {
  // zlib keeps a member's compressed bytes in memory until 8 KiB gathered,
  // far more than the uninstaller logs between two flushes, so a kill leaves
  // nothing of its open member in the file. The last row appends, after the
  // kill, the first half of a member of 60 KiB of text: the file as a kill
  // leaves it once a member's data reached the file.
  const std::string kLogFile = "out/after/logs/uninstaller.0.log.gz";
  const std::string kRestoredBegin = "\n------ begin of restored log ------\n";
  const std::string kRestoredEnd = "\n------ end of restored log ------\n";
  const std::string cutMember =
      "log=/Library/Logs/Korvane/installer/uninstaller.0.log.gz\n"
      "head -c 20000 /dev/urandom | od -An -tx1 | gzip -5 -n -c > /tmp/member\n"
      "head -c $(( $(stat -c %s /tmp/member) / 2 )) /tmp/member >> \"$log\"";
  struct Case {
    const char* name;
    std::string killWhen;
    std::string afterKill;  // run once the first run was killed
  };
  const Case cases[] = {
      {"while it kills korvane_drive", "grep -qx 'Killing korvane_drive' /sandbox/out/killed/stdout", ""},
      {"once the Wardenix unit removed its folder", "[[ ! -e '/Library/Application Support/Korvane/WardenixService' ]]",
       ""},
      {"once the helper tool is gone, a member cut after it reached the file",
       "[[ ! -e /Library/PrivilegedHelperTools/com.korvane.halvstonehelper ]]", cutMember},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exchange_.Write("hook", "[[ $1 == killed ]] || exit 0\n" + c.afterKill + "\n");
    RUN_OR_SKIP(HostileOptions(c.killWhen));
    ASSERT_EQ("137\n", Out("killed/exit")) << "the first run was not killed:\n" << Out("killed/stdout");

    // The kill came in the middle: some of what goes was gone, some not.
    const auto killed = Hashes("killed");
    int present = 0, removed = 0;
    for (const Row& row : Manifest())
      if (row.expected != "kept") ++(Below(killed, row.path) ? present : removed);
    EXPECT_GT(present, 0);
    EXPECT_GT(removed, 0);

    EXPECT_EQ(0, ExitStatus()) << Out("stderr");
    ExpectFullyUninstalled(true);

    // The log file is whole and holds what the kill left of it, then what
    // had reached it of the member cut by the kill between the marker lines,
    // then the second run's lines; nothing was set aside as corrupt.
    const std::string logFiles = Out("after/log-files");
    EXPECT_EQ(std::string::npos, logFiles.find(".corrupt")) << logFiles;
    EXPECT_EQ(0, Halvstone::RunCommand("gzip -t " + Halvstone::Quote(exchange_.File(kLogFile)))) << logFiles;
    const GzipText killedLog = ReadMembers(Out("killed/logs/uninstaller.0.log.gz"));
    const GzipText log = ReadMembers(ReadFile(exchange_.File(kLogFile)));
    EXPECT_EQ("", log.cut);
    ASSERT_EQ(0, log.complete.compare(0, killedLog.complete.size(), killedLog.complete)) << log.complete;
    size_t rest = killedLog.complete.size();
    if (!c.afterKill.empty()) {
      EXPECT_NE("", killedLog.cut) << "no member was cut";
    }
    if (!killedLog.cut.empty()) {
      rest = log.complete.find(kRestoredBegin + killedLog.cut + kRestoredEnd, rest);
      ASSERT_NE(std::string::npos, rest) << log.complete;
    } else {
      EXPECT_EQ(std::string::npos, log.complete.find("restored log", rest)) << log.complete;
    }
    EXPECT_NE(std::string::npos, log.complete.find("Uninstall of Halvstone services completed", rest)) << log.complete;
  }
}

// A caller that closes standard descriptors before it starts the run
// ("exec 1>&- 2>&-"): the console lines go nowhere, the gzip log stays whole
// and holds none of them.
TEST_F(SandboxTest, ACallerWithClosedDescriptorsGetsAWholeLog) {
  for (const char* closed : {"1 2", "0 1 2"}) {
    SCOPED_TRACE(closed);
    RUN_OR_SKIP("ARGS=(" + Halvstone::Quote(Token()) + ")\nCLOSE=" + Halvstone::Quote(closed) + "\n");
    EXPECT_EQ(0, ExitStatus()) << Out("stderr");
    ExpectFullyUninstalled(true);
    EXPECT_EQ("", Out("stdout"));
    EXPECT_EQ("", Out("stderr"));
    const std::string logFile = exchange_.File("out/after/logs/uninstaller.0.log.gz");
    EXPECT_EQ(0, Halvstone::RunCommand("gzip -t " + Halvstone::Quote(logFile) + " 2>/dev/null"))
        << Out("after/log-files");
    const GzipText log = ReadMembers(ReadFile(logFile));
    EXPECT_EQ("", log.cut);
    EXPECT_NE(std::string::npos, log.complete.find("Uninstall of Halvstone services completed")) << log.complete;
    for (const char* console : {"Unloading com.korvane.drive", "Killing korvane_drive", "Killing halvstoned"})
      EXPECT_EQ(std::string::npos, Out("after/log").find(console)) << console;
  }
}

// A caller's environment full of what the loader, the C library, the shell
// and the tools act on: every program the run starts (each goes through
// /bin/bash, replaced here by a recorder of what each process the run
// started was handed) gets the run's PATH and nothing else.
TEST_F(SandboxTest, AHostileEnvironmentReachesNoProgramTheRunStarts) {
  const std::string plant =
      "mkdir -p /srv/lib /srv/home /srv/tmp\n"
      "mv /usr/bin/bash /usr/bin/bash.real\n"
      "printf '%s\\n' '#!/bin/dash' "
      "'if [ \"$(readlink /proc/$PPID/exe)\" = /sandbox/bin/uninstaller ]; then' "
      "'  { tr \"\\000\" \"|\" < /proc/$$/environ; echo; } >> /sandbox/out/child-environments' "
      "'fi' 'exec /usr/bin/bash.real \"$@\"' > /usr/bin/bash\n"
      "chmod 0755 /usr/bin/bash";
  exchange_.Write("hook", Hook(plant, "/srv", "/srv/ran"));
  RUN_OR_SKIP(HostileOptions() +
              "RUN_ENV=(LD_PRELOAD=/srv/missing.so LD_LIBRARY_PATH=/srv/lib GCONV_PATH=/srv/gconv "
              "LOCPATH=/srv/locale NLSPATH=/srv/nls/%N TZ=:/srv/zone TMPDIR=/srv/tmp HOME=/srv/home "
              "LANG=de_DE.UTF-8 LC_ALL=de_DE.UTF-8 LANGUAGE=de COLUMNS=20 LINES=5 POSIXLY_CORRECT=1)\n");
  EXPECT_EQ(0, ExitStatus()) << Out("stderr");
  ExpectFullyUninstalled(true);
  const std::vector<std::string> environments = Lines(Out("child-environments"));
  EXPECT_GT(environments.size(), 100u) << "the recorder saw too few of the run's programs";
  // The run's own PATH, and the variables a shell between the run and a
  // program adds of its own (bash -c "'/bin/launchctl' ...", a script that
  // bash -c starts): PWD, SHLVL and "_".
  int other = 0;
  for (const std::string& environment : environments) {
    std::istringstream in(environment);
    bool path = false;
    for (std::string entry; std::getline(in, entry, '|');) {
      const std::string name = entry.substr(0, entry.find('='));
      path = path || entry == "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
      const bool allowed =
          name == "PWD" || name == "SHLVL" || name == "_" || entry == "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
      if (!allowed && other++ < 5) ADD_FAILURE() << entry << " in " << environment;
    }
    EXPECT_TRUE(path) << environment;
  }
  EXPECT_EQ(0, other);
  EXPECT_EQ(Out("before/watched"), Out("after/watched")) << "a program wrote below the caller's folders";
}

// Another user (4321) keeps copies of an idle program named like each of
// the product's programs running from /tmp, restarted when killed: they
// are not the product's, so no stop waits for them and no failure is
// reported for them; killall by name still hits them.
TEST_F(SandboxTest, AnotherUsersLookAlikesNeitherStretchTheRunNorFakeFailures) {
  const std::string names =
      "brimel shieldrun wunsel wardenix-service frameworksupport tabrin tessellon_server "
      "tessellon_status_server hespel vantry2 korvane_drive halvstoned";
  const std::string hook =
      "set -u\nout=/sandbox/out/$1\nmkdir -p \"$out\"\n"
      "if [[ $1 == before ]]; then\n"
      "  install -d -o 4321 -g 4321 -m 0755 /tmp/decoys\n"
      "  for name in " +
      names +
      "; do\n"
      "    install -o 4321 -g 4321 -m 0755 /sandbox/bin/idle-service \"/tmp/decoys/$name\"\n"
      "    setsid setpriv --reuid=4321 --regid=4321 --clear-groups /bin/bash -c "
      "'while :; do \"$0\"; sleep 0.1; done' \"/tmp/decoys/$name\" </dev/null >/dev/null 2>&1 &\n"
      "  done\n"
      "  for _ in $(seq 500); do\n"
      "    (( $(ps -u 4321 -o exe= | grep -c '^/tmp/decoys/') == 12 )) && break\n"
      "    sleep 0.02\n"
      "  done\n"
      "fi\n"
      "ps -u 4321 -o exe= | grep '^/tmp/decoys/' | sort > \"$out/decoys\"\n";
  exchange_.Write("hook", hook);
  RUN_OR_SKIP(HostileOptions());
  EXPECT_EQ(0, ExitStatus()) << Out("stderr");
  EXPECT_EQ(12u, Lines(Out("before/decoys")).size()) << Out("before/decoys");
  ExpectFullyUninstalled(true);
  const std::string log = Out("after/log");
  EXPECT_EQ(std::string::npos, log.find("uninstallation failed")) << log;
  EXPECT_EQ(1, Occurrences(log, " survived ")) << log;  // the product's korvane_drive ignores SIGTERM
  EXPECT_NE(std::string::npos, log.find("Process 'korvane_drive' survived 5 passes")) << log;
  std::cout << "run with look-alikes: " << Out("seconds");
}

// Two full runs at once, the first held (by a cp that waits) once it has
// copied reg.yml, until the second has ended: the second ends at once with
// 3, says why, and changes nothing; the first completes, and every setting
// is preserved, with no complaint.
TEST_F(SandboxTest, TwoRunsAtOnceLoseNoSetting) {
  const std::string plant =
      "mv /usr/bin/cp /usr/bin/cp.real\n"
      "printf '%s\\n' '#!/bin/bash' '/usr/bin/cp.real \"$@\"' 'status=$?' "
      "'if [[ $* == *reg.yml* ]] && mkdir /tmp/held 2>/dev/null; then' "
      "'  for _ in $(seq 12000); do [[ -e /tmp/release ]] && break; sleep 0.01; done' "
      "'fi' 'exit $status' > /usr/bin/cp\n"
      "chmod 0755 /usr/bin/cp";
  exchange_.Write("hook", Hook(plant, "/srv", "/tmp/held"));
  RUN_OR_SKIP(HostileOptions() + "SECOND_WHEN='[[ -e /tmp/held ]]'\nAFTER_SECOND='touch /tmp/release'\n");
  EXPECT_EQ("3\n", Out("second/exit")) << Out("second/stderr");
  EXPECT_EQ(
      "/var/run/korvane_uninstaller.lock: another run of the uninstaller holds this lock; this run does nothing\n",
      Out("second/stderr"));
  EXPECT_EQ("", Out("second/stdout"));
  // The first run's log goes on growing meanwhile.
  const auto withoutLogs = [](std::map<std::string, std::string> hashes) {
    std::erase_if(hashes, [](const auto& entry) { return entry.first.compare(0, 14, "/Library/Logs/") == 0; });
    return hashes;
  };
  EXPECT_EQ(withoutLogs(Hashes("held")), withoutLogs(Hashes("second")));
  EXPECT_EQ(ProductProcesses("held"), ProductProcesses("second"));

  EXPECT_EQ(0, ExitStatus()) << Out("stderr");
  EXPECT_EQ("/tmp/held: directory 0 755\n", Out("after/probed")) << "the first run was not held";
  ExpectFullyUninstalled(true);
  const std::string log = Out("after/log");
  EXPECT_EQ(std::string::npos, log.find("Unable to")) << log;
  EXPECT_NE(std::string::npos, log.find("Uninstall of Halvstone services completed")) << log;
}

// The three settings as links into the product's folders (one relative,
// two absolute, all below Agent/lib, which the run deletes), their files
// another user's, 0600, of 2001: each is preserved as the bytes it names,
// a plain file with its mode, owner and times. A link that names nothing
// is not preserved: the run says so and the link stays where it was.
TEST_F(SandboxTest, SettingsThatAreLinksArePreservedAsWhatTheyName) {
  const std::string A = "/Library/Application Support/Korvane/Agent";
  const std::string avc = "/Library/Application Support/Korvane/ZELM/userdata/avc/avc_user_config.yaml";
  const std::vector<std::string> settings = {A + "/etc/qsm-agent", A + "/var/brimel/reg.yml", avc};
  std::string probed, stats;
  for (const std::string& path : settings) {
    probed += " " + Halvstone::Quote(path);
    stats += " " + Halvstone::Quote(kPreserved + path);
  }
  // In every phase: what the preserved copies are.
  const std::string copies = "stat -c '%n: %F %u %g %a %Y'" + stats + " > \"$out/copies\" 2>/dev/null || true\n";
  const std::string links = "A=" + Halvstone::Quote(A) + "\nmkdir -p \"$A/lib/settings\"\n" +
                            "mv \"$A/etc/qsm-agent\" \"$A/lib/q\" && ln -s ../lib/q \"$A/etc/qsm-agent\"\n"
                            "mv \"$A/var/brimel/reg.yml\" \"$A/lib/settings/reg\" && ln -s \"$A/lib/settings/reg\" "
                            "\"$A/var/brimel/reg.yml\"\n"
                            "mv " +
                            Halvstone::Quote(avc) + " \"$A/lib/avc\" && ln -s \"$A/lib/avc\" " + Halvstone::Quote(avc) +
                            "\n"
                            "for f in \"$A/lib/q\" \"$A/lib/settings/reg\" \"$A/lib/avc\"; do\n"
                            "  chown 4321:4321 \"$f\" && chmod 0600 \"$f\" && touch -d @1000000000 \"$f\"\n"
                            "done";
  {
    SCOPED_TRACE("three links");
    exchange_.Write("hook", Hook(links, "/srv", probed) + copies);
    RUN_OR_SKIP(HostileOptions());
    EXPECT_EQ(0, ExitStatus()) << Out("stderr");
    for (const std::string& path : settings)
      EXPECT_NE(std::string::npos, Out("before/probed").find(path + ": symbolic link")) << Out("before/probed");
    ExpectFullyUninstalled(true);
    std::string expected;
    for (const std::string& path : settings)
      expected += kPreserved + path + ": regular file 4321 4321 600 1000000000\n";
    EXPECT_EQ(expected, Out("after/copies"));
    EXPECT_EQ(std::string::npos, Out("after/log").find("Unable to")) << Out("after/log");
  }
  {
    SCOPED_TRACE("a link that names nothing");
    const std::string reg = A + "/var/brimel/reg.yml";
    exchange_.Write("hook", Hook("ln -sfn /srv/nothing " + Halvstone::Quote(reg), "/srv", probed) + copies);
    RUN_OR_SKIP(HostileOptions());
    EXPECT_EQ(0, ExitStatus()) << Out("stderr");
    const std::string log = Out("after/log");
    EXPECT_NE(std::string::npos, log.find("Unable to save brimel registration configuration")) << log;
    EXPECT_NE(std::string::npos, log.find("Unable to preserve '" + reg + "'; it stays in place")) << log;
    EXPECT_NE(std::string::npos, Out("after/probed").find(reg + ": symbolic link 0 777\n")) << Out("after/probed");
    EXPECT_EQ(std::string::npos, Out("after/copies").find(kPreserved + reg)) << Out("after/copies");
    const auto before = Hashes("before");
    const auto after = Hashes("after");
    EXPECT_EQ(before.at(A + "/etc/qsm-agent"), Kept(after, kPreserved + A + "/etc/qsm-agent"));
    EXPECT_EQ(before.at(avc), Kept(after, kPreserved + avc));
    EXPECT_FALSE(Below(after, A + "/var/brimel/state.db"));
  }
}

// A folder of the machine bind-mounted inside a product folder that goes
// (the same file system), and a file system of its own mounted at a folder
// below Agent holding an administrator's notes: both keep what they hold,
// the run names each mount point in one log line and completes.
TEST_F(SandboxTest, AMountInsideADeletedFolderKeepsWhatItHolds) {
  const std::string K = "/Library/Application Support/Korvane";
  const std::string bound = K + "/CaCertificates/mnt";
  const std::string cache = K + "/Agent/var/cache";
  const std::string plant =
      "mkdir -p /srv/machine/data && echo mine > /srv/machine/data/file\n"
      "mkdir -p " +
      Halvstone::Quote(bound) + " " + Halvstone::Quote(cache) + "\nmount --bind /srv/machine " +
      Halvstone::Quote(bound) + "\nmount -t tmpfs -o mode=0755 cache " + Halvstone::Quote(cache) + "\nmkdir " +
      Halvstone::Quote(cache + "/admin") + " && echo notes > " + Halvstone::Quote(cache + "/admin/notes.txt");
  exchange_.Write("hook",
                  Hook(plant, "/srv/machine",
                       Halvstone::Quote(bound + "/data/file") + " " + Halvstone::Quote(cache + "/admin/notes.txt")));
  RUN_OR_SKIP(HostileOptions());
  EXPECT_EQ(0, ExitStatus()) << Out("stderr");
  ExpectFullyUninstalled(true);
  EXPECT_NE(std::string::npos, Out("before/watched").find("/srv/machine/data/file f")) << Out("before/watched");
  EXPECT_EQ(Out("before/watched"), Out("after/watched")) << "the bind-mounted folder changed";
  const std::string probed =
      bound + "/data/file: regular file 0 644\n" + cache + "/admin/notes.txt: regular file 0 644\n";
  EXPECT_EQ(probed, Out("before/probed"));
  EXPECT_EQ(probed, Out("after/probed"));
  const std::string log = Out("after/log");
  for (const std::string& point : {bound, cache})
    EXPECT_EQ(1, Occurrences(log, "'" + point + "' is a mount point; it stays in place with what it holds")) << log;
  EXPECT_NE(std::string::npos, log.find("Uninstall of Halvstone services completed")) << log;
}

// The agent core's process left running without its job (launchd no longer
// knows it), and a second copy of Tabrin's program started by a job loaded
// from /Library/LaunchAgents: both are ended after their units' launchd
// steps, and no unit reports a failure.
TEST_F(SandboxTest, AProcessLeftWithoutItsJobIsEnded) {
  const std::string tabrin = "/Library/Application Support/Korvane/Tabrin/tabrin";
  const std::string plant =
      "rm -f /run/korvane-sim/launchd/jobs/com.korvane.brimel.*\n"
      "printf '<plist><dict>\\n<key>Label</key>\\n<string>com.korvane.tabrin-copy</string>\\n"
      "<key>Program</key>\\n<string>%s</string>\\n</dict></plist>\\n' " +
      Halvstone::Quote(tabrin) +
      " > /Library/LaunchAgents/com.korvane.tabrin-copy.plist\n"
      "launchctl load -F /Library/LaunchAgents/com.korvane.tabrin-copy.plist";
  exchange_.Write("hook", Hook(plant, "/srv", "/Library/LaunchAgents/com.korvane.tabrin-copy.plist"));
  RUN_OR_SKIP(HostileOptions());
  EXPECT_EQ(0, ExitStatus()) << Out("stderr");
  const std::vector<std::string> before = ProductProcesses("before");
  EXPECT_EQ(2, std::count(before.begin(), before.end(), tabrin));
  EXPECT_EQ(1, std::count(before.begin(), before.end(), "/Library/Application Support/Korvane/Agent/brimel"));
  ExpectFullyUninstalled(true);
  const std::string log = Out("after/log");
  EXPECT_EQ(std::string::npos, log.find("uninstallation failed")) << log;
  const std::string out = Out("stdout");
  EXPECT_NE(std::string::npos, out.find("Killing brimel\n")) << out;
  EXPECT_NE(std::string::npos, out.find("Killing tabrin\n")) << out;
}

}  // namespace
}  // namespace UninstallerTest
