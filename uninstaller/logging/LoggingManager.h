// The logging manager: the channel map (name to backend), the start and end
// of logging, delivery of events to their channels (through redirections and
// links, each channel at most once per event), the predefined channels, the
// default channel, the channel operations, access statistics and the
// library's own diagnostics on "logging-trace".
//
// Threads: every operation may be called from any thread. Delivery runs under
// the read lock of the channel map, so any number of threads deliver at once;
// changes of the map, redirections and links take the write lock.
// Lock order: channelLock_, then a backend's lock, then statisticsLock_;
// panicLock_ is held only to take or drop the panic tracer, never around a
// call out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/Event.h"
#include "core/Mutex.h"
#include "core/PlainMutex.h"
#include "core/RWMutex.h"
#include "core/ThreadAnnotations.h"
#include "logging/Backend.h"
#include "logging/ChannelConfig.h"
#include "logging/GateBackend.h"
#include "logging/LogEvent.h"
#include "logging/Logging.h"
#include "logging/UDPSocket.h"
#include "logging/UnixPipe.h"
#include "logging/UnixThread.h"

namespace Logging {

inline constexpr const char* STDPANIC_CHANNEL = "panic";
inline constexpr const char* STDNULL_CHANNEL = "null";
inline constexpr const char* STDDEBUGGER_CHANNEL = "debugger";
inline constexpr const char* LOGGING_TRACE_CHANNEL = "logging-trace";

// A channel name after normalisation: the discard identifier, or a text (a
// name or a "re:" pattern).
struct ChannelName {
  bool discard = false;
  std::string text;

  bool IsPattern() const { return !discard && text.compare(0, 3, "re:") == 0; }
};

// The channels one delivery reached, so that redirections and links that
// lead back are followed once. It holds views: each name lives until the
// delivery ends (the caller's name, the names a pattern matched, the mirror
// channel, the channels' redirections and links, which change only under
// the write lock that delivery keeps out). The first few stay in the list
// itself, so a delivery allocates nothing; beyond them it grows in steps of
// 64 (departs from the documented list, which grows in steps of 64 from the
// first name: 2 KiB allocated and freed for every record).
class VisitedChannels {
 public:
  // False when name was visited already; else notes it.
  bool Visit(std::string_view name);

 private:
  static constexpr size_t kInPlace = 8;
  static constexpr size_t kStep = 64;

  std::string_view first_[kInPlace];
  size_t count_ = 0;
  std::vector<std::string_view> more_;
};

// The default channel and the channels made on first use: "null",
// "debugger" and "panic".
class PredefinedChannels {
 public:
  static bool IsPredefinedChannel(const std::string& name);
  // The record of a predefined channel (the caller owns it); null for others.
  static ChannelConfig* CreatePredefinedChannelConfig(const std::string& name);
};

// One process's logging. The process's instance is Logger; tests may make
// their own.
class LoggingManager : public PredefinedChannels, public TraceRedirector {
 public:
  LoggingManager();
  virtual ~LoggingManager();
  LoggingManager(const LoggingManager&) = delete;
  LoggingManager& operator=(const LoggingManager&) = delete;

  // ---- Start and end
  // The cookie (never 0), or 0 when logging is already started.
  uint32_t InitializeEx(const _log_init_config_t* config, _log_tracer_t* panicTracer);
  // 1 when cookie ended logging; 0 for 0 or a cookie that is not the current one.
  uint32_t Deinitialize(uint32_t cookie);
  void Stop();
  bool Deinitializing() const { return deinitializing_.load(); }
  void ReadConfiguration();
  _log_tracer_t* GetTracer() { return &tracer_; }

  // ---- Logging
  void Log(const char* channel, int level, const _log_line_tag* tag, const char* format, va_list* args, bool async);
  void Trace(const char* channel, int level, uint16_t module, uint16_t code, const unsigned short* text);
  void TraceWithFields(const char* channel, int level, uint16_t module, uint16_t code, const unsigned short* text,
                       const _log_event_field* fields, int fieldCount);
  void TraceError(const char* channel, int level, const _log_error_t* error);
  void SendEvent(const char* channelId, LogEvent& event);
  // Hands the event to the worker thread; dropped while there is none.
  void SendEventAsync(const char* channelId, LogEvent& event);

  // Diagnostics on "logging-trace" (visible only when that channel exists).
  void LogTrace(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void LogTrace(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void LogTraceAsync(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // A failure of the library's own output: to the panic tracer, and to
  // "logging-trace" at level 5 through the asynchronous path. One raised on
  // a thread while it hands a message to the panic tracer (the panic output
  // failing) goes to stderr as one line instead of to the tracer.
  void PanicMessage(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // ---- Channels (result codes unless said otherwise)
  uint32_t TuneChannel(const char* name, const ChannelConfig& config);
  uint32_t TuneChannel(const char* name, const _log_channel_config* config);
  uint32_t RemoveChannel(const char* name);
  uint32_t SetLevel(const char* name, int level);
  uint32_t SetProperty(const char* channel, const char* property, const char* value);
  uint32_t GetProperty(const char* channel, const char* property, std::string& value);
  uint32_t GetDWordProperty(const char* channel, const char* property, uint32_t& value);
  uint32_t RedirectChannel(const char* from, const char* to);
  uint32_t LinkChannel(const char* a, const char* b);
  uint32_t UnlinkChannel(const char* a, const char* b);
  uint32_t SetDefaultChannel(const char* name);
  // A clone of the channel's record in *copy, which the caller deletes.
  uint32_t GetChannel(const char* name, ChannelConfig** copy);
  virtual bool ChannelExists(const char* name, bool localOnly);
  std::string GetRedirect(const char* name);
  std::vector<std::string> GetLinks(const char* name);
  std::vector<std::string> GetPropertyName(const char* name, bool custom);
  bool GetUsageCount(const char* name, uint64_t& count);
  std::vector<std::string> GetChannels();
  std::string GetDefaultChannel();
  void FlushBuffers();
  void RemoveAllChannels();
  // Reads a channel's log tail through its backend.
  uint32_t ReadLog(const char* name, int lines, std::string& out, int index);

  // ---- Statistics
  std::map<std::string, uint32_t> GetAccessMap();
  std::map<std::string, uint32_t> CopyAccessMap();
  const void* GetTracepoints() const { return nullptr; }

  // ---- Panic output
  void SetPanicLogic(std::shared_ptr<Backend>& backend);

  // ---- Commands and the worker thread (LoggingManagerWorker.cpp)
  // Runs the commands of LOGGING_POST_INIT_CMD (post) or LOGGING_INIT_CMD,
  // separated by ';'; their replies go nowhere.
  void ProcessEnvironment(bool post);
  // Runs one command and sends its reply on pipe (none when pipe is null);
  // reply receives it.
  void HandleCommand(Pipe* pipe, std::string& reply, const std::string& text);
  // Reads one frame from an accepted control connection, runs its command
  // and replies, as the worker does for each connection to the control
  // socket (a peer that is neither root nor our user gets nothing). Any
  // thread; the fuzz target drives it through a socket pair.
  void ServeControlConnection(UnixPipe& connection);
  // "logging-control-" and the process id.
  const std::string& GetControlPipeName() const { return controlPipeName_; }
  // The ports of the system socket and of the receiver; 0 when none.
  uint32_t GetSystemPort() const { return systemPort_.load(); }
  uint32_t GetReceiverPort() const { return receiverPort_.load(); }

 private:
  using ChannelMap = std::map<std::string, std::shared_ptr<Backend>>;

  // Null or empty: the default channel; the discard identifier stays itself.
  ChannelName NormalizeChannelID(const char* name) const REQUIRES_SHARED(channelLock_);

  void DeliverEvent(const std::string& name, LogEvent& event, VisitedChannels& visited) REQUIRES_SHARED(channelLock_);
  void DeliverToPattern(const std::string& pattern, LogEvent& event, VisitedChannels& visited)
      REQUIRES_SHARED(channelLock_);
  bool ValidateChannel(const std::string& name) REQUIRES_SHARED(channelLock_);
  bool ValidateChannel(const std::string& name, std::vector<std::string>& visited) REQUIRES_SHARED(channelLock_);
  size_t QueryChannels(const ChannelName& name, std::vector<std::string>& list) REQUIRES_SHARED(channelLock_);
  std::shared_ptr<Backend> Find(const std::string& name) const REQUIRES_SHARED(channelLock_);
  // Needs exactly one read hold of channelLock_, given up for a moment
  // while the channel is made under the write lock.
  bool AutoCreate(const ChannelName& name) REQUIRES_SHARED(channelLock_);
  bool AutoCreateWithWriteLock(const std::string& name) REQUIRES(channelLock_);
  uint32_t CreateChannel(const std::string& name, const ChannelConfig& config) REQUIRES(channelLock_);
  uint32_t RetypeChannel(const std::string& name, const ChannelConfig& config) REQUIRES(channelLock_);
  // The new backend of name with config applied; null (code set) when it
  // cannot be made or refuses config.
  std::shared_ptr<Backend> StartBackend(const std::string& name, const ChannelConfig& config, uint32_t& code);
  void InstallBackend(const std::string& name, std::shared_ptr<Backend>& backend) REQUIRES(channelLock_);
  void EraseChannel(const std::string& name) REQUIRES(channelLock_);
  void AdjustDefaultChannel() REQUIRES(channelLock_);

  void CompleteInitialization();
  void MarkAccessed(const std::string& name) EXCLUDES(statisticsLock_);
  void UpdateAccessStat(const std::string& name) EXCLUDES(statisticsLock_);
  void LogTraceV(int level, const char* format, va_list* args, bool async);
  std::shared_ptr<Backend> MakeBackend(uint32_t type, const std::string& name);
  void ReleasePanicTracer() EXCLUDES(panicLock_);
  _log_tracer_t* AcquirePanicTracer() EXCLUDES(panicLock_);

  // The gzip compressor of rotated plain logs.
  void ShutdownCompressor();

  // Reads the configuration files of type.
  void ParseConfig(uint32_t type) REQUIRES(channelLock_);
  // A copy of the record of the channel name, or of a receiver's channel
  // that a gate has listed.
  bool FindConfigWithReadLock(const std::string& name, std::unique_ptr<ChannelConfig>& config)
      REQUIRES_SHARED(channelLock_);
  // Whether a channel of that name exists; counts nothing.
  bool HasChannel(const std::string& name);

  // The worker thread and what it serves (LoggingManagerWorker.cpp).
  // Started and stopped under initLock_.
  bool StartWorker();
  void StopWorker();
  static unsigned WorkerStub(void* manager);
  void Worker();
  void HandleControl(UnixPipe& pipe);
  void ServeConnection(UnixPipe& pipe);
  bool ReadFrame(UnixPipe& pipe, void* buffer, size_t length, uint32_t start);
  bool HandleSysControl(UDPSocket& socket);
  void SendResponse(Pipe* pipe, const std::string& text);

  // The UDP receiver, on the worker thread (LoggingManagerReceiver.cpp).
  bool InitReceiver(UDPSocket& socket);
  void ConsumeInput(UDPSocket& socket);
  void StopReceiver(UDPSocket& socket);
  void PacketReceived(UDPSocket& socket, const sockaddr_in& from, const char* data, size_t size);
  void DeliverPacket(const NetPacket& packet);
  void CountRefusedSender();
  void SendChannelList(UDPSocket& socket, const sockaddr_in& to);

  Common::RWMutex channelLock_;  // recursive
  ChannelMap channels_ GUARDED_BY(channelLock_);
  std::string defaultChannel_ GUARDED_BY(channelLock_) = STDDEBUGGER_CHANNEL;

  // Settings of InitializeEx; written by InitializeEx and read by the
  // channel operations of the same program's set-up.
  std::string logDir_;
  std::string configDir_;
  std::string configFile_;
  uint8_t controlPipe_ = 0;
  uint8_t listener_ = 0;
  uint32_t xmlConfigType_ = 0;
  uint16_t minPort_ = 24100;
  uint16_t maxPort_ = 24300;
  std::atomic<uint32_t> pendingConfig_{0};
  std::atomic<uint32_t> cookie_{0};
  Common::PlainMutex initLock_;  // serialises InitializeEx and Deinitialize
  std::atomic<bool> deinitializing_{false};

  _log_tracer_t tracer_;
  Mutex panicLock_;
  _log_tracer_t* panicTracer_ GUARDED_BY(panicLock_) = nullptr;  // one reference owned

  Common::PlainMutex statisticsLock_;
  std::map<std::string, uint32_t> accessMap_ GUARDED_BY(statisticsLock_);

  std::string mirrorChannel_;  // never set by this library

  // Worker state. The handles are made and dropped by StartWorker and
  // StopWorker (under initLock_) while no worker runs; the worker only
  // reads them.
  std::string controlPipeName_;
  std::atomic<bool> workerStop_{false};
  std::shared_ptr<UDPSocket> systemSocket_;
  SimplePipe wakeUp_{};
  Thread worker_;
  Event started_{true, false};
  Event fatalWritten_{true, false};
  std::atomic<uint32_t> systemPort_{0};
  std::atomic<uint32_t> receiverPort_{0};
  // Datagrams of untrusted senders since the last report, and when that
  // was; worker thread only.
  uint64_t refusedSenders_ = 0;
  std::chrono::steady_clock::time_point refusalsReported_{};
  bool refusalReported_ = false;
};

// The process's manager, built before main and destroyed at exit.
extern LoggingManager Logger;

}  // namespace Logging
