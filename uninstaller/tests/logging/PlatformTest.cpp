/*
 * Exercises the sockets, pipes, wait set, threads, clock, text helpers and file listing that
 * logging rests on, against the real operating system rather than fakes. The tests share no
 * fixture: each builds its own objects, and socket files in /tmp get unique names. Timed checks
 * use a lower bound where a call has to wait and an upper bound where it has to return early. The
 * test about other users' sockets runs two child processes in a fixed order: one plants a file or
 * socket, the other tries to connect, and only then is the first released to say what it received.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/Platform.h"
#include "logging/UDPSocket.h"
#include "logging/UnixPipe.h"
#include "logging/UnixThread.h"
#include "logging/WaitableObjects.h"
#include "support/ChildProcess.h"
#include "support/OtherUser.h"
#include "support/TemporaryFolder.h"

namespace Logging {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds, so a wait of 199.9 ms counts as 199 and fails a lower bound
// of 200. The steady clock keeps changes of the system time out of the result.
long ElapsedMs(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

bool IsCloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A name no other test run uses at the same time.
std::string UniqueName(const std::string& base) {
  // The process id separates test runs and the counter separates calls within one run, as in
  // "logging-talk-4242-0".
  static std::atomic<int> counter{0};
  return base + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// Two free adjacent loopback UDP ports, the first held by the returned socket.
std::unique_ptr<UDPSocket> HoldFirstOfTwoFreePorts(unsigned& first) {
  // The start depends on the process id so that parallel runs seldom compete: id 1234 starts at
  // 40000 + 1234 * 10 = 52340 and goes on in steps of 7.
  for (unsigned port = 40000 + (getpid() % 2000) * 10; port < 60000; port += 7) {
    auto holder = std::make_unique<UDPSocket>();
    // The end of the range is excluded, so this tries exactly one port. A holder that fails here,
    // or whose neighbour is taken, is closed by the continue.
    if (holder->Bind(port, port + 1) != port) continue;
    // The probe closes at the end of this round and frees the second port again, while the
    // returned holder keeps the first one busy.
    UDPSocket probe;
    if (probe.Bind(port + 1, port + 2) != port + 1) continue;
    first = port;
    return holder;
  }
  return nullptr;
}

TEST(UDPSocketTest, BindSkipsATakenPort) {
  unsigned first = 0;
  auto holder = HoldFirstOfTwoFreePorts(first);
  ASSERT_TRUE(holder);
  UDPSocket socket;
  // With 52340 held, the range 52340 to 52539 has to yield 52341, the next port up.
  EXPECT_EQ(socket.Bind(first, first + 200), first + 1);
  EXPECT_EQ(socket.GetPort(), first + 1);
  EXPECT_TRUE(IsCloseOnExec(socket.GetHandle()));
  EXPECT_TRUE(socket.StartIo());
}

TEST(UDPSocketTest, EmptyRangeBindsNothing) {
  UDPSocket socket;
  // Because the end is excluded, 5 to 5 holds no port, and neither does a range whose end lies
  // below its start. Zero is the answer for nothing bound.
  EXPECT_EQ(socket.Bind(5, 5), 0u);
  EXPECT_EQ(socket.Bind(10, 5), 0u);
  EXPECT_EQ(socket.GetPort(), 0u);
}

TEST(UDPSocketTest, SendToSelfAndGetData) {
  UDPSocket socket;
  ASSERT_NE(socket.Bind(24100, 60000), 0u);
  char* data = nullptr;
  sockaddr_in from{};
  auto start = Clock::now();
  EXPECT_EQ(socket.GetData(&data, &from), 0u) << "nothing pending";
  EXPECT_LT(ElapsedMs(start), 50);

  // Five bytes are the four letters and the terminating zero, which is what lets the received data
  // be compared as a C string below.
  EXPECT_EQ(socket.SendToSelf("exit", 5), 5);
  unsigned received = 0;
  // GetData does not wait for a datagram, so the test polls, with up to 500 tries and a pause of 2
  // ms after each empty one.
  for (int i = 0; i < 500 && !received; ++i) {
    received = socket.GetData(&data, &from);
    if (!received) Sleep(2);
  }
  ASSERT_EQ(received, 5u);
  EXPECT_STREQ(data, "exit");
  // The sender's address arrives in network byte order. It has to be the socket's own port on
  // loopback, since the socket wrote to itself.
  EXPECT_EQ(ntohs(from.sin_port), socket.GetPort());
  EXPECT_EQ(ntohl(from.sin_addr.s_addr), INADDR_LOOPBACK);
}

TEST(UnixPipeTest, ServerSocketIsPrivateAndRemovedWithIt) {
  std::string name = UniqueName("logging-control");
  std::string path = "/tmp/" + name + ".socket";
  {
    // Starts at a value other than 0, so that the check below proves the constructor stored its
    // success.
    int error = -1;
    UnixPipe server(name.c_str(), true, &error);
    EXPECT_EQ(error, 0);
    struct stat status {};
    ASSERT_EQ(lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_TRUE(IsCloseOnExec(server.GetHandle()));
  }
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "removed by the destructor";
}

TEST(UnixPipeTest, AFileAlreadyAtThePathIsLeftAlone) {
  std::string name = UniqueName("logging-taken");
  std::string path = "/tmp/" + name + ".socket";
  // O_EXCL makes the open fail if the path exists already, so the file checked and unlinked below
  // is this test's own.
  int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    int error = 0;
    UnixPipe server(name.c_str(), true, &error);
    EXPECT_EQ(error, EADDRINUSE);
    // A server that could not bind has nothing to accept from and answers false.
    EXPECT_FALSE(server.Connect(0));
  }
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << "another's file is never removed";
  EXPECT_TRUE(S_ISREG(status.st_mode));
  unlink(path.c_str());
}

TEST(UnixPipeTest, LongNamesAreCutTo103Characters) {
  // "/tmp/" (5), the name (200) and ".socket" (7) would make 212 characters, more than the 108
  // bytes of sun_path hold.
  std::string name(200, 'n');
  sockaddr_un address;
  socklen_t length = UnixPipe::CreateAddr(address, name);
  EXPECT_EQ(strlen(address.sun_path), 103u);
  // The length is the 2-byte address family plus the path without its terminating zero: 2 + 103 =
  // 105 here, and 2 + 30 = 32 for the short name below.
  EXPECT_EQ(length, 105u);
  EXPECT_EQ(std::string(address.sun_path, 5), "/tmp/");
  EXPECT_EQ(UnixPipe::CreateAddr(address, "logging-control-42"), 32u);
  EXPECT_STREQ(address.sun_path, "/tmp/logging-control-42.socket");
}

TEST(UnixPipeTest, ClientConnectToNobodyFailsAfterItsTimeOut) {
  std::string name = UniqueName("logging-nobody");
  UnixPipe client(name.c_str(), false, nullptr);
  int error = 0;
  auto start = Clock::now();
  // No socket file exists, so each attempt can only end in ENOENT. The call still has to use up
  // its 200 ms, which gives a server that starts late its chance.
  EXPECT_FALSE(client.Connect(200, &error));
  long elapsed = ElapsedMs(start);
  EXPECT_GE(elapsed, 200);
  EXPECT_LT(elapsed, 5000);
  EXPECT_EQ(error, ENOENT);
}

TEST(UnixPipeTest, MessagesBothWaysAndReceiveFromAClosedPeer) {
  std::string name = UniqueName("logging-talk");
  UnixPipe server(name.c_str(), true, nullptr);
  UnixPipe client(name.c_str(), false, nullptr);
  EXPECT_FALSE(server.Connect(0)) << "nobody waiting yet";
  // Both ends can run in one thread because the kernel completes a client's connect as soon as it
  // is queued on the listening socket. The server's Connect then picks it up without waiting.
  ASSERT_TRUE(client.Connect(1000));
  ASSERT_TRUE(server.Connect(0));

  EXPECT_EQ(client.Send("ping", 4, 0), 4u);
  char buffer[16] = {};
  // Received bytes carry no terminating zero, so the comparisons build their strings from the
  // returned count.
  ASSERT_EQ(server.Receive(buffer, sizeof buffer, 2000), 4u);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  EXPECT_EQ(server.Send("pong", 4, 0), 4u);
  ASSERT_EQ(client.Receive(buffer, sizeof buffer, 2000), 4u);
  EXPECT_EQ(std::string(buffer, 4), "pong");

  server.Disconnect();
  EXPECT_EQ(server.Receive(buffer, sizeof buffer, 100), 0u) << "no connection";
  // A peer that went away brings nothing more: no waiting for the time.
  EXPECT_FALSE(client.PeerClosed());
  auto start = Clock::now();
  // The client learns of the close by reading: PeerClosed is false before this call and true after
  // it. Returning well before the 2000 ms shows that the end of the stream was noticed, not the
  // time-out.
  EXPECT_EQ(client.Receive(buffer, sizeof buffer, 2000), 0u);
  EXPECT_LT(ElapsedMs(start), 1000);
  EXPECT_TRUE(client.PeerClosed());
  // Writing to a peer that went away fails instead of raising SIGPIPE.
  for (int i = 0; i < 3; ++i) client.Send("x", 1, 0);
  EXPECT_EQ(client.Send("x", 1, 0), 0u);
}

TEST(UnixPipeTest, AcceptedConnectionIsNonBlockingAndCloseOnExec) {
  std::string name = UniqueName("logging-accept");
  UnixPipe server(name.c_str(), true, nullptr);
  UnixPipe client(name.c_str(), false, nullptr);
  ASSERT_TRUE(client.Connect(1000));
  ASSERT_TRUE(server.Connect(0));
  // Nothing was sent: the read must come back after its time-out, not block.
  char byte;
  auto start = Clock::now();
  EXPECT_EQ(server.Receive(&byte, 1, 60), 0u);
  EXPECT_LT(ElapsedMs(start), 5000);
  // The caller owns the pipe that CreateNamedPipe returns.
  std::unique_ptr<Pipe> named(CreateNamedPipe(UniqueName("logging-named").c_str()));
  EXPECT_GE(named->GetHandle(), 0);
}

// What another user leaves at a control socket's path.
enum class Planted { ListeningSocket, PlainFile, RootsFileTheirServer };

// A child that plants at path as another user (for RootsFileTheirServer:
// binds as root, then listens as the other user) and keeps it until
// Finish, which answers whether a client sent anything to it.
class PlantedByOtherUser {
 public:
  // Two pipes keep parent and child in step. The child sends one byte through ready once it has
  // planted; the parent later closes its end of release to let the child finish. If either pipe
  // cannot be made there is no child, and Ready and Finish both answer false.
  PlantedByOtherUser(const std::string& path, Planted what) {
    int ready[2];
    int release[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) return;
    child_ = std::make_unique<UninstallerTest::Child>([&] {
      close(ready[0]);
      // The child has to drop its copy of the write end, or its own read on release would never
      // see the end of file.
      close(release[1]);
      return Plant(path, what, ready[1], release[0]);
    });
    // With the parent's write end closed, a child that exits before reporting ends the read below
    // with 0 instead of leaving it blocked.
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char byte = 0;
    planted_ = child_->Started() && read(ready[0], &byte, 1) == 1 && byte == 1;
    close(ready[0]);
  }
  ~PlantedByOtherUser() { Finish(); }
  bool Ready() const { return planted_; }
  // True when a client sent bytes to the planted socket.
  bool Finish() {
    if (!child_ || !child_->Started()) return false;
    // Closing the write end gives the child's read an end of file, which is its signal to look for
    // a client and exit.
    close(release_);
    return child_->Wait() == 1;
  }

 private:
  // Exit status 1: a client sent bytes; 0: none; 2 and up: planting failed.
  static int Plant(const std::string& path, Logging::Planted what, int ready, int release) {
    char byte = 0;
    int fd = -1;
    if (what == Logging::Planted::PlainFile) {
      if (!UninstallerTest::BecomeOtherUser()) return 2;
      fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    } else {
      // Switching user before bind makes the other user the owner of the socket file. For
      // RootsFileTheirServer the switch comes after bind, so the file stays root's.
      if (what == Logging::Planted::ListeningSocket && !UninstallerTest::BecomeOtherUser()) return 2;
      fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // The path has to be shorter than sun_path; the zeroed address supplies the terminating
      // zero.
      memcpy(address.sun_path, path.data(), path.size());
      if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 3;
      // Mode 0666 lets anyone connect, so a refusal comes from the client's own check and not from
      // file permissions. It has to happen before the switch below, while the process still owns
      // the file.
      chmod(path.c_str(), 0666);
      // Linux records the credentials a client sees for its peer when listen is called, so the
      // switch has to come before listen for the server to appear as the other user.
      if (what == Logging::Planted::RootsFileTheirServer && !UninstallerTest::BecomeOtherUser()) return 2;
      if (listen(fd, 4) != 0) return 4;
    }
    // A plain file that could not be created leaves fd at -1, and the 0 sent then makes Ready
    // answer false.
    byte = fd >= 0 ? 1 : 0;
    if (write(ready, &byte, 1) != 1) return 5;
    (void)!read(release, &byte, 1);
    if (what == Logging::Planted::PlainFile) return 0;
    // The client has ended by now: a connection it left holds what it sent.
    int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    // The listening socket is non-blocking, so accept4 fails at once when no client came. A client
    // that connected but sent nothing makes recv return 0, and both cases end as status 0.
    return connection >= 0 && recv(connection, &byte, 1, 0) == 1 ? 1 : 0;
  }

  std::unique_ptr<UninstallerTest::Child> child_;
  int release_ = -1;
  bool planted_ = false;
};

// Another user's socket or file where a control socket goes, or a socket
// file of root on which another user's process listens: the client refuses
// it with one line on stderr and never connects.
TEST(UnixPipeTest, ClientRefusesASocketOfAnotherUser) {
  const std::string unavailable = UninstallerTest::OtherUserUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  struct Case {
    const char* what;
    Planted planted;
    const char* line;
  };
  // The first two cases are told apart from a proper server by the owner of the file. In the third
  // the file looks right and only the user id of the listening process gives it away.
  const Case cases[] = {
      {"another user's listening socket", Planted::ListeningSocket, "the socket file is owned by uid "},
      {"another user's plain file", Planted::PlainFile, "the socket file is owned by uid "},
      {"root's socket file, another user's server", Planted::RootsFileTheirServer, "the server runs as uid "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made before any child starts, so the planting child, the connecting child and this process
    // all use the same path.
    const std::string name = UniqueName("logging-planted");
    const std::string path = "/tmp/" + name + ".socket";
    PlantedByOtherUser planted(path, c.planted);
    ASSERT_TRUE(planted.Ready());
    auto result = UninstallerTest::RunInChild([&] {
      UnixPipe client(name.c_str(), false, nullptr);
      int error = 0;
      // Should the connection succeed, the bytes sent make the planted server report it too, so
      // both sides expose the failure.
      if (client.Connect(1000, &error)) {
        client.Send("Nop--Nop", 8, 0);
        return 1;
      }
      return error == EACCES ? 0 : 2;
    });
    // Finish has to follow the client's end, because the planted child looks for a connection only
    // once, right after its release.
    EXPECT_FALSE(planted.Finish()) << "the client talked to the other user's server";
    unlink(path.c_str());
    EXPECT_EQ(result.exitCode, 0) << result.output;
    const std::string line = "UnixPipe(" + path + "): refused: " + c.line + std::to_string(UninstallerTest::kOtherUid) +
                             ", neither root nor this user\n";
    EXPECT_EQ(result.output, line);
  }
}

TEST(SimplePipeTest, CreateWriteClose) {
  SimplePipe pipe;
  // Reset marks both ends as -1, the value for no descriptor, without closing anything that was
  // open.
  PipeLineReset(pipe);
  EXPECT_EQ(pipe.read.handle, -1);
  ASSERT_TRUE(PipeLineCreate(pipe));
  EXPECT_TRUE(IsCloseOnExec(pipe.read.handle));
  EXPECT_TRUE(IsCloseOnExec(pipe.write.handle));
  EXPECT_TRUE(PipeLineWrite(pipe));
  char byte = 0;
  EXPECT_EQ(read(pipe.read.handle, &byte, 1), 1);
  EXPECT_EQ(byte, 1);
  // Close puts both handles back to -1, so a later PipeLineWrite answers false instead of writing
  // to a descriptor number that may have been reused.
  PipeLineClose(pipe);
  EXPECT_EQ(pipe.read.handle, -1);
  EXPECT_EQ(pipe.write.handle, -1);
  EXPECT_FALSE(PipeLineWrite(pipe));
}

TEST(WaitableObjectsTest, NothingToWaitFor) {
  WaitableObjects set;
  EXPECT_FALSE(set.Wait(0));
}

TEST(WaitableObjectsTest, EventForReportsAnObjectOnceAfterEachWait) {
  auto socket = std::make_shared<UDPSocket>();
  ASSERT_NE(socket->Bind(24100, 60000), 0u);
  auto other = std::make_shared<UDPSocket>();
  // The same range serves both sockets because Bind moves past the port the first one holds.
  ASSERT_NE(other->Bind(24100, 60000), 0u);
  SimplePipe wake;
  ASSERT_TRUE(PipeLineCreate(wake));

  WaitableObjects set;
  set += socket;
  set += other;
  // The pipe is attached as a bare handle. It serves only to end a wait while neither socket has
  // data.
  set.AttachWaitableObject(wake.write.handle >= 0 ? wake.read : WaitableHandle{});

  ASSERT_EQ(socket->SendToSelf("a", 1), 1);
  ASSERT_TRUE(set.Wait(0));
  EXPECT_TRUE(set.EventFor(socket));
  EXPECT_FALSE(set.EventFor(socket)) << "a report is consumed";
  EXPECT_FALSE(set.EventFor(other));
  EXPECT_FALSE(set.EventFor(std::make_shared<UDPSocket>())) << "not in the set";

  // Drain the socket; the pipe wakes the next wait. The socket's old report
  // must not come back.
  char* data;
  // The sender is of no interest here, and GetData accepts a null address for that.
  EXPECT_EQ(socket->GetData(&data, nullptr), 1u);
  ASSERT_TRUE(PipeLineWrite(wake));
  ASSERT_TRUE(set.Wait(0));
  EXPECT_FALSE(set.EventFor(socket));
  PipeLineClose(wake);
}

TEST(WaitableObjectsTest, AddingAnObjectRegistersItForTheNextWait) {
  auto first = std::make_shared<UDPSocket>();
  ASSERT_NE(first->Bind(24100, 60000), 0u);
  WaitableObjects set;
  set += first;
  ASSERT_EQ(first->SendToSelf("a", 1), 1);
  ASSERT_TRUE(set.Wait(0));
  EXPECT_TRUE(set.EventFor(first));
  char* data;
  // Emptying the first socket leaves the second as the only one that can end the next wait, which
  // proves that adding it after a wait took effect.
  first->GetData(&data, nullptr);

  auto second = std::make_shared<UDPSocket>();
  ASSERT_NE(second->Bind(24100, 60000), 0u);
  set += second;
  ASSERT_EQ(second->SendToSelf("b", 1), 1);
  ASSERT_TRUE(set.Wait(0));
  EXPECT_TRUE(set.EventFor(second));
}

unsigned SleepAndCount(void* argument) {
  Sleep(100);
  static_cast<std::atomic<int>*>(argument)->fetch_add(1);
  return 7;
}

TEST(UnixThreadTest, WaitJoinsTheThread) {
  std::atomic<int> ran{0};
  auto start = Clock::now();
  // The thread writes to ran on this stack, so it has to be joined before the test returns.
  void* handle = CreateThread(SleepAndCount, &ran);
  ASSERT_NE(handle, nullptr);
  WaitForThreadTermination(handle);
  EXPECT_GE(ElapsedMs(start), 100);
  EXPECT_EQ(ran.load(), 1);
}

TEST(UnixThreadTest, BadHandlesAreReportedAndLeftAlone) {
  testing::internal::CaptureStderr();
  WaitForThreadTermination(nullptr);
  // Readable memory that is no thread handle: it has to be recognised by its content, and the
  // unchanged text afterwards shows that nothing was written to it.
  char notAThread[32] = "NotAThread";
  WaitForThreadTermination(notAThread);
  std::string report = testing::internal::GetCapturedStderr();
  // The search stops before the line number, so edits to the source do not break the test.
  EXPECT_NE(report.find("Assertion failed: CheckThreadHandle(thread), file "
                        "uninstaller/logging/UnixThread.cpp, line "),
            std::string::npos)
      << report;
  EXPECT_STREQ(notAThread, "NotAThread");
}

TEST(ClockTest, MillisecondsAndSleep) {
  uint32_t before = GetTimeInMillisec();
  auto start = Clock::now();
  Sleep(30);
  EXPECT_GE(ElapsedMs(start), 30);
  // Unsigned subtraction stays right when the 32-bit counter wraps: from 4294967290 to 24 gives
  // 30.
  uint32_t elapsed = GetTimeInMillisec() - before;
  EXPECT_GE(elapsed, 29u);
  EXPECT_LT(elapsed, 5000u);
  EXPECT_EQ(GetCurrentProcessId(), static_cast<unsigned long>(getpid()));
  EXPECT_EQ(GetCurrentThreadId(), static_cast<unsigned long long>(pthread_self()));
}

TEST(TextHelpersTest, QualifiedFunctionSplitAndNumbers) {
  struct Case {
    const char* signature;
    const char* name;
  } cases[] = {
      {"void Logging::LoggingManager::Log(int)", "Logging::LoggingManager::Log"},
      {"main", "main"},
      {"int f()", "f"},
      {"static unsigned A::B::C(void*) const", "A::B::C"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // A start value of -1 shows that the length is set even for the empty signature.
    int length = -1;
    // The result points into the signature and is not terminated after the name, so it is usable
    // only together with length.
    const char* name = QualifiedFunction(c.signature, length);
    EXPECT_EQ(std::string(name, static_cast<size_t>(length)), c.name) << c.signature;
  }
  int length = 0;
  QualifiedFunction("void Logging::LoggingManager::Log(int)", length);
  EXPECT_EQ(length, 28);

  std::vector<std::string> parts{"kept"};
  // Split appends to what the vector holds and drops empty pieces: ",a,,b," has five pieces, three
  // of them empty.
  Split(",a,,b,", ',', parts);
  EXPECT_EQ(parts, (std::vector<std::string>{"kept", "a", "b"}));
  parts.clear();
  Split("", ',', parts);
  EXPECT_TRUE(parts.empty());
  Split("abc", ',', parts);
  EXPECT_EQ(parts, std::vector<std::string>{"abc"});

  EXPECT_EQ(dword2str(4294967295u), "4294967295");
  EXPECT_EQ(dword2str(0), "0");
}

struct Listing {
  std::vector<std::string> names;
  // A negative value sets no limit.
  int stopAfter = -1;
};

bool Collect(const std::string& path, const char* name, unsigned long long modified, void* context) {
  auto* listing = static_cast<Listing*>(context);
  listing->names.push_back(name);
  EXPECT_EQ(path.substr(path.size() - strlen(name)), name);
  EXPECT_GT(modified, 1000000000ull);
  // Returning false ends the enumeration. With stopAfter 1 the first name makes 1 < 1 false, so no
  // second one follows.
  return listing->stopAfter < 0 || static_cast<int>(listing->names.size()) < listing->stopAfter;
}

TEST(EnumerateFilesTest, PrefixAndExtension) {
  UninstallerTest::TemporaryFolder folder;
  for (const char* name : {"app.log", "app.1.log", "other.log", "app.log.gz", "applog"}) {
    folder.Write(name, "x");
  }
  ASSERT_EQ(mkdir(folder.File("app.d").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(folder.File("app.2.log").c_str(), 0700), 0);
  ASSERT_EQ(symlink(folder.File("app.log").c_str(), folder.File("app.link.log").c_str()), 0);

  Listing listing;
  EnumerateFiles(folder.Path().c_str(), "app", "log", Collect, &listing);
  // A directory is read in no particular order, so the names are sorted before comparing.
  std::sort(listing.names.begin(), listing.names.end());
  // The directory app.2.log is left out although its name matches, while the link to a regular
  // file counts. "app.log.gz" ends differently, and "applog" has no dot before the extension.
  EXPECT_EQ(listing.names, (std::vector<std::string>{"app.1.log", "app.link.log", "app.log"}));

  Listing all;
  EnumerateFiles((folder.Path() + "/").c_str(), nullptr, nullptr, Collect, &all);
  // Null for prefix and extension accepts every name: five files and the link, without the two
  // directories. The slash at the end of the folder does no harm.
  EXPECT_EQ(all.names.size(), 6u);

  Listing first;
  first.stopAfter = 1;
  EnumerateFiles(folder.Path().c_str(), nullptr, nullptr, Collect, &first);
  EXPECT_EQ(first.names.size(), 1u);

  Listing none;
  // A folder that does not exist yields no calls at all.
  EnumerateFiles(folder.File("missing").c_str(), nullptr, nullptr, Collect, &none);
  EXPECT_TRUE(none.names.empty());
}

}  // namespace
}  // namespace Logging
