// Two processes: this one listens, with the file channel "app" at level 3;
// the peer sends through filtering gates. Only what the file channel takes
// travels, and it arrives in the file.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "logging/LoggingManager.h"
#include "support/ChildProcess.h"
#include "support/TemporaryFolder.h"
#include "support/WaitFor.h"

extern char** environ;

namespace Logging {
namespace {

using UninstallerTest::ReadFile;
using UninstallerTest::WaitFor;

// The peer process: started with a pipe as its standard input, which keeps
// it (and its gates) alive until Finish closes it.
class Peer {
 public:
  explicit Peer(uint32_t port) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::string portText = std::to_string(port);
    char* argv[] = {const_cast<char*>(LOGGING_GATE_PEER), portText.data(), nullptr};
    child_ = std::make_unique<UninstallerTest::Child>([&] {
      dup2(fds[0], STDIN_FILENO);
      execve(argv[0], argv, environ);
      return 127;
    });
    close(fds[0]);
    input_ = fds[1];
  }
  ~Peer() {
    if (Started()) Finish(std::chrono::seconds(1));
  }
  bool Started() const { return child_ && child_->Started(); }
  // Ends its input and waits at most timeout for its exit code; -1 when it
  // did not end in time (it is killed then).
  int Finish(std::chrono::milliseconds timeout) {
    if (input_ >= 0) close(input_);
    input_ = -1;
    if (!child_) return -1;
    const int code = child_->Wait(timeout);
    child_->Kill();  // when still running
    return code < 0 ? -1 : code;
  }

 private:
  std::unique_ptr<UninstallerTest::Child> child_;
  int input_ = -1;
};

TEST(LoggingGateIntegrationTest, FilteredEventsArriveInTheReceiversFile) {
  UninstallerTest::TemporaryFolder folder;
  LoggingManager receiver;
  _log_init_config_t config{folder.Path().c_str(), "", "", 0, 1, 0, 0, 0};
  uint32_t cookie = receiver.InitializeEx(&config, nullptr);
  ASSERT_NE(cookie, 0u);
  ASSERT_NE(receiver.GetReceiverPort(), 0u);
  FileConfig file;
  file.file = "app.log";
  file.level = WARNING;
  file.flags = OF_SIGNATURE;
  ASSERT_EQ(receiver.TuneChannel("app", file), 0u);

  Peer peer(receiver.GetReceiverPort());
  ASSERT_TRUE(peer.Started());
  const std::string expected = "W00000000: app event 3\nE00000000: app event 4\nC00000000: app event 5\n";
  EXPECT_TRUE(WaitFor([&] { return ReadFile(folder.File("app.log")) == expected; }))
      << ReadFile(folder.File("app.log"));
  EXPECT_EQ(peer.Finish(std::chrono::seconds(30)), 0);
  // The channel the receiver lacks never travelled.
  EXPECT_EQ(receiver.GetAccessMap().count("other"), 0u);
  receiver.Deinitialize(cookie);
}

}  // namespace
}  // namespace Logging
