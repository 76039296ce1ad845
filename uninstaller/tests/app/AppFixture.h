// A machine below a temporary folder for the uninstaller's units: the app's
// paths lie below it, a fake "launchctl" (recording its calls, "list"
// printing the labels in <root>/launchd/loaded) and a fake "killall"
// (recording its calls, finding nothing) stand first in PATH, and the log
// reaches a capture.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "app/LaunchdJobs.h"
#include "app/SystemPaths.h"
#include "app/Uninstaller.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/ScopedEnvironment.h"
#include "support/TemporaryFolder.h"
#include "support/WaitFor.h"

namespace UninstallerTest {

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Halvstone::SetSystemPathRootForTest(root_.Path());
    Halvstone::Utility::SetPassPauseForTest(5);
    Halvstone::SetKillPauseForTest(5);
    mkdir(root_.File("bin").c_str(), 0700);
    mkdir(root_.File("launchd").c_str(), 0700);
    mkdir(root_.File("tmp").c_str(), 0755);  // the machine's /tmp
    const std::string launchctl = root_.Write("bin/launchctl",
                                              "#!/bin/bash\n"
                                              "printf '%s\\n' \"$*\" >> '" +
                                                  root_.File("launchd/calls") +
                                                  "'\n"
                                                  "if [ \"$1\" = list ]; then cat '" +
                                                  root_.File("launchd/loaded") +
                                                  "' 2>/dev/null; fi\n"
                                                  "exit 0\n");
    chmod(launchctl.c_str(), 0700);
    const std::string killall = root_.Write("bin/killall",
                                            "#!/bin/bash\n"
                                            "printf 'killall %s\\n' \"$*\" >> '" +
                                                root_.File("launchd/calls") +
                                                "'\n"
                                                "exit 1\n");
    chmod(killall.c_str(), 0700);
    environment_.Set("PATH", root_.File("bin") + ":/usr/sbin:/usr/bin:/sbin:/bin");
    environment_.Unset("USER_ID");
    LogCapture::Get().Clear();
  }
  void TearDown() override {
    children_.clear();  // kills and reaps those still running
    Halvstone::SetSystemPathRootForTest("");
  }

  // The fake launchctl's and killall's calls in order, one line each:
  // launchctl's without its name ("stop com.korvane.x"), killall's with it
  // ("killall -9 shieldrun").
  std::vector<std::string> LaunchctlCalls() const {
    std::vector<std::string> calls;
    std::string text = ReadFile(root_.File("launchd/calls")), line;
    for (char c : text) {
      if (c != '\n') {
        line += c;
        continue;
      }
      calls.push_back(line);
      line.clear();
    }
    return calls;
  }
  int CountCalls(const std::string& prefix) const {
    int count = 0;
    for (const std::string& call : LaunchctlCalls()) count += call.compare(0, prefix.size(), prefix) == 0;
    return count;
  }

  // A folder the product's programs lie in (below the root).
  static constexpr const char* kProductFolder = "/Library/Application Support/Korvane/Running";

  // Starts a copy of /bin/sleep named name in folder (a machine path: below
  // the root), ignoring SIGTERM when asked; waits until it runs.
  pid_t StartProcess(const std::string& name, bool ignoreTerm = false, const std::string& folder = kProductFolder) {
    const std::string exe = root_.File(folder.substr(1) + "/" + name);
    if (access(exe.c_str(), X_OK) != 0) {
      EXPECT_EQ(0, Halvstone::RunCommand("mkdir -p " + Halvstone::Quote(root_.File(folder.substr(1))) +
                                         " && cp /bin/sleep " + Halvstone::Quote(exe)));
    }
    children_.push_back(std::make_unique<Child>([&] {
      if (ignoreTerm) signal(SIGTERM, SIG_IGN);
      execl(exe.c_str(), name.c_str(), "1000", static_cast<char*>(nullptr));
      return 127;
    }));
    const pid_t pid = children_.back()->Pid();
    EXPECT_TRUE(WaitFor([&] {
      char target[4096] = {};
      const std::string link = "/proc/" + std::to_string(pid) + "/exe";
      return readlink(link.c_str(), target, sizeof target - 1) > 0 && exe == target;
    }));
    return pid;
  }
  // True once the child pid that StartProcess started has ended (and was
  // reaped).
  bool Ended(pid_t pid) {
    for (const auto& child : children_) {
      if (child->Pid() == pid) return child->Ended();
    }
    return true;  // reaped before
  }

  std::vector<std::string> Logged(int level, const std::string& prefix) {
    return LogCapture::Get().Texts(level, prefix);
  }

  TemporaryFolder root_;
  ScopedEnvironment environment_;
  std::vector<std::unique_ptr<Child>> children_;
};

}  // namespace UninstallerTest
