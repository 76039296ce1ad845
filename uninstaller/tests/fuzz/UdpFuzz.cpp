#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "fuzz/FuzzTargets.h"
#include "logging/GateBackend.h"
#include "logging/LoggingManager.h"
#include "logging/Serializer.h"

namespace UninstallerFuzz {

namespace {

// A UDP socket on 127.0.0.1 that sends to the receiver and reads its answer.
class Datagrams {
 public:
  Datagrams() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Datagrams() {
    if (fd_ >= 0) close(fd_);
  }
  Datagrams(const Datagrams&) = delete;
  Datagrams& operator=(const Datagrams&) = delete;

  void SendTo(uint16_t port, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram within timeoutMs; empty when none came.
  std::string Receive(int timeoutMs) {
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, timeoutMs) <= 0) return "";
    std::string bytes(65536, '\0');
    const ssize_t got = recv(fd_, bytes.data(), bytes.size(), 0);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
  }

 private:
  int fd_;
};

// The manager whose worker receives the datagrams; started once.
uint16_t ReceiverPort() {
  static const uint16_t port = [] {
    static Logging::LoggingManager receiver;
    _log_init_config_t config{"", "", "", 0, 1, 0, 0, 0};
    if (receiver.InitializeEx(&config, nullptr) == 0) return uint16_t{0};
    receiver.TuneChannel("in", Logging::NullConfig());
    return static_cast<uint16_t>(receiver.GetReceiverPort());
  }();
  return port;
}

void ReadList(const std::string& bytes) {
  std::vector<Logging::OwnerChannel> filter;
  Logging::ProcessPackets(bytes.data(), bytes.size(), true, filter);
  Logging::ProcessPackets(bytes.data(), bytes.size(), false, filter);
}

}  // namespace

void FuzzUdp(const std::uint8_t* data, std::size_t size) {
  const std::string bytes = Text(data, size);
  // A channel list as a gate reads it, and an event packet's checks.
  ReadList(bytes);
  if (Logging::NetPacket::Verify(bytes.data(), bytes.size())) {
    Logging::NetPacket packet(bytes.data());
    (void)packet.GetSourceChannel();
  }
  // The datagram through the receiver; a list request from a second socket
  // answers once the worker has handled it (one worker, datagrams in order).
  const uint16_t port = ReceiverPort();
  if (port == 0) return;
  // Both sockets stay open until the answer: the receiver drops datagrams
  // of sockets that are gone.
  Datagrams sender;
  sender.SendTo(port, bytes);
  Datagrams asker;
  asker.SendTo(port, std::string("GpSg\x08\0\0\0", 8));
  for (std::string answer; !(answer = asker.Receive(5000)).empty();) {
    ReadList(answer);
    if (answer.compare(0, 4, "LpSg") == 0) break;
  }
}

Seeds FuzzUdpSeeds() {
  std::vector<char> packet;
  Logging::NetPacket::Build(packet, 1, 2, 0, 0, 7, "2026-12-17 12:00:00.000", "a message", 9, "in");
  Logging::Serializer out;
  out.WriteString("in");
  out.WriteDword(0);
  Logging::StoreToStream(out, Logging::NullConfig());
  std::string list("LpSg\0\0\0\0\x01\0\0\0", 12);
  list.append(out.Data().begin(), out.Data().end());
  list[4] = static_cast<char>(list.size());
  const std::string event(packet.begin(), packet.end());
  return {event, list, "junkNpSg" + event + std::string("GpSg\x08\0\0\0", 8) + event,
          std::string("CpSg\0\0\0\0\xff\xff\xff\xff", 12)};
}

}  // namespace UninstallerFuzz
