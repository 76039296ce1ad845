// The manager's UDP receiver, on the worker thread: events of other
// processes' gates ("NpSg"), their requests for the channel list ("GpSg"),
// and the trace redirector that feeds it.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>

#include "logging/Assert.h"
#include "logging/ByteOrder.h"
#include "logging/FileFolderBackend.h"
#include "logging/LoggingManager.h"
#include "logging/RWGuards.h"
#include "logging/Serializer.h"

namespace Logging {
namespace {

constexpr size_t kListHeader = 12;
constexpr size_t kListReserve = 256;
constexpr size_t kListSendAbove = 15359;

// A plain channel name: no blank, tab or '#', not a pattern.
bool PlainChannelName(const std::string& name) {
  return !name.empty() && name.find_first_of(" \t#") == std::string::npos && name.compare(0, 3, "re:") != 0;
}

}  // namespace

bool LoggingManager::InitReceiver(UDPSocket& socket) {
  unsigned port = socket.GetHandle() >= 0 ? socket.Bind(minPort_, maxPort_) : 0;
  if (port == 0) {
    LogTrace("Unable to bind to a port in range %i-%i", minPort_, maxPort_);
    return false;
  }
  if (!socket.StartIo()) LOGGING_ASSERT_FAILED("started");
  receiverPort_ = port;
  Create(minPort_, maxPort_, port);
  return true;
}

void LoggingManager::StopReceiver(UDPSocket&) {
  if (GetRedirector()) {
    ReleaseRedirector();  // the use just taken
    ReleaseRedirector();  // the creator's use
  }
  receiverPort_ = 0;
}

void LoggingManager::ConsumeInput(UDPSocket& socket) {
  char* data = nullptr;
  sockaddr_in from{};
  unsigned size = socket.GetData(&data, &from);
  if (size > 0) PacketReceived(socket, from, data, size);
  if (!socket.StartIo()) LOGGING_ASSERT_FAILED("started");
}

// A flood of refused datagrams gives one line a minute, not one each.
void LoggingManager::CountRefusedSender() {
  ++refusedSenders_;
  const auto now = std::chrono::steady_clock::now();
  if (refusalReported_ && now - refusalsReported_ < std::chrono::minutes(1)) return;
  LogTrace("UDP receiver: refused %llu datagrams of untrusted senders",
           static_cast<unsigned long long>(refusedSenders_));
  refusedSenders_ = 0;
  refusalsReported_ = now;
  refusalReported_ = true;
}

void LoggingManager::PacketReceived(UDPSocket& socket, const sockaddr_in& from, const char* data, size_t size) {
  // Only sockets of root or of our own user on this machine are heard.
  if (!TrustedSender(from)) {
    CountRefusedSender();
    return;
  }
  size_t offset = 0;
  // One list per datagram: a datagram packed with requests must not make
  // the worker send thousands of lists.
  bool answered = false;
  while (size - offset >= 4) {
    const char* packet = data + offset;
    size_t left = size - offset;
    if (memcmp(packet, "GpSg", 4) == 0 && left >= 8 && ReadLittleEndian(packet + 4) >= 8 &&
        ReadLittleEndian(packet + 4) <= left) {
      if (!answered) SendChannelList(socket, from);
      answered = true;
      offset += ReadLittleEndian(packet + 4);
    } else if (memcmp(packet, "NpSg", 4) == 0 && NetPacket::Verify(packet, left)) {
      NetPacket net(packet);
      DeliverPacket(net);
      offset += net.GetSize();
    } else if (memcmp(packet, "GpSg", 4) == 0 || memcmp(packet, "NpSg", 4) == 0) {
      offset += 4;
    } else {
      offset += 1;
    }
  }
}

// The channel must be the default one (empty) or an existing channel's
// plain name, with '#' and a plain hive at most; anything else is dropped
// before it could enter the access statistics.
void LoggingManager::DeliverPacket(const NetPacket& packet) {
  std::string channel = packet.GetSourceChannel();
  size_t hash = channel.find('#');
  std::string name = channel.substr(0, hash);
  if (hash != std::string::npos && !IsPlainFileName(channel.substr(hash + 1))) return;
  if (!name.empty() && (!PlainChannelName(name) || !HasChannel(name))) return;
  if (name.empty() && hash != std::string::npos) return;
  if (!listener_ && name != LOGGING_TRACE_CHANNEL) return;
  LogEvent event(packet);
  SendEvent(event.GetChannelID(), event);
}

void LoggingManager::SendChannelList(UDPSocket& socket, const sockaddr_in& to) {
  ReadGuard guard(channelLock_);
  Serializer out;
  uint32_t count = 0;
  auto send = [&](const char* kind) {
    std::vector<uint8_t> datagram(kListHeader);
    datagram.reserve(kListReserve);
    memcpy(datagram.data(), kind, 4);
    datagram.insert(datagram.end(), out.Data().begin(), out.Data().end());
    WriteLittleEndian(datagram.data() + 4, static_cast<uint32_t>(datagram.size()));
    WriteLittleEndian(datagram.data() + 8, count);
    socket.SendTo(&to, datagram.data(), static_cast<unsigned>(datagram.size()));
    out = Serializer();
    count = 0;
  };
  for (const auto& channel : channels_) {
    out.WriteString(channel.first);
    out.WriteDword(channel.first == defaultChannel_ ? kOwnerDefaultChannel : 0);
    {
      MutexGuard lock(channel.second->GetLock());
      StoreToStream(out, channel.second->GetConfig());
    }
    ++count;
    if (kListHeader + out.Data().size() > kListSendAbove) send("CpSg");
  }
  send("LpSg");
}

}  // namespace Logging
