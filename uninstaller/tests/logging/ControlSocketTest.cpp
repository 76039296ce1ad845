// The control socket and its worker: commands over a real unix socket, the
// frame rules, the peer check, the frame's time limit, the environment
// variables and the system socket's "exit".
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/ControlClient.h"
#include "logging/ControlCommands.h"
#include "logging/CountingTracer.h"
#include "logging/LoggingManager.h"
#include "support/ChildProcess.h"
#include "support/LogTo.h"
#include "support/OtherUser.h"
#include "support/ScopedEnvironment.h"
#include "support/TemporaryFolder.h"
#include "support/WaitFor.h"

namespace Logging {
namespace {

using UninstallerTest::Exists;
using UninstallerTest::LogTo;
using namespace std::chrono_literals;
using UninstallerTest::WaitFor;

CustomConfig Custom(CountingTracer& tracer) {
  CustomConfig config;
  config.TracerIf = &tracer.table;
  return config;
}

// Bytes written on a unix socket that its peer has not read yet.
int Unread(int fd) {
  int pending = -1;
  ioctl(fd, SIOCOUTQ, &pending);
  return pending;
}

// A manager with its control socket, the custom channel "ch" and the
// console channel "con".
class ControlSocketTest : public testing::Test {
 protected:
  void SetUp() override {
    config = _log_init_config_t{folder.Path().c_str(), "", "", 1, 0, 0, 0, 0};
    cookie = manager.InitializeEx(&config, nullptr);
    ASSERT_NE(cookie, 0u);
    ASSERT_TRUE(Exists(SocketPath()));
    ASSERT_EQ(manager.TuneChannel("ch", Custom(tracer)), 0u);
    ASSERT_EQ(manager.TuneChannel("con", ConsoleConfig()), 0u);
  }
  void TearDown() override {
    if (cookie) manager.Deinitialize(cookie);
  }

  std::string SocketPath() { return "/tmp/" + manager.GetControlPipeName() + ".socket"; }
  // The reply to one command, or "<none>" when the connection closed without one.
  std::string Ask(const std::string& command) {
    ControlClient client(manager.GetControlPipeName());
    if (!client.Connected() || !client.SendCommand(command)) return "<unsent>";
    return client.ReadReply().value_or("<none>");
  }
  std::string AskRaw(const std::string& bytes) {
    ControlClient client(manager.GetControlPipeName());
    if (!client.Connected() || !client.SendRaw(bytes)) return "<unsent>";
    return client.ReadReply().value_or("<none>");
  }

  UninstallerTest::TemporaryFolder folder;
  CountingTracer tracer;
  _log_init_config_t config{};
  uint32_t cookie = 0;
  LoggingManager manager;
};

constexpr const char* kConsoleFlags =
    "flags=OF_TIMESTAMP | OF_TZD | OF_TID | OF_SIGNATURE | OF_DUMPERROR | OF_HIGHLIGHT | "
    "OF_NATIVE_EOL";

TEST_F(ControlSocketTest, CommandsAnswerAsDocumented) {
  LogTo(manager, "ch", INFORMATION, "one event");
  struct Case {
    const char* command;
    const char* reply;
  };
  // In order: later rows see what earlier ones changed.
  const Case cases[] = {
      // The diagnostics so far went to "logging-trace", which does not
      // exist: the worker's start and the two creations.
      {"stat",
       "name=ch,count=1,exists=1,usageCount=1;name=con,count=0,exists=1,usageCount=0;"
       "name=logging-trace,count=3,exists=0,usageCount=0"},
      {"list",
       "name=ch,type=custom,enabled=1,level=INFORMATION,default=0;"
       "name=con,type=console,enabled=1,level=INFORMATION,default=0"},
      {"level ch", "INFORMATION"},
      {"level ch verbose", "Error: invalid level identifier"},
      {"level ch warning", "ok"},
      {"level ch", "WARNING"},
      {"flags ch timestamp bogus", "Error: invalid flag: bogus"},
      {"flags ch", "flags=OF_TIMESTAMP | OF_TZD | OF_TID | OF_SIGNATURE | OF_DUMPERROR | OF_NATIVE_EOL"},
      {"flags ch 0x30", "ok"},
      {"flags ch", "flags=OF_TIMESTAMP | OF_TID"},
      {"flags con", kConsoleFlags},
      {"tune f file", "Error: invalid file name"},
      {"tune f file file=t.log,maxSize=100", "ok"},
      {"prop f append", "append=1"},
      {"prop f maxSize", "maxSize=100"},
      {"tune g gate", "Error: unable to tune channel: LOGGING_RC_INVALID_PARAM"},
      {"TUNE n NULL", "ok"},
      {"delete n", "ok"},
      {"delete n", "Error: unable to delete channel: LOGGING_RC_CHANNEL_DOES_NOT_EXIST"},
      {"default", "name=debugger"},
      {"default a b", "Error: invalid parameters"},
      {"default ch", "ok"},
      {"default", "name=ch"},
      // Custom properties hold numbers: "b c" reaches the channel whole
      // and is refused there.
      {"prop ch a=b c", "Error: unable to set property: LOGGING_RC_PROPERTY_TYPE_MISMATCH"},
      {"prop ch n=0x10", "ok"},
      {"prop ch n", "props=1n=0x10"},
      {"prop ch missing", "Error: unable to get property: LOGGING_RC_NO_SUCH_PROPERTY"},
      {"link <default> con", "ok"},
      {"link con ch", "Error: unable to link channels: LOGGING_RC_ENDLESS_LOOP"},
      {"config con",
       "name=con,type=console,enabled=yes,level=INFORMATION,flags=OF_TIMESTAMP | OF_TZD | "
       "OF_TID | OF_SIGNATURE | OF_DUMPERROR | OF_HIGHLIGHT | OF_NATIVE_EOL,msgprefix=,"
       "redirect=<not redirected>,links=ch;"},
      {"unlink ch con", "ok"},
      {"unlink ch con", "Error: unable to unlink channels: LOGGING_RC_CHANNEL_DOES_NOT_EXIST"},
      {"redirect con ch", "ok"},
      {"config <default>",
       "name=<default>,type=custom,enabled=yes,level=WARNING,flags=OF_TIMESTAMP | OF_TID,"
       "msgprefix=,redirect=<not redirected>,links=<no links>,props=1,n=0x10;"},
      {"redirect con <self>", "ok"},
      {"redirect con nowhere", "Error: unable to set redirection: LOGGING_RC_CHANNEL_DOES_NOT_EXIST"},
      {"disable con", "ok"},
      {"config nowhere", "Error: unable to retrieve channel config: LOGGING_RC_CHANNEL_DOES_NOT_EXIST"},
      {"trace", "Error: tracepoint with specified id is not registered"},
      {"trace 1 1", "Error: tracepoint with specified id is not registered"},
      {"trace 1 2 3", "Error: invalid parameters"},
      {"level", "Error: invalid parameters"},
      {"bogus", "Error: unsupported command"},
  };
  for (const Case& c : cases) EXPECT_EQ(Ask(c.command), c.reply) << c.command;
  EXPECT_EQ(manager.GetRedirect("con"), "");
  ChannelConfig* copy = nullptr;
  ASSERT_EQ(manager.GetChannel("con", &copy), 0u);
  EXPECT_FALSE(copy->enabled);
  delete copy;
  EXPECT_TRUE(Exists(folder.File("t.log")));
}

TEST_F(ControlSocketTest, FramesAreCheckedBeforeAnythingRuns) {
  // "Nop--Nop" closes without a reply.
  EXPECT_EQ(AskRaw("Nop--Nop" + ControlClient::Frame("tune nop null")), "<none>");
  EXPECT_FALSE(manager.ChannelExists("nop", true));
  // Garbage in steps of 8 bytes is skipped, up to 256 bytes of it.
  EXPECT_EQ(AskRaw(std::string(256, 'x') + ControlClient::Frame("level ch")), "INFORMATION");
  EXPECT_EQ(AskRaw(std::string(264, 'x') + ControlClient::Frame("tune far null")), "<none>");
  EXPECT_FALSE(manager.ChannelExists("far", true));
  // A command of 255 bytes runs; a length of 256 is refused unread.
  std::string padded = "tune long null" + std::string(255 - 14, ' ');
  EXPECT_EQ(Ask(padded), "ok");
  EXPECT_TRUE(manager.ChannelExists("long", true));
  EXPECT_EQ(Ask("tune over null" + std::string(256 - 14, ' ')), "<none>");
  EXPECT_FALSE(manager.ChannelExists("over", true));
  // The command word is matched without case; the other words keep theirs.
  EXPECT_EQ(Ask("TUNE Trace NULL"), "ok");
  EXPECT_TRUE(manager.ChannelExists("Trace", true));
  EXPECT_FALSE(manager.ChannelExists("trace", true));
  EXPECT_EQ(Ask("LIST").find("name=Trace,type=null"), 0u);
  // A command ends at its first NUL; no word at all is no command.
  EXPECT_EQ(AskRaw(ControlClient::Frame(std::string("level ch\0tail", 13))), "INFORMATION");
  EXPECT_EQ(Ask("   "), "Error: unsupported command");
  EXPECT_EQ(Ask(""), "Error: unsupported command");
}

TEST_F(ControlSocketTest, TricklingClientIsCutOffAndTheNextServed) {
  // The slow client's frame time starts no earlier than its connection.
  const auto start = std::chrono::steady_clock::now();
  ControlClient slow(manager.GetControlPipeName());
  ASSERT_TRUE(slow.Connected());
  std::atomic<bool> stop{false};
  // Garbage, one byte at a time: the frame's time runs out long before
  // the 256 bytes allowed before a start marker.
  std::thread trickle([&] {
    while (!stop && slow.SendRaw("x")) std::this_thread::sleep_for(50ms);
  });
  ControlClient next(manager.GetControlPipeName());
  ASSERT_TRUE(next.Connected());
  ASSERT_TRUE(next.SendCommand("level ch"));
  EXPECT_EQ(next.ReadReply(20s).value_or("<none>"), "INFORMATION");
  // Served only once the slow client's frame time had run out.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  stop = true;
  trickle.join();
  size_t received = 0;
  EXPECT_TRUE(slow.ClosedByServer(5s, &received));
  EXPECT_EQ(received, 0u);
}

TEST_F(ControlSocketTest, ClientThatClosesInMidFrameFreesTheWorkerAtOnce) {
  {
    ControlClient gone(manager.GetControlPipeName());
    ASSERT_TRUE(gone.Connected());
    ASSERT_TRUE(gone.SendRaw("Log-mcsg\x20"));
    ASSERT_TRUE(WaitFor([&] { return Unread(gone.Descriptor()) == 0; }));
  }
  // Before, the worker waited out the frame's 3 s for the rest.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Ask("level ch"), "INFORMATION");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(ControlSocketTest, ConnectionOfASocketPairIsServedLikeAnAcceptedOne) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  ControlClient client(ends[0]);
  ASSERT_TRUE(client.SendCommand("tune paired null"));
  shutdown(ends[0], SHUT_WR);
  {
    UnixPipe connection(ends[1]);
    manager.ServeControlConnection(connection);
  }
  EXPECT_EQ(client.ReadReply(5s).value_or("<none>"), "ok");
  EXPECT_TRUE(manager.ChannelExists("paired", true));
}

TEST_F(ControlSocketTest, StopDoesNotWaitForATricklingClient) {
  ControlClient slow(manager.GetControlPipeName());
  ASSERT_TRUE(slow.Connected());
  ASSERT_TRUE(slow.SendRaw("Log-mc"));
  ASSERT_TRUE(WaitFor([&] { return Unread(slow.Descriptor()) == 0; }));
  ControlClient waiting(manager.GetControlPipeName());
  ASSERT_TRUE(waiting.SendCommand("tune late null"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(manager.Deinitialize(cookie), 1u);
  cookie = 0;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_FALSE(Exists(SocketPath()));
  EXPECT_TRUE(slow.ClosedByServer(5s));
}

TEST_F(ControlSocketTest, PeerOfAnotherUserIsClosedOnWithoutRunningAnything) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  // Let any user reach the socket file, so only the peer check stands.
  ASSERT_EQ(chmod(SocketPath().c_str(), 0666), 0);
  std::string name = manager.GetControlPipeName();
  auto result = UninstallerTest::RunInChild([&] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
    ControlClient client(name);
    if (!client.Connected()) {
      perror("connect");
      return 3;
    }
    // The server may have closed before the command is sent (EPIPE).
    client.SendCommand("tune intruder null");
    size_t received = 0;
    if (!client.ClosedByServer(10s, &received)) return 4;
    return received == 0 ? 0 : 5;
  });
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_FALSE(manager.ChannelExists("intruder", true));
  // Our own user is still served.
  EXPECT_EQ(Ask("level ch"), "INFORMATION");
}

// Sends data to 127.0.0.1:to from source port from, through a raw socket.
bool SendFromPort(uint16_t from, uint16_t to, const std::string& data) {
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return false;
  std::string datagram(sizeof(udphdr), '\0');
  auto* header = reinterpret_cast<udphdr*>(datagram.data());
  header->source = htons(from);
  header->dest = htons(to);
  header->len = htons(static_cast<uint16_t>(sizeof(udphdr) + data.size()));
  header->check = 0;  // no checksum: allowed for IPv4
  datagram += data;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool sent = sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
              static_cast<ssize_t>(datagram.size());
  close(fd);
  return sent;
}

bool SendFromOwnSocket(uint16_t to, const std::string& data) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(to);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool sent = sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
              static_cast<ssize_t>(data.size());
  close(fd);
  return sent;
}

TEST_F(ControlSocketTest, ExitEndsTheWorkerOnlyFromTheSystemSocketsOwnPort) {
  const uint16_t port = static_cast<uint16_t>(manager.GetSystemPort());
  ASSERT_NE(port, 0);
  // From another socket, and "exit" without its NUL from the own port: the
  // worker goes on serving.
  ASSERT_TRUE(SendFromOwnSocket(port, std::string("exit", 5)));
  EXPECT_EQ(Ask("level ch"), "INFORMATION");
  if (geteuid() != 0) GTEST_SKIP() << "needs root to send from the system socket's port";
  ASSERT_TRUE(SendFromPort(port, port, "exit"));
  EXPECT_EQ(Ask("level ch"), "INFORMATION");
  ASSERT_TRUE(SendFromPort(port, port, std::string("exit", 5)));
  EXPECT_TRUE(WaitFor([&] { return !Exists(SocketPath()); }));
}

// The control socket's path in /tmp taken by a file (another user's, when
// run as root): the manager starts without a control socket, leaves the file
// alone and says so in one line on stderr naming the path and the reason. A
// free path says nothing.
TEST(ControlSocketPathTest, APathTakenByAFileIsToldOnStderrWithItsReason) {
  const std::string path = "/tmp/logging-control-" + std::to_string(getpid()) + ".socket";
  ASSERT_FALSE(Exists(path)) << "left over from an earlier run of this process id";
  const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  struct Remove {
    std::string path;
    ~Remove() { unlink(path.c_str()); }
  } remove{path};
  ASSERT_EQ(write(fd, "planted", 7), 7);
  close(fd);
  const uid_t owner = geteuid() == 0 ? UninstallerTest::kOtherUid : geteuid();
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
  }

  UninstallerTest::TemporaryFolder folder;
  _log_init_config_t config{folder.Path().c_str(), "", "", 1, 0, 0, 0, 0};
  // Set-up waits until the worker has tried its control socket.
  const auto startSaying = [&](LoggingManager& manager, uint32_t& cookie) {
    testing::internal::CaptureStderr();
    cookie = manager.InitializeEx(&config, nullptr);
    return testing::internal::GetCapturedStderr();
  };
  {
    LoggingManager manager;
    uint32_t cookie = 0;
    EXPECT_EQ(startSaying(manager, cookie),
              "UnixPipe(" + path + "): cannot listen, no control socket: Address already in use (a file of uid " +
                  std::to_string(owner) + " is at the path)\n");
    ASSERT_NE(cookie, 0u);
    manager.Deinitialize(cookie);
  }
  struct stat info {};
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_uid, owner);
  EXPECT_EQ(info.st_size, 7);
  ASSERT_EQ(unlink(path.c_str()), 0);

  LoggingManager manager;
  uint32_t cookie = 0;
  EXPECT_EQ(startSaying(manager, cookie), "");
  ASSERT_NE(cookie, 0u);
  EXPECT_TRUE(Exists(path));
  manager.Deinitialize(cookie);
  EXPECT_FALSE(Exists(path));
}

TEST(ControlEnvironmentTest, InitAndPostInitCommandsRunInOrder) {
  UninstallerTest::ScopedEnvironment environment;
  environment.Set("LOGGING_INIT_CMD", "tune a null;;level a debug");
  environment.Set("LOGGING_POST_INIT_CMD", ";tune b null;link a b;");
  LoggingManager manager;
  _log_init_config_t config{"", "", "", 0, 0, 0, 0, 0};
  uint32_t cookie = manager.InitializeEx(&config, nullptr);
  ASSERT_NE(cookie, 0u);
  ChannelConfig* copy = nullptr;
  ASSERT_EQ(manager.GetChannel("a", &copy), 0u);
  EXPECT_EQ(copy->level, static_cast<uint32_t>(DEBUG_TRACE));
  delete copy;
  EXPECT_EQ(manager.GetLinks("b"), std::vector<std::string>{"a"});
  manager.Deinitialize(cookie);
}

TEST(ControlCommandsTest, ParseParamsTakesTheFirstOfEachName) {
  auto params = ParseParams("a=1,,b=2,a=3,c");
  EXPECT_EQ(params, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

}  // namespace
}  // namespace Logging
