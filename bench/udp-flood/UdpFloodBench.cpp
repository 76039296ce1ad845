// A logging manager listening for other processes' events (the UDP
// receiver) while processes of another user flood its port with valid
// event datagrams, which its sender check must refuse one by one; a gate of
// this process's user sends the legitimate events meanwhile. Prints, for a
// run with the flood and one without: legitimate events delivered, the
// flood's datagrams sent per second, and the datagrams the receiver took
// off its socket per second (sent less the kernel's drops).
//
//   uninstaller_udp_flood_bench <uid> <flooders> <events> <events per second>
//
// Needs root (the flooders become <uid>). Everything stays on 127.0.0.1.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/GateBackend.h"
#include "logging/LoggingManager.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<long> delivered{0};

// A tracer that counts the events of the receiver's channel.
void AddRef(_log_tracer_t*) {}
long Release(_log_tracer_t*) { return 1; }
void Trace(_log_tracer_t*, const char*, int, uint16_t, uint16_t, const unsigned short*) { ++delivered; }
void TraceWithFields(_log_tracer_t*, const char*, int, uint16_t, uint16_t, const unsigned short*,
                     const _log_event_field*, int) {
  ++delivered;
}
void TraceError(_log_tracer_t*, const char*, int, const _log_error_t*) {}
_log_tracer_t counter{AddRef, Release, Trace, TraceWithFields, TraceError};

// The receive-queue bytes and drops of the UDP socket on 127.0.0.1:port
// (/proc/net/udp: "sl local rem st tx:rx tr:when retrnsmt uid timeout
// inode ref pointer drops").
bool SocketCounters(uint16_t port, unsigned long& queued, unsigned long& drops) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  char local[32];
  snprintf(local, sizeof local, "0100007F:%04X", port);
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string sl, address, remote, state, queues, timer, retransmit, uid, timeout, inode, ref, pointer;
    fields >> sl >> address >> remote >> state >> queues >> timer >> retransmit >> uid >> timeout >> inode >> ref >>
        pointer >> drops;
    if (address != local) continue;
    queued = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    return true;
  }
  return false;
}

// A child that becomes uid and sends copies of packet to port until
// killed; writes the count sent so far to its pipe on SIGTERM.
pid_t StartFlooder(uid_t uid, uint16_t port, const std::vector<char>& packet, int& counts) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid != 0) {
    close(fds[1]);
    counts = fds[0];
    return pid;
  }
  close(fds[0]);
  if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
  static volatile sig_atomic_t stop = 0;
  signal(SIGTERM, [](int) { stop = 1; });
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  unsigned long sent = 0;
  while (!stop) {
    if (sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) ++sent;
  }
  if (write(fds[1], &sent, sizeof sent) != sizeof sent) _exit(3);
  _exit(0);
}

struct Result {
  long delivered = 0;
  double seconds = 0;       // from the first event to the receiver's empty queue
  unsigned long flood = 0;  // datagrams the flooders sent
  unsigned long drops = 0;  // datagrams the kernel dropped at the receiver's socket
};

Result Run(uid_t uid, int flooders, long events, long perSecond) {
  Logging::LoggingManager receiver;
  _log_init_config_t config{"", "", "", 0, 1, 0, 0, 0};
  const uint32_t cookie = receiver.InitializeEx(&config, nullptr);
  const uint16_t port = static_cast<uint16_t>(receiver.GetReceiverPort());
  Logging::CustomConfig in;
  in.TracerIf = &counter;
  in.level = DEBUG_TRACE;
  receiver.TuneChannel("in", in);
  receiver.SetDefaultChannel("in");

  std::vector<char> packet;
  const std::string text = "flooding event of another user";
  Logging::NetPacket::Build(packet, 1, 2, 0, 0, 1, "2026-12-18 00:00:00:000 ", text.data(), text.size(), "in");
  unsigned long queued = 0;
  unsigned long dropsBefore = 0;
  SocketCounters(port, queued, dropsBefore);
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < flooders; ++i) {
    int counts = -1;
    pid_t pid = StartFlooder(uid, port, packet, counts);
    if (pid > 0) children.emplace_back(pid, counts);
  }

  Logging::GateConfig gate;
  gate.server = "127.0.0.1";
  gate.port = port;
  gate.filter = false;
  gate.level = DEBUG_TRACE;
  Logging::Logger.TuneChannel("in", gate);
  delivered = 0;
  const auto start = Clock::now();
  for (long i = 0; i < events; ++i) {
    Logging::Logger.Log("in", INFORMATION, nullptr, "legitimate event", nullptr, false);
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000000 * (i + 1) / perSecond));
  }
  Result result;
  for (auto& [pid, counts] : children) {
    kill(pid, SIGTERM);
    unsigned long sent = 0;
    if (read(counts, &sent, sizeof sent) == sizeof sent) result.flood += sent;
    close(counts);
    waitpid(pid, nullptr, 0);
  }
  // The receiver works off what its socket still holds.
  unsigned long drops = dropsBefore;
  const auto limit = Clock::now() + std::chrono::seconds(60);
  while (SocketCounters(port, queued, drops) && queued != 0 && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.drops = drops - dropsBefore;
  // The legitimate events still on their way through the worker.
  const auto settle = Clock::now() + std::chrono::seconds(2);
  while (delivered < events && Clock::now() < settle) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  result.delivered = delivered;
  Logging::Logger.RemoveAllChannels();
  receiver.Deinitialize(cookie);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s <uid> <flooders> <events> <events per second>\n", argv[0]);
    return 2;
  }
  const uid_t uid = static_cast<uid_t>(atol(argv[1]));
  const int flooders = atoi(argv[2]);
  const long events = atol(argv[3]);
  const long perSecond = atol(argv[4]);
  if (geteuid() != 0 || uid == 0 || flooders < 1 || events < 1 || perSecond < 1) {
    fprintf(stderr, "needs root, another uid, at least one flooder and one event\n");
    return 2;
  }
  // One lookup as a single datagram pays it.
  uint32_t owner = 0;
  const auto lookStart = Clock::now();
  const int lookups = 2000;
  for (int i = 0; i < lookups; ++i) Logging::LookUpUdpOwner(1, owner);
  const double lookup = std::chrono::duration<double>(Clock::now() - lookStart).count() / lookups;

  const Result quiet = Run(uid, 0, events, perSecond);
  const Result flooded = Run(uid, flooders, events, perSecond);
  printf("sender lookup (sock_diag dump of one port, IPv4 and IPv6): %.1f us\n", lookup * 1e6);
  for (const auto& [name, r] : {std::pair<const char*, const Result&>{"without flood", quiet}, {"flooded", flooded}}) {
    const double taken = static_cast<double>(r.flood + static_cast<unsigned long>(events) - r.drops);
    printf(
        "%-14s legitimate events delivered %ld of %ld (%.1f %%); flood sent %.0f/s; "
        "receiver took %.0f datagrams/s, kernel dropped %lu; %.2f s\n",
        name, r.delivered, events, 100.0 * static_cast<double>(r.delivered) / static_cast<double>(events),
        static_cast<double>(r.flood) / r.seconds, taken / r.seconds, r.drops, r.seconds);
  }
  return 0;
}
