#include "logging/GateBackend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "core/PlainMutex.h"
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

bool HasNul(const uint8_t* begin, const uint8_t* end) {
  return std::find(begin, end, 0) != end;
}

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

void NetPacket::Build(std::vector<char>& out, uint32_t sequence, int32_t level, uint16_t module,
                      uint16_t code, uint64_t threadId, const char* timestamp,
                      const char* message, size_t messageLength, const std::string& channel) {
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
      Entry("server", PropertyText, &Config.server),   Entry("port", PropertyNumber, &Config.port),
      Entry("serial", PropertyNumber, &sequence_),     Entry("minPort", PropertyNumber, &minPort_),
      Entry("maxPort", PropertyNumber, &maxPort_),     Entry("filter", PropertyBoolean, nullptr),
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
  if (Config.filter) {
    expecting_ = true;
    char request[8];
    memcpy(request, kGetChannelsMagic, 4);
    WriteLittleEndian(request + 4, 8);
    sendto(socket_, request, sizeof request, MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
  }
  return LOGGING_RC_NOERROR;
}

bool GateBackend::SkipEvent(const LogEvent& event) const {
  return Config.filter ? false : Backend::SkipEvent(event);
}

// The whole list within one wait, only from the configured server.
void GateBackend::CollectChannelList() {
  expecting_ = false;
  std::vector<uint8_t> buffer(kMaxDatagram);
  const uint32_t start = GetTimeInMillisec();
  bool first = true;
  for (;;) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t got = recvfrom(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &length);
    if (got > 0) {
      bool fromServer = from.sin_port == server_.sin_port &&
                        from.sin_addr.s_addr == server_.sin_addr.s_addr;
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
  NetPacket::Build(packet_, ++sequence_, common.level, common.module, common.code,
                   GetCurrentThreadId(), timestamp, message, length, channel);
  if (sendto(socket_, packet_.data(), packet_.size(), MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&server_), sizeof server_) < 0) {
    Logger.LogTrace(DEBUG_TRACE, "GateBackend: unable to send packet to %s:%i error\n",
                    Config.server.c_str(), static_cast<int>(Config.port));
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

// The sockets of one port that can send from 127.0.0.1.
struct PortSockets {
  uint32_t count = 0;
  uint32_t uid = 0;  // the owner, meaningful when count is 1
};
using PortTable = std::unordered_map<uint16_t, PortSockets>;

// Tables larger than this (a million sockets) are cut: the rest is unread.
constexpr size_t kMaxTable = 128u << 20;
constexpr auto kOwnerCacheTime = std::chrono::milliseconds(100);
constexpr auto kOwnerReadGap = std::chrono::milliseconds(1);

bool ReadWholeFile(const char* path, std::string& text) {
  text.clear();
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd == -1) return false;
  char buffer[65536];
  ssize_t got = 0;
  while (text.size() < kMaxTable && ((got = read(fd, buffer, sizeof buffer)) > 0 ||
                                     (got < 0 && errno == EINTR))) {
    if (got > 0) text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return got >= 0;
}

// One hexadecimal field starting at p; p is left after it.
unsigned long Hex(const char*& p, const char* end, size_t digits) {
  unsigned long value = 0;
  for (size_t i = 0; i < digits && p < end; ++i, ++p) {
    char c = *p;
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) break;
    value = value << 4 | static_cast<unsigned long>(digit);
  }
  return value;
}

const char* SkipField(const char* p, const char* end) {
  while (p < end && *p == ' ') ++p;
  while (p < end && *p != ' ') ++p;
  while (p < end && *p == ' ') ++p;
  return p;
}

// The kernel writes an address as 32-bit words in the machine's own order:
// read back into the same words they give the address's bytes.
bool CanSendFromLoopback(const char* address, bool v6) {
  const char* p = address;
  if (!v6) {
    uint32_t word = static_cast<uint32_t>(Hex(p, address + 8, 8));
    return word == htonl(INADDR_LOOPBACK) || word == 0;
  }
  in6_addr bytes{};
  for (int i = 0; i < 4; ++i) {
    uint32_t word = static_cast<uint32_t>(Hex(p, address + 32, 8));
    memcpy(&bytes.s6_addr[4 * i], &word, 4);
  }
  in6_addr loopback{};
  loopback.s6_addr[10] = 0xFF;
  loopback.s6_addr[11] = 0xFF;
  loopback.s6_addr[12] = 127;
  loopback.s6_addr[15] = 1;
  return IN6_IS_ADDR_UNSPECIFIED(&bytes) || memcmp(&bytes, &loopback, sizeof bytes) == 0;
}

// Adds the sockets of one table ("sl local_address rem_address st
// tx_queue:rx_queue tr:tm->when retrnsmt uid ...", one line each).
void ParseUdpTable(const std::string& text, bool v6, PortTable& ports) {
  const size_t addressDigits = v6 ? 32 : 8;
  size_t line = text.find('\n');
  while (line != std::string::npos && line + 1 < text.size()) {
    const char* p = text.data() + line + 1;
    line = text.find('\n', line + 1);
    const char* end = text.data() + (line == std::string::npos ? text.size() : line);
    p = SkipField(p, end);  // sl
    const char* local = p;
    if (end - local < static_cast<ptrdiff_t>(addressDigits + 5) || local[addressDigits] != ':') {
      continue;
    }
    const char* portText = local + addressDigits + 1;
    uint16_t port = static_cast<uint16_t>(Hex(portText, end, 4));
    for (int i = 0; i < 6; ++i) p = SkipField(p, end);  // up to uid
    const char* uidText = p;
    char* uidEnd = nullptr;
    unsigned long uid = strtoul(uidText, &uidEnd, 10);
    if (uidEnd == uidText || uidEnd > end || !CanSendFromLoopback(local, v6)) continue;
    PortSockets& entry = ports[port];
    ++entry.count;
    entry.uid = static_cast<uint32_t>(uid);
  }
}

// The tables as last read, shared by every caller.
class UdpOwners {
 public:
  bool Find(uint16_t port, uint32_t& uid) {
    Common::PlainLock guard(lock_);
    auto now = std::chrono::steady_clock::now();
    const bool fresh = read_ && now - readAt_ < kOwnerCacheTime;
    auto it = fresh ? ports_.find(port) : ports_.end();
    if (it == ports_.end()) {
      // A socket made since the last read is not in it: read again, but
      // not sooner than a millisecond after that read.
      if (read_ && now - readAt_ < kOwnerReadGap) {
        std::this_thread::sleep_for(kOwnerReadGap - (now - readAt_));
        now = std::chrono::steady_clock::now();
      }
      Read();
      readAt_ = now;
      read_ = true;
      it = ports_.find(port);
    }
    if (it == ports_.end() || it->second.count != 1) return false;
    uid = it->second.uid;
    return true;
  }

 private:
  void Read() REQUIRES(lock_) {
    ports_.clear();
    if (ReadWholeFile("/proc/net/udp", text_)) ParseUdpTable(text_, false, ports_);
    if (ReadWholeFile("/proc/net/udp6", text_)) ParseUdpTable(text_, true, ports_);
    text_.clear();
  }

  Common::PlainMutex lock_;
  PortTable ports_ GUARDED_BY(lock_);
  std::string text_ GUARDED_BY(lock_);
  std::chrono::steady_clock::time_point readAt_ GUARDED_BY(lock_){};
  bool read_ GUARDED_BY(lock_) = false;
};

}  // namespace

bool LookUpUdpOwner(uint16_t port, uint32_t& uid) {
  // Never destroyed: a worker may still ask while the program exits.
  static UdpOwners* owners = new UdpOwners;
  return owners->Find(port, uid);
}

void SetUdpOwnerLookupForTest(UdpOwnerLookup lookup) {
  ownerLookup = lookup ? lookup : LookUpUdpOwner;
}

bool TrustedSender(const sockaddr_in& from) {
  if (from.sin_family != AF_INET || ntohl(from.sin_addr.s_addr) != INADDR_LOOPBACK) return false;
  uint32_t uid = 0;
  if (!ownerLookup.load()(ntohs(from.sin_port), uid)) return false;
  return uid == 0 || uid == geteuid();
}

}  // namespace Logging
