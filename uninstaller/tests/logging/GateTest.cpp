// The UDP gate: packets a gate sends, what a listening manager takes from
// a datagram (and what it refuses), channel lists, the filter, the sender
// check and the trace redirector. The sending side is the process's Logger
// (a gate names its own default channel after Logger's); the receiving side
// is a manager of the test's own.
#include "logging/GateBackend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/CountingTracer.h"
#include "logging/LoggingManager.h"
#include "logging/Serializer.h"
#include "support/ChildProcess.h"
#include "support/LogTo.h"
#include "support/OtherUser.h"
#include "support/WaitFor.h"

namespace Logging {
namespace {

using UninstallerTest::LogTo;
using UninstallerTest::WaitFor;

// A UDP socket of the test on 127.0.0.1 at a port of the system's choice;
// with shared, other sockets may bind the same port (SO_REUSEADDR).
class TestSocket {
 public:
  // Port 0 lets the system choose, and getsockname() then tells the choice. SO_REUSEADDR has to be
  // set before bind() to have an effect on it, and a second socket must set it as well to share
  // the port.
  explicit TestSocket(bool shared = false) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (shared) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = Address(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~TestSocket() { close(fd_); }
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;

  static sockaddr_in Address(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
  uint16_t Port() const { return port_; }
  // An empty datagram is valid too: zero bytes sent equal the size asked for.
  bool SendTo(uint16_t port, const std::string& data) {
    sockaddr_in address = Address(port);
    return sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
           static_cast<ssize_t>(data.size());
  }
  // One datagram, or nothing within the time; fromPort receives the
  // sender's port.
  bool Receive(std::string& data, int timeoutMs = 20000, uint16_t* fromPort = nullptr) {
    // With a timeout of 0 this only looks at what has already arrived, which is how tests show
    // that nothing was answered.
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, timeoutMs) <= 0) return false;
    // Larger than any UDP payload, so a datagram is never cut and its size can be compared
    // exactly.
    data.resize(65536);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t got = recvfrom(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) return false;
    data.resize(static_cast<size_t>(got));
    if (fromPort) *fromPort = ntohs(from.sin_port);
    return true;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A second UDP socket on port, bound to address (IPv4 or IPv6 text) with
// SO_REUSEADDR; -1 with errno when it cannot be made.
int BindShared(const char* address, uint16_t port) {
  sockaddr_storage storage{};
  socklen_t size = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // Both pointers view the same storage; whichever text form parses decides the family and the
  // length handed to bind().
  if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    size = sizeof *v4;
  } else if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    size = sizeof *v6;
  } else {
    errno = EINVAL;
    return -1;
  }
  int fd = socket(storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd == -1) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0) {
    // close() may overwrite errno, and the callers report it or test it for EAFNOSUPPORT.
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Builds a valid packet with fixed fields. Tests find the 3 and the 4 again as module and code,
// and the default level as INFORMATION. Its layout is a header of 68 bytes, the message with a
// NUL, then the channel with a NUL.
std::string Packet(const std::string& channel, const std::string& message, int level = 2) {
  std::vector<char> out;
  NetPacket::Build(out, 1, level, 3, 4, 99, "2026-01-02 03:04:05:006 ", message.data(), message.size(), channel);
  return std::string(out.begin(), out.end());
}

// Copied with memcpy because a field inside a string need not be aligned for a 32-bit read.
uint32_t Le(const std::string& data, size_t offset) {
  uint32_t value = 0;
  memcpy(&value, data.data() + offset, 4);
  return value;
}
void SetLe(std::string& data, size_t offset, uint32_t value) { memcpy(&data[offset], &value, 4); }

CustomConfig Custom(CountingTracer& tracer) {
  CustomConfig config;
  // The channel calls into the tracer through this pointer, so the tracer has to live longer than
  // the channel.
  config.TracerIf = &tracer.table;
  config.level = DEBUG_TRACE;
  config.flags = 0;
  return config;
}

GateConfig Gate(uint16_t port, bool filter) {
  GateConfig config;
  config.server = "127.0.0.1";
  config.port = port;
  // With the filter on, the gate first asks the receiver for its channel list and then drops by
  // itself what the receiver would not take.
  config.filter = filter;
  config.level = DEBUG_TRACE;
  return config;
}

std::vector<std::string> Texts(CountingTracer& tracer) {
  std::vector<std::string> texts;
  for (const TracedEvent& event : tracer.Events()) {
    // Each 16-bit unit is narrowed to a char, which is exact for the ASCII texts used here.
    texts.emplace_back(event.text.begin(), event.text.end());
  }
  return texts;
}

// Tells how many events a gate really sent, so a test can see a dropped event at once and need not
// wait for a packet that never comes. A failed lookup leaves 0.
uint32_t Serial(const char* channel) {
  uint32_t serial = 0;
  Logger.GetDWordProperty(channel, "serial", serial);
  return serial;
}

// A listening manager with the default channel "in".
class GateTest : public testing::Test {
 protected:
  void SetUp() override {
    _log_init_config_t config{"", "", "", 0, 1, 0, 0, 0};
    cookie = receiver.InitializeEx(&config, nullptr);
    ASSERT_NE(cookie, 0u);
    port = static_cast<uint16_t>(receiver.GetReceiverPort());
    ASSERT_NE(port, 0);
    ASSERT_EQ(receiver.TuneChannel("in", Custom(in)), 0u);
    ASSERT_EQ(receiver.SetDefaultChannel("in"), 0u);
  }
  void TearDown() override {
    // Logger belongs to the process and outlives the test, so its gates must go or they would leak
    // into the next one. The receiver is stopped before the owner lookup is put back, so it judges
    // its last datagrams by the test's lookup.
    Logger.RemoveAllChannels();
    receiver.Deinitialize(cookie);
    SetUdpOwnerLookupForTest(nullptr);
  }
  // Sends a sentinel packet and waits for it, so everything sent before it
  // from the same socket has been handled.
  bool Settle(TestSocket& socket) {
    // Any accepted event raises the count, so this marks the sentinel only where the packets
    // before it are to be refused or have already been counted.
    size_t before = in.Events().size();
    if (!socket.SendTo(port, Packet("in", "sentinel"))) return false;
    return WaitFor([&] { return in.Events().size() > before; });
  }

  // Tracers outlive the receiver's channels that call them.
  CountingTracer in;
  CountingTracer x;
  CountingTracer trace;
  LoggingManager receiver;
  uint32_t cookie = 0;
  uint16_t port = 0;
};

TEST(NetPacketTest, LongMessageIsCutToExactlyOneDatagram) {
  TestSocket server;
  ASSERT_EQ(Logger.TuneChannel("big", Gate(server.Port(), false)), 0u);
  std::string message(20000, 'm');
  LogTo(Logger, "big", WARNING, "%s", message.c_str());
  std::string datagram;
  ASSERT_TRUE(server.Receive(datagram));
  // Removed before the first ASSERT on the result, which would return from the test and leave the
  // channel in Logger.
  Logger.RemoveAllChannels();
  ASSERT_EQ(datagram.size(), 16384u);
  EXPECT_EQ(datagram.compare(0, 4, "NpSg"), 0);
  EXPECT_EQ(Le(datagram, 4), 16384u);
  EXPECT_EQ(Le(datagram, 8), 1u);
  EXPECT_EQ(Le(datagram, 12), static_cast<uint32_t>(WARNING));
  // Offset 32 holds the end of the message and offset 36 the start of the channel, one NUL later.
  // A header of 68, a message of 16311, its NUL and "big" with its NUL add up to 16384, so a
  // longer channel name shortens the message.
  EXPECT_EQ(Le(datagram, 32), 68u + 16314u - 3u);
  EXPECT_EQ(Le(datagram, 36), Le(datagram, 32) + 1);
  ASSERT_TRUE(NetPacket::Verify(datagram.data(), datagram.size()));
  NetPacket packet(datagram.data());
  EXPECT_STREQ(packet.GetSourceChannel(), "big");
  EXPECT_EQ(std::string(packet.GetMessage(), packet.GetMessageLength()), std::string(16314 - 3, 'm'));
}

TEST_F(GateTest, EventsArriveAndTheDefaultChannelTravelsAsTheEmptyName) {
  ASSERT_EQ(Logger.TuneChannel("in", Gate(port, false)), 0u);
  ASSERT_EQ(Logger.TuneChannel("own", Gate(port, false)), 0u);
  // An event of Logger's default channel is sent with an empty channel name, and the receiver
  // gives it to its own default. "own" therefore arrives in "in" although the receiver has no
  // channel of that name.
  ASSERT_EQ(Logger.SetDefaultChannel("own"), 0u);
  LogTo(Logger, "in", INFORMATION, "named %d", 1);
  LogTo(Logger, "own", INFORMATION, "default");
  ASSERT_TRUE(WaitFor([&] { return in.Events().size() == 2; }));
  EXPECT_EQ(Texts(in), (std::vector<std::string>{"named 1", "default"}));
  EXPECT_EQ(in.Events()[0].channel, "in");
}

TEST_F(GateTest, FilterSendsOnlyWhatTheReceiverTakes) {
  CustomConfig record = Custom(x);
  // The receiver's level is what the sending gate has to apply: INFORMATION stays behind, WARNING
  // itself passes.
  record.level = WARNING;
  ASSERT_EQ(receiver.TuneChannel("x", record), 0u);
  ASSERT_EQ(Logger.TuneChannel("x", Gate(port, true)), 0u);
  ASSERT_EQ(Logger.TuneChannel("y", Gate(port, true)), 0u);
  LogTo(Logger, "x", INFORMATION, "below");
  LogTo(Logger, "x", WARNING, "at");
  LogTo(Logger, "x", ERROR_TRACE, "above");
  LogTo(Logger, "y", CRITICAL_ERROR, "unknown there");
  EXPECT_EQ(Serial("x"), 2u);
  // A channel missing from the receiver's list is dropped whatever its level.
  EXPECT_EQ(Serial("y"), 0u);
  ASSERT_TRUE(WaitFor([&] { return x.Events().size() == 2; }));
  EXPECT_EQ(Texts(x), (std::vector<std::string>{"at", "above"}));
}

// A one-datagram channel list naming x, enabled or not.
std::string ListOfX(bool enabled) {
  Serializer out;
  out.WriteString("x");
  out.WriteDword(0);
  NullConfig record;
  record.enabled = enabled;
  record.level = DEBUG_TRACE;
  StoreToStream(out, record);
  // The length is given because the header contains NUL bytes. It is the tag, a size still zero
  // and an entry count of one; the size is filled in once the entry has been appended.
  std::string datagram("LpSg\0\0\0\0\x01\0\0\0", 12);
  datagram.append(out.Data().begin(), out.Data().end());
  SetLe(datagram, 4, static_cast<uint32_t>(datagram.size()));
  return datagram;
}

TEST(GateListTest, ListIsTakenOnlyFromTheConfiguredServer) {
  TestSocket server;
  TestSocket imposter;
  ASSERT_EQ(Logger.TuneChannel("x", Gate(server.Port(), true)), 0u);
  std::string request;
  uint16_t gatePort = 0;
  // Tuning alone makes a filtering gate send its request. The sender's port is kept, as that is
  // where a list has to be sent.
  ASSERT_TRUE(server.Receive(request, 20000, &gatePort));
  EXPECT_EQ(request, std::string("GpSg\x08\0\0\0", 8));
  // The imposter's list would drop every event of x; the server's passes it.
  ASSERT_TRUE(imposter.SendTo(gatePort, ListOfX(false)));
  ASSERT_TRUE(server.SendTo(gatePort, ListOfX(true)));
  LogTo(Logger, "x", INFORMATION, "passes");
  EXPECT_EQ(Serial("x"), 1u);
  Logger.RemoveAllChannels();
}

TEST_F(GateTest, TwoPacketsInOneDatagramAfterGarbage) {
  TestSocket sender;
  // The stray tags must not swallow what follows. Behind each of them the next four bytes, "NpSg",
  // are read as a size far beyond the datagram, so the scan has to move on and find the real
  // packet. The second packet has an empty channel and goes to the default one.
  ASSERT_TRUE(sender.SendTo(port, "junkNpSg" + Packet("in", "first") + "GpSg" + Packet("", "second")));
  ASSERT_TRUE(WaitFor([&] { return in.Events().size() == 2; }));
  EXPECT_EQ(Texts(in), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(in.Events()[0].level, INFORMATION);
  EXPECT_EQ(in.Events()[0].module, 3);
  EXPECT_EQ(in.Events()[0].code, 4);
}

TEST_F(GateTest, HostilePacketsAreRefused) {
  struct Case {
    const char* what;
    std::string datagram;
  };
  std::vector<Case> cases;
  // Each case starts from a packet that would be accepted and spoils one thing, so a refusal can
  // only come from that.
  auto mutate = [](auto change) {
    std::string packet = Packet("in", "evil");
    change(packet);
    return packet;
  };
  // One byte less than the 68 of the header.
  cases.push_back({"short header", Packet("in", "evil").substr(0, 67)});
  // The whole packet is 76 bytes. 72 cut it right behind "evil", while its size field still says
  // 76.
  cases.push_back({"cut inside", Packet("in", "evil").substr(0, 72)});
  cases.push_back({"size below header", mutate([](std::string& p) { SetLe(p, 4, 67); })});
  cases.push_back({"size beyond datagram", mutate([](std::string& p) { SetLe(p, 4, 4096); })});
  cases.push_back({"message end before header", mutate([](std::string& p) { SetLe(p, 32, 10); })});
  // So close to the top of 32 bits that adding a few bytes wraps round to a small number, which a
  // careless range check would accept.
  cases.push_back({"message end beyond", mutate([](std::string& p) { SetLe(p, 32, 0xFFFFFFF0u); })});
  cases.push_back({"channel beyond", mutate([](std::string& p) { SetLe(p, 36, 0x7FFFFFFFu); })});
  cases.push_back({"channel inside header", mutate([](std::string& p) { SetLe(p, 36, 8); })});
  // Fills bytes 40 to 67, the whole rest of the header, so a reader looking for the end of the
  // timestamp would run on into the message.
  cases.push_back({"timestamp without NUL", mutate([](std::string& p) { memset(&p[40], 'T', 28); })});
  cases.push_back({"channel without NUL", mutate([](std::string& p) { p.back() = 'n'; })});
  // Offset 32 holds 72 here, the position of the NUL behind "evil".
  cases.push_back({"message without NUL", mutate([](std::string& p) { p[Le(p, 32)] = 'z'; })});
  cases.push_back({"pattern channel", Packet("re:.*", "evil")});
  cases.push_back({"blank in channel", Packet("in x", "evil")});
  cases.push_back({"unknown channel", Packet("nosuch", "evil")});
  cases.push_back({"hive leaving", Packet("in#../x", "evil")});
  cases.push_back({"hive alone", Packet("#hive", "evil")});
  cases.push_back({"list request too short", std::string("GpSg\x04\0\0\0", 8)});
  cases.push_back({"list request too long", std::string("GpSg\xff\0\0\0", 8)});
  cases.push_back({"list answer", std::string("LpSg\x0c\0\0\0\0\0\0\0", 12)});
  cases.push_back({"empty", std::string()});
  TestSocket sender;
  for (const Case& c : cases) ASSERT_TRUE(sender.SendTo(port, c.datagram)) << c.what;
  // The sentinel comes from the same socket, so once it is there all the cases before it have been
  // dealt with.
  ASSERT_TRUE(Settle(sender));
  EXPECT_EQ(Texts(in), std::vector<std::string>{"sentinel"});
  std::string data;
  EXPECT_FALSE(sender.Receive(data, 0)) << "nothing is answered";
  // A refused name must not leave a channel behind in the receiver either, or strangers could fill
  // its table.
  auto map = receiver.GetAccessMap();
  for (const char* name : {"nosuch", "re:.*", "in x", "in#../x"}) EXPECT_EQ(map.count(name), 0u) << name;
}

// Atomic because the receiver looks ports up on a thread other than the one that sets it.
std::atomic<uint16_t> foreignPort{0};
// Gives a single port to a made-up user and asks the real lookup about all others, so the settling
// socket is still accepted.
bool ForeignOwner(uint16_t port, uint32_t& uid) {
  if (port == foreignPort.load()) {
    uid = geteuid() + 4242;
    return true;
  }
  return LookUpUdpOwner(port, uid);
}

TEST_F(GateTest, SendersOfOtherUsersAreDropped) {
  TestSocket own;
  uint32_t uid = 1;
  ASSERT_TRUE(LookUpUdpOwner(own.Port(), uid));
  EXPECT_EQ(uid, geteuid());
  TestSocket foreign;
  // Set before the lookup is installed, so no datagram is judged by an outdated port.
  foreignPort = foreign.Port();
  SetUdpOwnerLookupForTest(ForeignOwner);
  ASSERT_TRUE(foreign.SendTo(port, Packet("in", "foreign")));
  ASSERT_TRUE(foreign.SendTo(port, std::string("GpSg\x08\0\0\0", 8)));
  ASSERT_TRUE(Settle(own));
  EXPECT_EQ(Texts(in), std::vector<std::string>{"sentinel"});
  std::string data;
  EXPECT_FALSE(foreign.Receive(data, 0)) << "no channel list for another user";
}

// With SO_REUSEADDR another user's socket can share the sender's port, and
// either of them may have sent the datagram: a port bound more than once,
// over IPv4 or IPv6, vouches for no one. Refusals are reported, not each.
TEST_F(GateTest, SenderSharingItsPortIsRefused) {
  ASSERT_EQ(receiver.TuneChannel(LOGGING_TRACE_CHANNEL, Custom(trace)), 0u);
  TestSocket own;
  int refused = 0;
  // The same address, the IPv4 wildcard, the IPv6 wildcard and the IPv4-mapped form: four ways in
  // which a second socket can overlap the sender's port.
  for (const char* address : {"127.0.0.1", "0.0.0.0", "::", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(address);
    TestSocket sender(true);
    int second = BindShared(address, sender.Port());
    // Without IPv6 the socket cannot be made, and the address is skipped. "refused" counts only
    // the addresses tried, so the expected number of sentinels still fits.
    if (second == -1 && errno == EAFNOSUPPORT) {
      printf("no IPv6 here: %s not tried\n", address);
      continue;
    }
    ASSERT_NE(second, -1) << strerror(errno);
    ASSERT_TRUE(sender.SendTo(port, Packet("in", "shared port")));
    ASSERT_TRUE(sender.SendTo(port, std::string("GpSg\x08\0\0\0", 8)));
    ASSERT_TRUE(Settle(own));
    ++refused;
    std::string data;
    EXPECT_FALSE(sender.Receive(data, 0)) << "no channel list";
    close(second);
  }
  EXPECT_EQ(Texts(in), std::vector<std::string>(static_cast<size_t>(refused), "sentinel"));
  int reports = 0;
  for (const std::string& text : Texts(trace)) {
    if (text.rfind("UDP receiver: refused ", 0) == 0) ++reports;
  }
  // Each address had an event and a list request refused, up to eight in all, yet a single report
  // is written. Otherwise a flood of datagrams would become a flood of log lines.
  EXPECT_EQ(reports, 1);
}

// A child process of another user with a UDP socket on 127.0.0.1. Each
// Bind(port) makes a new socket on that port (0: any) and, when a datagram
// is given, sends it to `to` from there; Finish answers the datagrams that
// reached the last socket.
class OtherUserUdp {
 public:
  OtherUserUdp() {
    int commands[2];
    int answers[2];
    // After a failure here child_ stays empty; Started() is then false, Bind() returns 0 and
    // Finish() an empty string.
    if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) return;
    child_ = std::make_unique<UninstallerTest::Child>([&] {
      // Each side closes the ends it does not use. The child stops when it reads the end of the
      // command pipe, which comes only when no write end is left open, its own copy included.
      close(commands[1]);
      close(answers[0]);
      return Serve(commands[0], answers[1]);
    });
    close(commands[0]);
    close(answers[1]);
    commands_ = commands[1];
    answers_ = answers[0];
  }
  ~OtherUserUdp() { Finish(); }
  // The port bound, 0 on failure.
  uint16_t Bind(uint16_t port, uint16_t to = 0, const std::string& datagram = "") {
    // A command is port, target port and size, two bytes each in host order, then the datagram.
    // Serve() takes it apart in the same layout, so the two must change together.
    std::string command(6, '\0');
    memcpy(&command[0], &port, 2);
    memcpy(&command[2], &to, 2);
    const uint16_t size = static_cast<uint16_t>(datagram.size());
    memcpy(&command[4], &size, 2);
    command += datagram;
    if (!Started() || write(commands_, command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
      return 0;
    }
    uint16_t bound = 0;
    // Waiting for the answer makes the call synchronous: when it returns, the child has bound its
    // socket and sent its datagram.
    return read(answers_, &bound, 2) == 2 ? bound : 0;
  }
  // The datagrams the last socket holds, concatenated.
  std::string Finish() {
    if (!Started()) return "";
    // Closing the pipe is the signal to stop. The child then writes out what its socket holds and
    // exits, which ends the read loop below.
    close(commands_);
    std::string received;
    char piece[4096];
    ssize_t got = 0;
    while ((got = read(answers_, piece, sizeof piece)) > 0) received.append(piece, static_cast<size_t>(got));
    close(answers_);
    child_->Wait();
    return received;
  }

 private:
  static int Serve(int commands, int answers) {
    // Comes before any socket is made, since a socket belongs to the user who created it.
    if (!UninstallerTest::BecomeOtherUser()) return 2;
    int fd = -1;
    char header[6];
    while (read(commands, header, sizeof header) == static_cast<ssize_t>(sizeof header)) {
      uint16_t port = 0;
      uint16_t to = 0;
      uint16_t size = 0;
      memcpy(&port, header, 2);
      memcpy(&to, header + 2, 2);
      memcpy(&size, header + 4, 2);
      std::string datagram(size, '\0');
      if (size && read(commands, datagram.data(), size) != size) return 3;
      // The old socket goes first, so the same port can be bound again. What had reached it is
      // lost, and Finish() sees only the last one.
      if (fd != -1) close(fd);
      fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in address = TestSocket::Address(port);
      uint16_t bound = 0;
      // If the bind fails nothing is sent and the answer stays 0, which Bind() passes on as its
      // failure.
      if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        bound = ntohs(address.sin_port);
        sockaddr_in target = TestSocket::Address(to);
        if (size) sendto(fd, datagram.data(), size, 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
      }
      if (write(answers, &bound, 2) != 2) return 4;
    }
    char piece[65536];
    ssize_t got = 0;
    // Zero is a valid result, an empty datagram, so the loop ends only at -1, when MSG_DONTWAIT
    // finds nothing left.
    while (fd != -1 && (got = recv(fd, piece, sizeof piece, MSG_DONTWAIT)) >= 0) {
      if (write(answers, piece, static_cast<size_t>(got)) != got) return 5;
    }
    return 0;
  }

  bool Started() const { return child_ && child_->Started(); }

  std::unique_ptr<UninstallerTest::Child> child_;
  int commands_ = -1;
  int answers_ = -1;
};

// A gate sends only to a port bound by exactly one socket of root or its own
// user: to another user's socket on the receiver's port, or to a port bound
// twice, it sends neither the list request nor any event (and waits for no
// list), and says so once.
TEST_F(GateTest, GateSendsNothingToAPortItCannotTrust) {
  ASSERT_EQ(receiver.TuneChannel(LOGGING_TRACE_CHANNEL, Custom(trace)), 0u);
  // Logger and the receiver report to the same tracer, so a notice is found whichever of them
  // writes it.
  ASSERT_EQ(Logger.TuneChannel(LOGGING_TRACE_CHANNEL, Custom(trace)), 0u);
  const std::string unavailable = UninstallerTest::OtherUserUnavailable();
  for (const bool otherUser : {true, false}) {
    SCOPED_TRACE(otherUser ? "another user's socket" : "a port bound twice");
    if (otherUser && !unavailable.empty()) {
      printf("%s: the case of another user's socket is not tried\n", unavailable.c_str());
      continue;
    }
    OtherUserUdp other;
    TestSocket own(true);
    int second = -1;
    uint16_t target = 0;
    if (otherUser) {
      target = other.Bind(0);
    } else {
      target = own.Port();
      second = BindShared("127.0.0.1", target);
      ASSERT_NE(second, -1) << strerror(errno);
    }
    ASSERT_NE(target, 0);
    // The filter is on, so a trusting gate would send its list request at this point, before any
    // event.
    ASSERT_EQ(Logger.TuneChannel("x", Gate(target, true)), 0u);
    LogTo(Logger, "x", CRITICAL_ERROR, "password=hunter2");
    EXPECT_EQ(Serial("x"), 0u);
    ASSERT_EQ(Logger.RemoveChannel("x"), 0u);
    // Anything sent was there when the sending call returned (loopback).
    std::string received;
    if (otherUser) {
      received = other.Finish();
    } else {
      // With two sockets on one port the system picks the one that gets a datagram, so both have
      // to be looked at.
      own.Receive(received, 0);
      char piece[4096];
      ssize_t got = recv(second, piece, sizeof piece, MSG_DONTWAIT);
      if (got > 0) received.append(piece, static_cast<size_t>(got));
      close(second);
    }
    EXPECT_EQ(received, "");
  }
  int reports = 0;
  for (const std::string& text : Texts(trace)) {
    if (text.find("is not bound by one socket of root or this user; nothing is sent") != std::string::npos) {
      ++reports;
    }
  }
  // One report for each case tried, although the list request and the event were both held back.
  // Without a second user only the doubly bound port is left.
  EXPECT_EQ(reports, unavailable.empty() ? 2 : 1);
}

// The sender is looked up when each datagram comes: a port that another
// user takes right after the sender's own socket closed is not trusted for
// what was known of it a moment before.
TEST_F(GateTest, APortTakenOverByAnotherUserIsJudgedAnew) {
  const std::string unavailable = UninstallerTest::OtherUserUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  OtherUserUdp other;
  TestSocket settler;
  const std::string takenOver = Packet("in", "taken over");
  for (int round = 0; round < 5; ++round) {
    uint16_t taken = 0;
    {
      // The inner block closes this socket and frees its port at the end, right after the receiver
      // has accepted a packet from it. An answer remembered for that port would now be wrong.
      TestSocket own;
      taken = own.Port();
      const size_t before = in.Events().size();
      ASSERT_TRUE(own.SendTo(port, Packet("in", "own")));
      ASSERT_TRUE(WaitFor([&] { return in.Events().size() > before; }));
    }
    // Binds the freed port and sends from it in one step, to keep the gap short. Getting the same
    // number back proves that the takeover worked.
    ASSERT_EQ(other.Bind(taken, port, takenOver), taken);
    // Settles through a socket of its own, as the one that used the port is closed. The other
    // user's datagram was sent before Bind() returned, so it is ahead of the sentinel.
    ASSERT_TRUE(Settle(settler));
  }
  for (const std::string& text : Texts(in)) EXPECT_NE(text, "taken over");
}

TEST_F(GateTest, RequestsPackedInOneDatagramGetOneList) {
  TestSocket asker;
  const std::string request("GpSg\x08\0\0\0", 8);
  ASSERT_TRUE(asker.SendTo(port, request + request + request));
  std::string datagram;
  ASSERT_TRUE(asker.Receive(datagram));
  EXPECT_EQ(datagram.substr(0, 4), "LpSg");
  // Once the sentinel has arrived the whole datagram has been handled, so a second list would
  // already be waiting.
  ASSERT_TRUE(Settle(asker));
  EXPECT_FALSE(asker.Receive(datagram, 0));
}

TEST_F(GateTest, ChannelListSpansDatagrams) {
  const std::string padding(60, 'c');
  const int extra = 400;
  // 400 names of over 60 characters take more than 24000 bytes, too many for one datagram of at
  // most 16384.
  for (int i = 0; i < extra; ++i) {
    ASSERT_EQ(receiver.TuneChannel((padding + std::to_string(i)).c_str(), NullConfig()), 0u);
  }
  TestSocket asker;
  ASSERT_TRUE(asker.SendTo(port, std::string("GpSg\x08\0\0\0", 8)));
  std::vector<OwnerChannel> filter;
  std::vector<std::string> kinds;
  std::string datagram;
  bool more = true;
  while (more && asker.Receive(datagram)) {
    kinds.push_back(datagram.substr(0, 4));
    EXPECT_EQ(Le(datagram, 4), datagram.size());
    EXPECT_LE(datagram.size(), 16384u);
    // The result says whether more datagrams follow. The third argument is true for the first one
    // only: it starts the filter anew, and later ones add to it.
    more = ProcessPackets(datagram.data(), datagram.size(), kinds.size() == 1, filter);
  }
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds.back(), "LpSg");
  // "CpSg" marks a part with more to come and "LpSg" the last one, so a gate knows when to stop
  // waiting.
  for (size_t i = 0; i + 1 < kinds.size(); ++i) EXPECT_EQ(kinds[i], "CpSg");
  ASSERT_EQ(filter.size(), static_cast<size_t>(extra + 1));
  EXPECT_EQ(filter.back().name, "in");
  EXPECT_EQ(filter.back().flags, kOwnerDefaultChannel);
  // A gate reads the whole list: the last channel is known to its filter.
  ASSERT_EQ(Logger.TuneChannel("in", Gate(port, true)), 0u);
  LogTo(Logger, "in", INFORMATION, "through the filter");
  EXPECT_EQ(Serial("in"), 1u);
  ASSERT_TRUE(WaitFor([&] { return in.Events().size() == 1; }));
  // The sending manager knows the receiver's channels through its gate.
  std::string remote = padding + "5";
  // True asks for the manager's own channels only; false also counts those its gates have learned
  // from a receiver.
  EXPECT_FALSE(Logger.ChannelExists(remote.c_str(), true));
  EXPECT_TRUE(Logger.ChannelExists(remote.c_str(), false));
  ChannelConfig* copy = nullptr;
  ASSERT_EQ(Logger.GetChannel(remote.c_str(), &copy), 0u);
  EXPECT_EQ(copy->GetType(), static_cast<uint32_t>(NullChannelType));
  // GetChannel hands out a configuration that the caller owns and has to delete.
  delete copy;
}

TEST(NetPacketTest, ListsStopAtTheirEntryLimit) {
  // A hostile answer announcing more entries than it holds, and one of
  // entries beyond the limit, are read only as far as they go.
  Serializer out;
  for (size_t i = 0; i < kMaxListEntries + 10; ++i) {
    out.WriteString("n");
    out.WriteDword(0);
    StoreToStream(out, NullConfig());
  }
  std::string datagram("CpSg\0\0\0\0\0\0\0\0", 12);
  datagram.append(out.Data().begin(), out.Data().end());
  // The announced count is the largest possible, so reading has to stop at the limit or at the end
  // of the data, whichever comes first.
  SetLe(datagram, 8, 0xFFFFFFFFu);
  std::vector<OwnerChannel> filter;
  EXPECT_TRUE(ProcessPackets(datagram.data(), datagram.size(), true, filter));
  EXPECT_EQ(filter.size(), kMaxListEntries);
  // Cut inside an entry: the entries before it count.
  const size_t entry = out.Data().size() / (kMaxListEntries + 10);
  // The 12 bytes of the header and nine and a half entries. The half is dropped, and the filter
  // restarts, so it holds 9 and not the entries of the call before.
  EXPECT_TRUE(ProcessPackets(datagram.data(), 12 + 9 * entry + entry / 2, true, filter));
  EXPECT_EQ(filter.size(), 9u);
  // A bare tag is too short for a header. It yields no entries and ends the list, so a gate does
  // not wait for more.
  EXPECT_FALSE(ProcessPackets("LpSg", 4, true, filter));
}

TEST_F(GateTest, AsynchronousEventsReachTheWorkerThroughTheRedirector) {
  ASSERT_EQ(receiver.TuneChannel(LOGGING_TRACE_CHANNEL, Custom(trace)), 0u);
  receiver.LogTraceAsync("async %d", 7);
  // The event is delivered by another thread, so the test polls. It looks through all texts, as
  // the trace channel may hold other messages as well.
  EXPECT_TRUE(WaitFor([&] {
    for (const std::string& text : Texts(trace)) {
      if (text == "async 7") return true;
    }
    return false;
  }));
}

}  // namespace
}  // namespace Logging
