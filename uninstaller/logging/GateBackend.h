// Type 8: the UDP gate. A gate channel sends every event as one "NpSg"
// datagram to the logging manager of a process listening on 127.0.0.1 (the
// receiver). With its filter on it first asks the receiver for its channel
// list ("GpSg", answered with "CpSg"/"LpSg" datagrams) and then sends only
// the events that an enabled channel of the receiver would take.
// TraceRedirector is the gate a manager keeps on its own receiver, through
// which events logged asynchronously reach the worker thread.
//
// Threads: the manager calls HandleEvent (and so the filter's 5-second wait
// for the list) and FindConfig under the backend's lock. The redirector's
// mutex guards its backend pointer and user count only.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Mutex.h"
#include "core/ThreadAnnotations.h"
#include "logging/Backend.h"

namespace Logging {

// ---- Packets

constexpr size_t kNetPacketHeader = 68;
constexpr size_t kMaxDatagram = 16384;
constexpr size_t kTimestampField = 28;

// A view of one NpSg packet inside a datagram (not owned). All integers
// little-endian.
class NetPacket {
 public:
  // A packet whose header and texts lie inside the size bytes at data.
  static bool Verify(const void* data, size_t size);
  // Only for data that passed Verify(data, size).
  explicit NetPacket(const void* data) : data_(static_cast<const uint8_t*>(data)) {}

  uint32_t GetSize() const { return Read(4); }
  uint32_t GetSequence() const { return Read(8); }
  int32_t GetLevel() const { return static_cast<int32_t>(Read(12)); }
  uint16_t GetModule() const { return static_cast<uint16_t>(Read(16)); }
  uint16_t GetCode() const { return static_cast<uint16_t>(Read(20)); }
  uint64_t GetThreadId() const;
  const char* GetTimestamp() const { return reinterpret_cast<const char*>(data_ + 40); }
  const char* GetMessage() const { return reinterpret_cast<const char*>(data_ + kNetPacketHeader); }
  size_t GetMessageLength() const { return Read(32) - kNetPacketHeader; }
  const char* GetSourceChannel() const { return reinterpret_cast<const char*>(data_ + Read(36)); }

  // Builds a packet into out (resized to it): the message cut so that the
  // whole packet stays within kMaxDatagram bytes.
  static void Build(std::vector<char>& out, uint32_t sequence, int32_t level, uint16_t module, uint16_t code,
                    uint64_t threadId, const char* timestamp, const char* message, size_t messageLength,
                    const std::string& channel);

 private:
  uint32_t Read(size_t offset) const;

  const uint8_t* data_;
};

// A channel of the receiver, as its list names it.
struct OwnerChannel {
  OwnerChannel(std::string channelName, uint32_t channelFlags, ChannelConfig* record)
      : name(std::move(channelName)), flags(channelFlags), config(record) {}

  std::string name;
  uint32_t flags;  // bit 0: the receiver's default channel
  std::unique_ptr<ChannelConfig> config;
};

constexpr uint32_t kOwnerDefaultChannel = 0x1;
// Entries of a channel list a gate takes at most.
constexpr size_t kMaxListEntries = 4096;

// Reads the entries of one CpSg/LpSg datagram into filter (emptied first
// with first). True when more datagrams follow (CpSg); false for LpSg and
// for a datagram that is no list. Reading ends at a record that cannot be
// rebuilt, at the datagram's end or at kMaxListEntries entries.
bool ProcessPackets(const void* data, size_t size, bool first, std::vector<OwnerChannel>& filter);

// ---- The gate

class GateBackend : public BaseBackend<GateConfig, 0> {
 public:
  // Its own socket binds to the first free port of [minPort, maxPort).
  GateBackend(uint32_t minPort, uint32_t maxPort);
  ~GateBackend() override;

  void HandleEvent(LogEvent& event) override;
  uint32_t ApplyConfig(const char* name) override;
  void StopChannel() override;
  bool SkipEvent(const LogEvent& event) const override;
  void BuildPropertyArray() override;
  // A copy of the receiver's record of name, when the filter knows one.
  bool FindConfig(const std::string& name, std::unique_ptr<ChannelConfig>& config) const REQUIRES(lock_);

 private:
  bool ApplyFilter(LogEvent& event);
  void CollectChannelList();
  void CloseSocket();
  // Whether the receiver may be sent to now; says once per configuration
  // (through LogTrace) when it may not.
  bool ServerTrusted();

  uint32_t sequence_ = 0;
  uint32_t minPort_;
  uint32_t maxPort_;
  int socket_ = -1;
  sockaddr_in server_{};
  bool expecting_ = false;        // a channel list is awaited
  bool refusalReported_ = false;  // ServerTrusted said no since ApplyConfig
  std::vector<OwnerChannel> filter_;
  std::vector<char> packet_;
};

// ---- The redirector

class TraceRedirector {
 public:
  TraceRedirector() = default;
  ~TraceRedirector();
  TraceRedirector(const TraceRedirector&) = delete;
  TraceRedirector& operator=(const TraceRedirector&) = delete;

  // A gate (channel "trace-redirector", filter off) to 127.0.0.1:port; 0, or
  // 2 when it cannot be configured or one exists already.
  uint32_t Create(uint32_t minPort, uint32_t maxPort, uint32_t port);
  // The gate with one more user, or null; hand it back with ReleaseRedirector.
  GateBackend* GetRedirector();
  // One user less; the last one deletes the gate.
  void ReleaseRedirector();

 private:
  Mutex redirectorLock_;
  std::unique_ptr<GateBackend> RedirectorBackend GUARDED_BY(redirectorLock_);
  long TraceRedirectorUsage GUARDED_BY(redirectorLock_) = 0;
};

// ---- Who sent a datagram

// The owner of the local UDP socket bound to port: true with uid when
// exactly one socket that can send from 127.0.0.1 is bound to it.
using UdpOwnerLookup = bool (*)(uint16_t port, uint32_t& uid);
// Asks the kernel at every call (a sock_diag dump over netlink, filtered by
// the port, for IPv4 and IPv6; nothing is kept between calls, so a socket
// that took the port a moment ago is the one judged): the UDP sockets on
// port bound to 127.0.0.1, 0.0.0.0, ::ffff:127.0.0.1 or ::. Sharing a port
// (SO_REUSEADDR) makes the sender unknown, so two or more of them answer
// false, as does a kernel that gives no answer within a second. When the
// IPv4 sockets already show one of a user other than root and this
// process's, IPv6 is not asked and that owner is the answer (no further
// socket could make the port trusted). Safe from any thread.
bool LookUpUdpOwner(uint16_t port, uint32_t& uid);
// Tests only: replaces the lookup (null restores the kernel's).
void SetUdpOwnerLookupForTest(UdpOwnerLookup lookup);
// True when LookUpUdpOwner credits the local UDP port to root or to this
// process's effective user: the only ports a gate sends to and the only
// senders a receiver hears.
bool TrustedUdpPort(uint16_t port);
// A datagram counts only from 127.0.0.1, from a port TrustedUdpPort accepts.
bool TrustedSender(const sockaddr_in& from);

}  // namespace Logging
