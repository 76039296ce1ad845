#include "logging/GateBackend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logging/Assert.h"
#include "logging/ByteOrder.h"
#include "logging/LoggingManager.h"
#include "logging/Platform.h"
#include "logging/Serializer.h"

namespace Logging {
namespace {

constexpr unsigned kListWaitMs = 5000;
constexpr size_t kListHeader = 12;
constexpr char kNetMagic[4] = {'N', 'p', 'S', 'g'};
constexpr char kGetChannelsMagic[4] = {'G', 'p', 'S', 'g'};
constexpr char kMoreMagic[4] = {'C', 'p', 'S', 'g'};
constexpr char kLastMagic[4] = {'L', 'p', 'S', 'g'};

bool HasNul(const uint8_t* begin, const uint8_t* end) { return std::find(begin, end, 0) != end; }

PropertyEntry Entry(const char* name, uint32_t type, void* value) {
  return PropertyEntry{name, 1, type, value, nullptr, 0};
}

std::atomic<UdpOwnerLookup> ownerLookup{LookUpUdpOwner};

}  // namespace

// ---- NetPacket

bool NetPacket::Verify(const void* raw, size_t size) {
  const auto* data = static_cast<const uint8_t*>(raw);
  if (size < kNetPacketHeader || memcmp(data, kNetMagic, 4) != 0) return false;
  uint32_t packetSize = ReadLittleEndian(data + 4);
  uint32_t messageEnd = ReadLittleEndian(data + 32);
  uint32_t channel = ReadLittleEndian(data + 36);
  if (packetSize < kNetPacketHeader || packetSize > size) return false;
  if (messageEnd < kNetPacketHeader || messageEnd >= packetSize || channel >= packetSize) {
    return false;
  }
  // The message ends at its NUL; the channel starts at or after it.
  if (data[messageEnd] != 0 || channel <= messageEnd) return false;
  const uint8_t* end = data + packetSize;
  return HasNul(data + 40, data + 40 + kTimestampField) && HasNul(data + channel, end);
}

uint32_t NetPacket::Read(size_t offset) const { return ReadLittleEndian(data_ + offset); }

uint64_t NetPacket::GetThreadId() const {
  return static_cast<uint64_t>(Read(24)) | static_cast<uint64_t>(Read(28)) << 32;
}

void NetPacket::Build(std::vector<char>& out, uint32_t sequence, int32_t level, uint16_t module, uint16_t code,
                      uint64_t threadId, const char* timestamp, const char* message, size_t messageLength,
                      const std::string& channel) {
  size_t room = kMaxDatagram - kNetPacketHeader - 2 - std::min(channel.size(), kMaxDatagram / 2);
  std::string name = channel.substr(0, kMaxDatagram / 2);
  messageLength = std::min(messageLength, room);
  size_t size = kNetPacketHeader + messageLength + 1 + name.size() + 1;
  out.assign(size, 0);
  char* data = out.data();
  memcpy(data, kNetMagic, 4);
  WriteLittleEndian(data + 4, static_cast<uint32_t>(size));
  WriteLittleEndian(data + 8, sequence);
  WriteLittleEndian(data + 12, static_cast<uint32_t>(level));
  WriteLittleEndian(data + 16, module);
  WriteLittleEndian(data + 20, code);
  WriteLittleEndian(data + 24, static_cast<uint32_t>(threadId));
  WriteLittleEndian(data + 28, static_cast<uint32_t>(threadId >> 32));
  WriteLittleEndian(data + 32, static_cast<uint32_t>(kNetPacketHeader + messageLength));
  WriteLittleEndian(data + 36, static_cast<uint32_t>(kNetPacketHeader + messageLength + 1));
  if (timestamp) strncpy(data + 40, timestamp, kTimestampField - 1);
  if (messageLength) memcpy(data + kNetPacketHeader, message, messageLength);
  memcpy(data + kNetPacketHeader + messageLength + 1, name.data(), name.size());
}

// ---- Channel lists

bool ProcessPackets(const void* raw, size_t size, bool first, std::vector<OwnerChannel>& filter) {
  const auto* data = static_cast<const uint8_t*>(raw);
  if (size < kListHeader) return false;
  bool more = memcmp(data, kMoreMagic, 4) == 0;
  if (!more && memcmp(data, kLastMagic, 4) != 0) return false;
  if (first) filter.clear();
  uint32_t count = ReadLittleEndian(data + 8);
  Deserializer in(data + kListHeader, size - kListHeader);
  try {
    for (uint32_t i = 0; i < count && filter.size() < kMaxListEntries; ++i) {
      std::string name = in.ReadString();
      uint32_t flags = in.ReadDword();
      ChannelConfig* record = RestoreFromStream(in);
      if (!record) break;
      filter.emplace_back(std::move(name), flags, record);
    }
  } catch (uint64_t) {
    // A datagram that breaks off inside an entry keeps what was read.
  }
  return more;
}

// ---- GateBackend

GateBackend::GateBackend(uint32_t minPort, uint32_t maxPort) : minPort_(minPort), maxPort_(maxPort) {
  ownFlags_ = OWN_LOCKED_DELIVERY;
}

GateBackend::~GateBackend() { CloseSocket(); }

void GateBackend::CloseSocket() {
  if (socket_ >= 0) close(socket_);
  socket_ = -1;
}

void GateBackend::StopChannel() { CloseSocket(); }

void GateBackend::BuildPropertyArray() {
  properties_ = {
      Entry("server", PropertyText, &Config.server), Entry("port", PropertyNumber, &Config.port),
      Entry("serial", PropertyNumber, &sequence_),   Entry("minPort", PropertyNumber, &minPort_),
      Entry("maxPort", PropertyNumber, &maxPort_),   Entry("filter", PropertyBoolean, nullptr),
  };
  properties_.back().accessor = [](Backend* backend, const char*, void* value, bool get) -> uint32_t {
    if (!get) return LOGGING_RC_READ_ONLY;
    *static_cast<uint8_t*>(value) = static_cast<const GateConfig&>(backend->GetConfig()).filter;
    return LOGGING_RC_NOERROR;
  };
}

uint32_t GateBackend::ApplyConfig(const char*) {
  CloseSocket();
  filter_.clear();
  expecting_ = false;
  refusalReported_ = false;
  if (Config.server.empty() || Config.port == 0 || Config.port > 0xFFFF) {
    return LOGGING_RC_INVALID_PARAM;
  }
  Config.flags = OF_NOLF | (Config.flags & OF_DUMPERROR);
  server_ = sockaddr_in{};
  server_.sin_family = AF_INET;
  server_.sin_port = htons(static_cast<uint16_t>(Config.port));
  if (inet_pton(AF_INET, Config.server.c_str(), &server_.sin_addr) != 1) {
    return LOGGING_RC_INVALID_PARAM;
  }
  if (!Config.enabled) return LOGGING_RC_NOERROR;
  socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket_ < 0) return LOGGING_RC_INTERNAL;
  bool bound = false;
  for (uint32_t port = minPort_; port < maxPort_ && port <= 0xFFFF && !bound; ++port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  if (!bound) {
    CloseSocket();
    return LOGGING_RC_INTERNAL;
  }
  // A port held by another user gets no request, and no wait for a list
  // that could only come from that user.
  if (Config.filter && ServerTrusted()) {
    expecting_ = true;
    char request[8];
    memcpy(request, kGetChannelsMagic, 4);
    WriteLittleEndian(request + 4, 8);
    sendto(socket_, request, sizeof request, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
  }
  return LOGGING_RC_NOERROR;
}

bool GateBackend::SkipEvent(const LogEvent& event) const { return Config.filter ? false : Backend::SkipEvent(event); }

// The whole list within one wait, only from the configured server.
void GateBackend::CollectChannelList() {
  expecting_ = false;
  std::vector<uint8_t> buffer(kMaxDatagram);
  const uint32_t start = GetTimeInMillisec();
  bool first = true;
  for (;;) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t got =
        recvfrom(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
    if (got > 0) {
      bool fromServer = from.sin_port == server_.sin_port && from.sin_addr.s_addr == server_.sin_addr.s_addr;
      bool loopback = ntohl(server_.sin_addr.s_addr) == INADDR_LOOPBACK;
      if (fromServer && (!loopback || TrustedSender(from))) {
        bool more = ProcessPackets(buffer.data(), static_cast<size_t>(got), first, filter_);
        first = false;
        if (!more) return;
      }
      continue;
    }
    uint32_t elapsed = GetTimeInMillisec() - start;
    // A clock reading before the start ends the wait as well.
    if (static_cast<int32_t>(elapsed) < 0 || elapsed >= kListWaitMs) return;
    Sleep(1);
  }
}

bool GateBackend::ApplyFilter(LogEvent& event) {
  if (expecting_) CollectChannelList();
  if (filter_.empty()) return true;
  const char* id = event.GetChannelID();
  std::string name = id ? id : "";
  if (name.empty() || name == Logger.GetDefaultChannel()) {
    for (const OwnerChannel& entry : filter_) {
      if (entry.flags & kOwnerDefaultChannel) {
        name = entry.name;
        break;
      }
    }
  }
  for (const OwnerChannel& entry : filter_) {
    if (entry.name != name) continue;
    return entry.config && entry.config->enabled &&
           static_cast<int32_t>(entry.config->level) <= event.GetCommonData().level;
  }
  return false;
}

bool GateBackend::FindConfig(const std::string& name, std::unique_ptr<ChannelConfig>& config) const {
  for (const OwnerChannel& entry : filter_) {
    if (entry.name != name || !entry.config) continue;
    config.reset(entry.config->Alloc());
    *config = *entry.config;
    return true;
  }
  return false;
}

// The receiver's port on 127.0.0.1 (where every receiver listens) must be
// bound by exactly one socket, root's or this process's user's, when each
// datagram goes: the rule the receiver applies to its senders. Departs from
// the documented gate, which sends to whatever listens at the configured
// port: another user could take it and read the events. Another server
// address is sent to as configured: no local socket table tells who listens
// there.
bool GateBackend::ServerTrusted() {
  if (ntohl(server_.sin_addr.s_addr) != INADDR_LOOPBACK) return true;
  if (TrustedUdpPort(ntohs(server_.sin_port))) return true;
  if (!refusalReported_) {
    refusalReported_ = true;
    Logger.LogTrace(DEBUG_TRACE, "GateBackend: %s:%i is not bound by one socket of root or this user; nothing is sent",
                    Config.server.c_str(), static_cast<int>(Config.port));
  }
  return false;
}

void GateBackend::HandleEvent(LogEvent& event) {
  if (socket_ < 0) return;
  if (Config.filter && !event.IsAsync() && !ApplyFilter(event)) return;
  const char* id = event.GetChannelID();
  std::string channel = id && id != kDiscardChannel ? id : "";
  if (!event.IsAsync() && channel == Logger.GetDefaultChannel()) channel.clear();
  const uint32_t flags = GetFlags();
  const char* timestamp = event.GetTimestamp(flags);
  size_t length = 0;
  const char* message = event.GetOutputBuffer(flags, MessagePrefix(Config, GetOwnFlags()), length);
  const CommonData& common = event.GetCommonData();
  if (!ServerTrusted()) return;
  NetPacket::Build(packet_, ++sequence_, common.level, common.module, common.code, GetCurrentThreadId(), timestamp,
                   message, length, channel);
  if (sendto(socket_, packet_.data(), packet_.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&server_),
             sizeof server_) < 0) {
    Logger.LogTrace(DEBUG_TRACE, "GateBackend: unable to send packet to %s:%i error\n", Config.server.c_str(),
                    static_cast<int>(Config.port));
  }
}

// ---- TraceRedirector

TraceRedirector::~TraceRedirector() {
  LOGGING_ASSERT(RedirectorBackend == nullptr);
  LOGGING_ASSERT(TraceRedirectorUsage == 0);
}

uint32_t TraceRedirector::Create(uint32_t minPort, uint32_t maxPort, uint32_t port) {
  {
    MutexGuard guard(redirectorLock_);
    if (RedirectorBackend || TraceRedirectorUsage != 0) return LOGGING_RC_INVALID_PARAM;
  }
  auto backend = std::make_unique<GateBackend>(minPort, maxPort);
  GateConfig config;
  config.level = INFORMATION;
  config.flags = kDefaultLineFlags;
  config.server = "127.0.0.1";
  config.port = port;
  config.filter = false;
  if (backend->SetConfig("trace-redirector", config) != LOGGING_RC_NOERROR) {
    Logger.LogTrace("Unable to start trace redirector");
    return LOGGING_RC_INVALID_PARAM;
  }
  MutexGuard guard(redirectorLock_);
  RedirectorBackend = std::move(backend);
  TraceRedirectorUsage = 1;
  return LOGGING_RC_NOERROR;
}

GateBackend* TraceRedirector::GetRedirector() {
  MutexGuard guard(redirectorLock_);
  if (RedirectorBackend) ++TraceRedirectorUsage;
  return RedirectorBackend.get();
}

void TraceRedirector::ReleaseRedirector() {
  // Deleted after the lock is given up.
  std::unique_ptr<GateBackend> dropped;
  {
    MutexGuard guard(redirectorLock_);
    if (TraceRedirectorUsage <= 0) {
      LOGGING_ASSERT_FAILED("TraceRedirectorUsage > 0");
      return;
    }
    if (--TraceRedirectorUsage == 0) {
      dropped = std::move(RedirectorBackend);
    }
  }
}

// ---- Senders

namespace {

// One kernel answer is read in pieces of this size; a port bound by more
// sockets than fit in this many pieces vouches for no one anyway.
constexpr size_t kDiagPiece = 32768;
constexpr int kMaxDiagPieces = 64;
// The longest wait for the kernel's answer.
constexpr time_t kDiagWaitSeconds = 1;

// Whether a socket bound to this address (as sock_diag gives it: four
// 32-bit words in network order) can send from 127.0.0.1.
bool CanSendFromLoopback(uint8_t family, const uint32_t* address) {
  if (family == AF_INET) return address[0] == htonl(INADDR_LOOPBACK) || address[0] == 0;
  in6_addr bytes{};
  memcpy(&bytes, address, sizeof bytes);
  in6_addr loopback{};
  loopback.s6_addr[10] = 0xFF;
  loopback.s6_addr[11] = 0xFF;
  loopback.s6_addr[12] = 127;
  loopback.s6_addr[15] = 1;
  return IN6_IS_ADDR_UNSPECIFIED(&bytes) || memcmp(&bytes, &loopback, sizeof bytes) == 0;
}

// The sockets of one port that can send from 127.0.0.1.
struct PortSockets {
  uint32_t count = 0;
  uint32_t uid = 0;  // the owner, meaningful when count is 1
};

// A dump request for the UDP sockets of one family whose local port is
// port: the kernel filters them by a bytecode of two tests (port at least,
// port at most); a failed test jumps past the end, which drops the socket.
struct DumpRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
  nlattr attribute;
  inet_diag_bc_op filter[4];
};

// Asks the kernel (sock_diag over netlink) for the UDP sockets of family
// bound to port and counts those that can send from 127.0.0.1 into
// sockets. A dump filtered by port, not the exact lookup: that one answers
// with a single socket where several share the port (SO_REUSEADDR). False
// when the answer cannot be had; an IPv6 family the kernel does not know
// counts as no socket.
bool CountPortSockets(int fd, uint8_t family, uint16_t port, PortSockets& sockets) {
  DumpRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = family;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = IPPROTO_UDP;
  message.request.idiag_states = ~0u;
  message.attribute.nla_len = static_cast<uint16_t>(sizeof message.attribute + sizeof message.filter);
  message.attribute.nla_type = INET_DIAG_REQ_BYTECODE;
  message.filter[0] = inet_diag_bc_op{INET_DIAG_BC_S_GE, 8, 20};
  message.filter[1] = inet_diag_bc_op{0, 0, port};
  message.filter[2] = inet_diag_bc_op{INET_DIAG_BC_S_LE, 8, 12};
  message.filter[3] = inet_diag_bc_op{0, 0, port};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    return false;
  }
  std::vector<char> piece(kDiagPiece);
  for (int pieces = 0; pieces < kMaxDiagPieces;) {
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    ssize_t got = recvfrom(fd, piece.data(), piece.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    ++pieces;
    if (from.nl_pid != 0) continue;  // only the kernel answers
    int left = static_cast<int>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(piece.data()); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_seq != family) continue;
      if (header->nlmsg_type == NLMSG_DONE) return true;
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        const bool unknownFamily = header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) &&
                                   (error->error == -ENOENT || error->error == -EAFNOSUPPORT);
        return family == AF_INET6 && unknownFamily;
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      if (ntohs(socket->id.idiag_sport) != port || !CanSendFromLoopback(socket->idiag_family, socket->id.idiag_src)) {
        continue;
      }
      // Two are as bad as any more: the rest of the answer needs no reading.
      if (++sockets.count > 1) return true;
      sockets.uid = socket->idiag_uid;
    }
  }
  return false;
}

}  // namespace

bool LookUpUdpOwner(uint16_t port, uint32_t& uid) {
  // A socket of its own per lookup: callers on several threads never share
  // an answer, and nothing of one lookup is kept for the next.
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd == -1) return false;
  timeval wait{kDiagWaitSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  PortSockets sockets;
  bool answered = CountPortSockets(fd, AF_INET, port, sockets);
  // Once IPv4 shows a second socket, or one of a user no caller trusts, no
  // IPv6 socket can make the port trusted: a flood from another user's
  // socket costs one dump a datagram, not two.
  const bool foreign = sockets.count == 1 && sockets.uid != 0 && sockets.uid != geteuid();
  if (answered && sockets.count <= 1 && !foreign) answered = CountPortSockets(fd, AF_INET6, port, sockets);
  close(fd);
  if (!answered || sockets.count != 1) return false;
  uid = sockets.uid;
  return true;
}

void SetUdpOwnerLookupForTest(UdpOwnerLookup lookup) { ownerLookup = lookup ? lookup : LookUpUdpOwner; }

bool TrustedUdpPort(uint16_t port) {
  uint32_t uid = 0;
  if (!ownerLookup.load()(port, uid)) return false;
  return uid == 0 || uid == geteuid();
}

bool TrustedSender(const sockaddr_in& from) {
  if (from.sin_family != AF_INET || ntohl(from.sin_addr.s_addr) != INADDR_LOOPBACK) return false;
  return TrustedUdpPort(ntohs(from.sin_port));
}

}  // namespace Logging
