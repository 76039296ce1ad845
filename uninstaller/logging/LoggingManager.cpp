/*
 * Keeps the table of channel names and backends and carries each event from the logging and tracer
 * calls to the backends that must write it. SendEvent finishes a pending configuration, resolves
 * the name under the read lock, creates a predefined channel on demand, and delivers to the mirror
 * channel and then to the named or matching ones, following redirections and links. Asynchronous
 * events skip the table and go to the gate redirector. channelLock_ guards the table, initLock_
 * start and end, panicLock_ the panic tracer and statisticsLock_ the access counts. Deinitialize
 * needs the cookie that InitializeEx returned.
 */
#include "logging/LoggingManager.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <unistd.h>

#include <boost/regex.hpp>

#include "logging/Assert.h"
#include "logging/ConfigFile.h"
#include "logging/ConsoleBackend.h"
#include "logging/FileBackend.h"
#include "logging/FileFolderBackend.h"
#include "logging/GzCompressor.h"
#include "logging/LogScopeBackend.h"
#include "logging/RWGuards.h"

namespace Logging {

LoggingManager Logger;

namespace {

// Counted without the "re:" prefix: an expression of 1024 characters is accepted, one of 1025 is
// refused.
constexpr size_t kMaxPatternLength = 1024;
constexpr uint32_t kPanicBodyFlags = 0x1000B4;

// Set while this thread hands a message to the panic output. A failure that
// output reports from inside that call would come back to the same output
// and fail again without end; it goes to stderr instead.
thread_local bool DeliveringPanic = false;

// The message as one line on stderr, in one write: line breaks inside it
// become blanks.
void PanicToStderr(std::string message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  std::replace_if(
      message.begin(), message.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  // Added after the replacement, which would otherwise blank it too: "a\nb\n" goes out as "a b\n".
  message += '\n';
  ssize_t written = 0;
  do {
    written = write(STDERR_FILENO, message.data(), message.size());
  } while (written < 0 && errno == EINTR);
}

// A pattern's expression: the text after "re:". Boost.Regex bounds the work
// of a match, so a hostile pattern cannot stall delivery; an overlong one is
// refused like a malformed one.
boost::regex MakeExpression(const std::string& pattern) {
  std::string expression = pattern.substr(3);
  if (expression.size() > kMaxPatternLength) {
    // Thrown rather than returned, so that MatchPattern handles it in the same catch as a
    // malformed expression.
    throw boost::regex_error(boost::regex_constants::error_complexity);
  }
  return boost::regex(expression, boost::regex::ECMAScript);
}

// Matches every name of names against a "re:" pattern; false (traced by the
// caller) when the expression is bad. Names that matched before a failure
// stay in matched.
bool MatchPattern(const std::string& pattern, const std::vector<std::string>& names, std::vector<std::string>& matched,
                  std::string& error) {
  // The loop is inside the try as well, because regex_match itself throws when a match takes too
  // much work, not only the constructor on bad syntax.
  try {
    boost::regex expression = MakeExpression(pattern);
    for (const std::string& name : names) {
      // regex_match needs the whole name to fit: "re:net" finds "net" but not "network", while
      // "re:net.*" finds both.
      if (boost::regex_match(name, expression)) matched.push_back(name);
    }
    return true;
  } catch (const std::exception& e) {
    error = e.what() && *e.what() ? e.what() : "?";
    return false;
  }
}

// One static event per logging function, used by events of level 5 and up
// while it is free, so a critical event needs no 16 KiB stack frame.
struct EventSlot {
  // Raw bytes, so that no LogEvent is built at program start; WithEvent constructs one here and
  // destroys it again for each use.
  alignas(LogEvent) unsigned char storage[sizeof(LogEvent)];
  std::atomic<int> inUse{0};
};

// Builds the event on the stack and hands it to deliver. Never inlined: the
// event's frame is paid only by the calls that take this way, not by every
// call of WithEvent.
template <class Deliver, class... Args>
[[gnu::noinline]] void WithEventOnStack(Deliver& deliver, Args&&... args) {
  LogEvent event(std::forward<Args>(args)...);
  deliver(event);
}

// Builds the event in the slot when it is free, else on the stack, and
// hands it to deliver.
template <class Deliver, class... Args>
void WithEvent(EventSlot& slot, int level, Deliver deliver, Args&&... args) {
  // exchange takes the slot in one step: the caller that gets 0 owns it, and one that gets 1, on
  // another thread or nested inside deliver, falls through to the stack. Lower levels stop at the
  // first test and leave the slot alone.
  if (level >= CRITICAL_ERROR && slot.inUse.exchange(1) == 0) {
    auto* event = new (slot.storage) LogEvent(std::forward<Args>(args)...);
    deliver(*event);
    // Placement new needs an explicit destructor call. It must come before the store below, or
    // another thread could build its event over one that is still alive.
    event->~LogEvent();
    slot.inUse.store(0);
    return;
  }
  WithEventOnStack(deliver, std::forward<Args>(args)...);
}

EventSlot logSlot, traceSlot, traceFieldsSlot, traceErrorSlot;

// The manager's own tracer table: events from the tracer interface.
void TracerAddRef(_log_tracer_t*) {}
// The table is part of the static Logger, so references are not counted; 1 tells the caller that
// the object is still there.
long TracerRelease(_log_tracer_t*) { return 1; }
void TracerTrace(_log_tracer_t*, const char* channel, int level, uint16_t module, uint16_t code,
                 const unsigned short* text) {
  Logger.Trace(channel, level, module, code, text);
}
void TracerTraceWithFields(_log_tracer_t*, const char* channel, int level, uint16_t module, uint16_t code,
                           const unsigned short* text, const _log_event_field* fields, int fieldCount) {
  Logger.TraceWithFields(channel, level, module, code, text, fields, fieldCount);
}
void TracerTraceError(_log_tracer_t*, const char* channel, int level, const _log_error_t* error) {
  Logger.TraceError(channel, level, error);
}

}  // namespace

// ---- PredefinedChannels

bool PredefinedChannels::IsPredefinedChannel(const std::string& name) {
  return name == STDNULL_CHANNEL || name == STDDEBUGGER_CHANNEL || name == STDPANIC_CHANNEL;
}

// The caller owns the result. Null means that the name is not predefined, which
// AutoCreateWithWriteLock turns into false.
ChannelConfig* PredefinedChannels::CreatePredefinedChannelConfig(const std::string& name) {
  ChannelConfig* config = nullptr;
  if (name == STDNULL_CHANNEL) {
    config = new NullConfig();
  } else if (name == STDDEBUGGER_CHANNEL || name == STDPANIC_CHANNEL) {
    config = new DebuggerConfig();
  } else {
    return nullptr;
  }
  config->enabled = true;
  config->level = INFORMATION;
  config->flags = kDefaultLineFlags;
  config->msgprefix.clear();
  return config;
}

ChannelName LoggingManager::NormalizeChannelID(const char* name) const {
  ChannelName normal;
  // Comes before *name is read, because the marker is told apart by its address and not by its
  // text.
  if (name == kDiscardChannel) {
    normal.discard = true;
  } else if (!name || !*name) {
    // Both null and "" mean the default channel. SendEvent calls this under the read lock, since
    // defaultChannel_ can change while the program runs.
    normal.text = defaultChannel_;
  } else {
    normal.text = name;
  }
  return normal;
}

// ---- Construction

LoggingManager::LoggingManager()
    : tracer_{TracerAddRef, TracerRelease, TracerTrace, TracerTraceWithFields, TracerTraceError} {}

LoggingManager::~LoggingManager() {
  // Set first, so that diagnostics raised while the worker and the channels go down are dropped
  // instead of being sent to them.
  deinitializing_ = true;
  StopWorker();
  RemoveAllChannels();
  ReleasePanicTracer();
}

// ---- Start and end

uint32_t LoggingManager::InitializeEx(const _log_init_config_t* config, _log_tracer_t* panicTracer) {
  if (!config) return 0;
  Common::PlainLock guard(initLock_);
  if (cookie_ != 0) return 0;
  logDir_ = config->dir ? config->dir : "";
  configDir_ = config->configDir ? config->configDir : "";
  configFile_ = config->configFile ? config->configFile : "";
  controlPipe_ = config->ControlPipe;
  listener_ = config->Listener;
  xmlConfigType_ = config->XmlConfigType;
  // The ports are taken over as a pair; when either is 0, the earlier range stays.
  if (config->MinPort && config->MaxPort) {
    LOGGING_ASSERT(config->MaxPort >= config->MinPort);
    // A listener needs more than one port: 5000 to 5000 passes without a listener and fails with
    // one, while 5000 to 5001 passes in both cases.
    LOGGING_ASSERT(config->MaxPort > config->MinPort || !config->Listener);
    minPort_ = static_cast<uint16_t>(config->MinPort);
    maxPort_ = static_cast<uint16_t>(config->MaxPort);
  }
  ReleasePanicTracer();
  {
    MutexGuard panic(panicLock_);
    // The caller's reference is taken over: there is no AddRef here, yet ReleasePanicTracer calls
    // Release later.
    panicTracer_ = panicTracer;
  }
  LogEvent::Initialize();
  // Never 0: with 0 logging would run and could never be ended.
  uint32_t cookie = 0;
  while (cookie == 0) cookie = static_cast<uint32_t>(rand());
  // The configuration is only marked as pending here. The first event outside the trace channel,
  // or ReadConfiguration, parses it.
  pendingConfig_ = xmlConfigType_;
  controlPipeName_ = "logging-control-" + std::to_string(static_cast<unsigned>(getpid()));
  // The second pass, with true, has to follow the configuration. It runs here only when there is
  // none to parse; otherwise CompleteInitialization runs it after ParseConfig.
  ProcessEnvironment(false);
  if (xmlConfigType_ == 0) ProcessEnvironment(true);
  if (controlPipe_ || listener_) StartWorker();
  cookie_ = cookie;
  return cookie;
}

uint32_t LoggingManager::Deinitialize(uint32_t cookie) {
  Common::PlainLock guard(initLock_);
  // 0 needs its own test: while logging is not running cookie_ is 0 too, and a caller passing 0
  // would match it.
  if (cookie == 0 || cookie != cookie_) return 0;
  Stop();
  ReleasePanicTracer();
  cookie_ = 0;
  return 1;
}

// The worker ends before the channels are removed, and the compressor is shut down after they are
// gone.
void LoggingManager::Stop() {
  deinitializing_ = true;
  StopWorker();
  RemoveAllChannels();
  ShutdownCompressor();
}

void LoggingManager::ShutdownCompressor() { GzCompressor::Shutdown(); }

void LoggingManager::CompleteInitialization() {
  // A cheap test without the lock, since SendEvent comes here for each event outside the trace
  // channel. Of several threads that pass it, the exchange under the write lock gives one the type
  // and the others 0, so the parse runs once. The value is cleared before parsing, so a nested
  // call returns here.
  if (pendingConfig_ == 0) return;
  WriteGuard guard(channelLock_);
  uint32_t type = pendingConfig_.exchange(0);
  if (type == 0) return;
  ParseConfig(type);
  ProcessEnvironment(true);
}

void LoggingManager::ParseConfig(uint32_t type) { Logging::ParseConfig(*this, configDir_, configFile_, type); }

void LoggingManager::ReadConfiguration() {
  // Marks the configuration as pending again, so it is parsed anew even if an earlier event
  // already triggered it. Type 0 does nothing.
  pendingConfig_ = xmlConfigType_;
  CompleteInitialization();
}

// ---- Logging calls

void LoggingManager::Log(const char* channel, int level, const _log_line_tag* tag, const char* format, va_list* args,
                         bool async) {
  WithEvent(
      logSlot, level,
      [&](LogEvent& event) {
        if (async) {
          SendEventAsync(event.GetChannelID(), event);
        } else {
          SendEvent(event.GetChannelID(), event);
        }
      },
      channel, level, tag, format, args);
}

void LoggingManager::Trace(const char* channel, int level, uint16_t module, uint16_t code, const unsigned short* text) {
  WithEvent(
      traceSlot, level, [&](LogEvent& event) { SendEvent(event.GetChannelID(), event); }, channel, module, code, level,
      text, nullptr, 0);
}

void LoggingManager::TraceWithFields(const char* channel, int level, uint16_t module, uint16_t code,
                                     const unsigned short* text, const _log_event_field* fields, int fieldCount) {
  WithEvent(
      traceFieldsSlot, level, [&](LogEvent& event) { SendEvent(event.GetChannelID(), event); }, channel, module, code,
      level, text, fields, fieldCount);
}

void LoggingManager::TraceError(const char* channel, int level, const _log_error_t* error) {
  WithEvent(
      traceErrorSlot, level, [&](LogEvent& event) { SendEvent(event.GetChannelID(), event); }, channel, level, error);
}

void LoggingManager::SendEvent(const char* channelId, LogEvent& event) {
  if (channelId == kDiscardChannel) return;
  // Trace events report on the manager itself, for example from CreateChannel while a
  // configuration is parsed, so they must not start a parse. They also skip the mirror channel.
  bool trace = channelId && strcmp(channelId, LOGGING_TRACE_CHANNEL) == 0;
  if (!trace) CompleteInitialization();
  ReadGuard guard(channelLock_);
  // Resolved after the configuration was read, because that may change the default channel.
  ChannelName name = NormalizeChannelID(channelId);
  AutoCreate(name);
  // One set serves the mirror and the named channels, so a channel reached both ways gets the
  // event once: with mirror "all" and "app" linked to "all", an event for "app" is written to
  // "all" a single time.
  VisitedChannels visited;
  if (!mirrorChannel_.empty() && event.ForRegularChannel() && !trace) {
    DeliverEvent(mirrorChannel_, event, visited);
  }
  if (name.IsPattern()) {
    DeliverToPattern(name.text, event, visited);
  } else {
    DeliverEvent(name.text, event, visited);
  }
}

void LoggingManager::DeliverToPattern(const std::string& pattern, LogEvent& event, VisitedChannels& visited) {
  std::vector<std::string> names, matched;
  for (const auto& channel : channels_) names.push_back(channel.first);
  std::string error;
  // Matching is finished before delivery starts, so an expression that fails halfway delivers to
  // no channel, even if some names had matched.
  if (!MatchPattern(pattern, names, matched, error)) {
    LogTrace("regex_error caught: %s", error.c_str());
    return;
  }
  for (const std::string& name : matched) DeliverEvent(name, event, visited);
}

// Returns true the first time a name comes and false afterwards. The first kInPlace names sit in
// first_ and later ones in more_; count_ covers both, so the loop is capped to stay inside first_.
bool VisitedChannels::Visit(std::string_view name) {
  for (size_t i = 0; i < std::min(count_, kInPlace); ++i) {
    if (first_[i] == name) return false;
  }
  for (std::string_view seen : more_) {
    if (seen == name) return false;
  }
  if (count_ < kInPlace) {
    first_[count_++] = name;
    return true;
  }
  if (more_.size() == more_.capacity()) more_.reserve(more_.size() + kStep);
  more_.push_back(name);
  ++count_;
  return true;
}

void LoggingManager::DeliverEvent(const std::string& name, LogEvent& event, VisitedChannels& visited) {
  // Ends loops among links: with a linked to b and b to a, an event for a goes to a, then to b,
  // and stops here when a comes again. The caller holds channelLock_.
  if (!visited.Visit(name)) return;
  // Counted before the lookup, so names without a channel appear in the statistics too.
  UpdateAccessStat(name);
  std::shared_ptr<Backend> backend = Find(name);
  if (!backend) return;
  // A redirected channel writes nothing itself and its links are not followed; the target takes
  // its place.
  if (!backend->GetRedirection().empty()) {
    DeliverEvent(backend->GetRedirection(), event, visited);
    return;
  }
  backend->Deliver(event);
  for (const std::string& link : backend->GetLinks()) {
    if (channels_.find(link) == channels_.end()) {
      LOGGING_ASSERT_FAILED("it != Channels.end() || !\"logging: Invalid link\"");
      continue;
    }
    DeliverEvent(link, event, visited);
  }
}

void LoggingManager::SendEventAsync(const char* channelId, LogEvent& event) {
  if (Deinitializing()) return;
  // A redirector obtained here must be given back with ReleaseRedirector. The block below ends
  // first, so the gate's lock is free again by then.
  GateBackend* redirector = GetRedirector();
  if (!redirector) return;
  event.MarkAsync();
  {
    // Several threads may log asynchronously at once; the gate's socket
    // and sequence number are used under its lock.
    MutexGuard guard(redirector->GetLock());
    redirector->HandleEvent(event);
  }
  ReleaseRedirector();
}

// ---- Diagnostics

void LoggingManager::LogTraceV(int level, const char* format, va_list* args, bool async) {
  if (Deinitializing()) return;
  if (!format) {
    LOGGING_ASSERT_FAILED("format");
    return;
  }
  LogEvent event(LOGGING_TRACE_CHANNEL, level, nullptr, format, args);
  if (async) {
    SendEventAsync(LOGGING_TRACE_CHANNEL, event);
  } else {
    SendEvent(LOGGING_TRACE_CHANNEL, event);
  }
}

void LoggingManager::LogTrace(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogTraceV(level, format, &args, false);
  va_end(args);
}

void LoggingManager::LogTrace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogTraceV(INFORMATION, format, &args, false);
  va_end(args);
}

void LoggingManager::LogTraceAsync(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogTraceV(INFORMATION, format, &args, true);
  va_end(args);
}

// Formats the message once and sends it two ways: to the panic tracer, or to stderr when this
// thread is already inside that tracer, and then as an asynchronous critical event to the trace
// channel. Without a tracer the second way remains.
void LoggingManager::PanicMessage(const char* format, ...) {
  if (Deinitializing()) return;
  if (!format) {
    LOGGING_ASSERT_FAILED("format");
    return;
  }
  va_list args;
  va_start(args, format);
  LogEvent event(STDPANIC_CHANNEL, ERROR_TRACE, nullptr, format, &args);
  va_end(args);
  PrefixParams prefix;
  prefix.raw = true;
  size_t length = 0;
  const char* body = event.GetOutputBuffer(kPanicBodyFlags, prefix, length);
  std::string message(body, length);
  if (DeliveringPanic) {
    PanicToStderr(message);
  } else if (_log_tracer_t* tracer = AcquirePanicTracer()) {
    // Bytes are widened, not decoded: one UTF-16 unit per byte.
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    std::basic_string<unsigned short> text(bytes, bytes + message.size());
    // Covers just the call into the tracer. The flag is per thread, so other threads still reach
    // the tracer meanwhile.
    DeliveringPanic = true;
    tracer->Trace(tracer, nullptr, event.GetCommonData().level, 0, 0, text.c_str());
    DeliveringPanic = false;
    tracer->Release(tracer);
  }
  // Without arguments the message is taken as plain text.
  LogEvent trace(LOGGING_TRACE_CHANNEL, CRITICAL_ERROR, nullptr, message.c_str(), nullptr);
  SendEventAsync(LOGGING_TRACE_CHANNEL, trace);
}

// ---- Panic tracer

_log_tracer_t* LoggingManager::AcquirePanicTracer() {
  // The pointer is read and AddRef called under one lock, so ReleasePanicTracer cannot drop the
  // last reference in between. A non-null result must be released by the caller.
  MutexGuard guard(panicLock_);
  // A reference of its own, so a tracer replaced meanwhile stays alive
  // until this call is done with it.
  if (panicTracer_ && panicTracer_->AddRef) panicTracer_->AddRef(panicTracer_);
  return panicTracer_;
}

void LoggingManager::ReleasePanicTracer() {
  // The pointer is detached under the lock but released after it, because Release runs the
  // tracer's own code, which should not meet panicLock_ held.
  _log_tracer_t* tracer = nullptr;
  {
    MutexGuard guard(panicLock_);
    tracer = panicTracer_;
    panicTracer_ = nullptr;
  }
  if (tracer && tracer->Release) tracer->Release(tracer);
}

// ---- Channel lookup and creation

bool LoggingManager::HasChannel(const std::string& name) {
  ReadGuard guard(channelLock_);
  return channels_.count(name) != 0;
}

// Takes no lock, unlike HasChannel: the caller must hold channelLock_ while it looks up.
std::shared_ptr<Backend> LoggingManager::Find(const std::string& name) const {
  auto it = channels_.find(name);
  return it == channels_.end() ? nullptr : it->second;
}

bool LoggingManager::AutoCreate(const ChannelName& name) {
  if (name.discard || channels_.count(name.text)) return true;
  if (!IsPredefinedChannel(name.text)) return false;
  // The caller holds the read lock and gets it back on return, but it is given up in between to
  // take the write lock. Other threads may change the table in those gaps, so
  // AutoCreateWithWriteLock tests the name again and the result comes from a fresh lookup.
  // Iterators into channels_ do not survive this call.
  channelLock_.UnlockAfterReading();
  {
    WriteGuard guard(channelLock_);
    AutoCreateWithWriteLock(name.text);
  }
  channelLock_.LockForReading();
  return channels_.count(name.text) != 0;
}

bool LoggingManager::AutoCreateWithWriteLock(const std::string& name) {
  if (channels_.count(name)) return true;
  std::unique_ptr<ChannelConfig> config(CreatePredefinedChannelConfig(name));
  if (!config) return false;
  uint32_t code = CreateChannel(name, *config);
  LOGGING_ASSERT(code == LOGGING_RC_NOERROR);
  return code == LOGGING_RC_NOERROR;
}

std::shared_ptr<Backend> LoggingManager::MakeBackend(uint32_t type, const std::string& name) {
  // Only constructs the backend; StartBackend configures it. The log folder and the gate's ports
  // are handed over here, so they must be set before channels that use them are created.
  const char* kind = nullptr;
  std::shared_ptr<Backend> backend;
  switch (type) {
    case NullChannelType:
      kind = "null";
      backend = std::make_shared<NullBackend>();
      break;
    case DebuggerChannelType:
      kind = "debugger";
      backend = std::make_shared<DebuggerBackend>();
      break;
    case ConsoleChannelType:
      kind = "console";
      backend = std::make_shared<ConsoleBackend>();
      break;
    case FileChannelType:
      kind = "file";
      backend = std::make_shared<FileBackend>(logDir_);
      break;
    case CustomChannelType:
      kind = "custom";
      backend = std::make_shared<CustomBackend>();
      break;
    case LogScopeChannelType:
      kind = "logscope";
      backend = std::make_shared<LogScopeBackend>(logDir_);
      break;
    case SharedFileChannelType:
      kind = "shared file";
      backend = std::make_shared<SharedFileBackend>(logDir_);
      break;
    case GateChannelType:
      kind = "gate";
      backend = std::make_shared<GateBackend>(minPort_, maxPort_);
      break;
    case FileFolderChannelType:
      kind = "filefolder";
      backend = std::make_shared<FileFolderBackend>(logDir_);
      break;
    default: break;
  }
  if (!backend) {
    LOGGING_ASSERT_FAILED("!\"Unsupported backend type\"");
    return nullptr;
  }
  LogTrace("CreateChannel: %s (%s)", name.c_str(), kind);
  return backend;
}

uint32_t LoggingManager::CreateChannel(const std::string& name, const ChannelConfig& config) {
  if (channels_.count(name)) {
    LOGGING_ASSERT_FAILED("exists == false");
    return LOGGING_RC_CHANNEL_IS_ALREADY_EXISTS;
  }
  uint32_t code = LOGGING_RC_NOERROR;
  // The backend is started before it enters the table, so one that fails never becomes visible to
  // delivery.
  std::shared_ptr<Backend> backend = StartBackend(name, config, code);
  if (!backend) return code;
  InstallBackend(name, backend);
  return LOGGING_RC_NOERROR;
}

// A channel tuned with another type gets a new backend under its name. Its
// own links and redirection go with the old backend; the links and
// redirections of other channels to it, and its place as default, stay.
// While the new backend starts, a null backend holds the name, so that
// nothing delivered meanwhile finds a link to a missing channel or reaches
// the stopped one. A new backend that cannot start leaves the name removed
// as RemoveChannel does.
uint32_t LoggingManager::RetypeChannel(const std::string& name, const ChannelConfig& config) {
  auto it = channels_.find(name);
  if (it == channels_.end()) return CreateChannel(name, config);
  // The old backend is stopped before the new one starts, so the two do not run under one name at
  // once.
  it->second->StopChannel();
  it->second = std::make_shared<NullBackend>();
  uint32_t code = LOGGING_RC_NOERROR;
  std::shared_ptr<Backend> backend = StartBackend(name, config, code);
  if (!backend) {
    EraseChannel(name);
    return code;
  }
  InstallBackend(name, backend);
  return LOGGING_RC_NOERROR;
}

std::shared_ptr<Backend> LoggingManager::StartBackend(const std::string& name, const ChannelConfig& config,
                                                      uint32_t& code) {
  std::shared_ptr<Backend> backend = MakeBackend(config.GetType(), name);
  if (!backend) {
    code = LOGGING_RC_UNSUPPORTED_BACKEND_TYPE;
    return nullptr;
  }
  code = backend->SetConfig(name.c_str(), config);
  if (code != LOGGING_RC_NOERROR) {
    LogTrace("CreateChannel: SetConfig for channel %s. status=%Xh", name.c_str(), code);
    // SetConfig may have failed partway, so the backend is stopped before it is dropped; it was
    // not in the table yet.
    backend->StopChannel();
    return nullptr;
  }
  return backend;
}

void LoggingManager::InstallBackend(const std::string& name, std::shared_ptr<Backend>& backend) {
  channels_[name] = backend;
  // The backend of the panic channel is also installed as the panic logic, and a retyped one
  // replaces it there.
  if (name == STDPANIC_CHANNEL) SetPanicLogic(backend);
}

void LoggingManager::EraseChannel(const std::string& name) {
  auto it = channels_.find(name);
  if (it == channels_.end()) return;
  // This reference keeps the backend alive past the erase. name is still used after the erase as
  // well, so it must not refer to the key stored in the table.
  std::shared_ptr<Backend> backend = it->second;
  backend->StopChannel();
  channels_.erase(it);
  // Has to follow the erase, because it looks the default channel up in the table.
  AdjustDefaultChannel();
  // Clears what other channels still hold of this name; a link left behind would trip the
  // assertion in DeliverEvent.
  for (auto& channel : channels_) {
    channel.second->RemoveLink(name.c_str());
    if (channel.second->GetRedirection() == name) channel.second->SetRedirection(nullptr);
  }
}

void LoggingManager::AdjustDefaultChannel() {
  // A predefined default may be missing from the table, since AutoCreate makes it on demand. That
  // is also why falling back to the debugger channel works before that channel exists.
  if (channels_.count(defaultChannel_) || IsPredefinedChannel(defaultChannel_)) return;
  defaultChannel_ = STDDEBUGGER_CHANNEL;
}

size_t LoggingManager::QueryChannels(const ChannelName& name, std::vector<std::string>& list) {
  list.clear();
  if (name.discard) return 0;
  if (!name.IsPattern()) {
    if (channels_.count(name.text)) list.push_back(name.text);
    return list.size();
  }
  std::vector<std::string> names;
  for (const auto& channel : channels_) names.push_back(channel.first);
  std::string error;
  // On failure the names matched so far stay in list and are counted, whereas DeliverToPattern
  // drops them.
  if (!MatchPattern(name.text, names, list, error)) {
    LogTrace("regex_error caught: %s", error.c_str());
  }
  return list.size();
}

bool LoggingManager::ValidateChannel(const std::string& name) {
  std::vector<std::string> visited;
  return ValidateChannel(name, visited);
}

// Walks the redirection and the links, and fails on a missing channel or on a name met twice.
// Names are not taken off visited on the way back, so two paths to one channel fail like a loop:
// with a linked to b and c, and both linked to d, the walk goes a, b, d, c and refuses the second
// d.
bool LoggingManager::ValidateChannel(const std::string& name, std::vector<std::string>& visited) {
  std::shared_ptr<Backend> backend = Find(name);
  if (!backend) return false;
  for (const std::string& seen : visited) {
    if (seen == name) return false;
  }
  visited.push_back(name);
  if (!backend->GetRedirection().empty() && !ValidateChannel(backend->GetRedirection(), visited)) {
    return false;
  }
  for (const std::string& link : backend->GetLinks()) {
    if (!ValidateChannel(link, visited)) return false;
  }
  return true;
}

// ---- Statistics

void LoggingManager::MarkAccessed(const std::string& name) {
  Common::PlainLock guard(statisticsLock_);
  // emplace leaves an existing count as it is; a new name starts at 0.
  accessMap_.emplace(name, 0);
}

void LoggingManager::UpdateAccessStat(const std::string& name) {
  Common::PlainLock guard(statisticsLock_);
  ++accessMap_[name];
}

std::map<std::string, uint32_t> LoggingManager::CopyAccessMap() {
  Common::PlainLock guard(statisticsLock_);
  return accessMap_;
}

std::map<std::string, uint32_t> LoggingManager::GetAccessMap() {
  // Copied first, so that statisticsLock_ is free before channelLock_ is taken. DeliverEvent takes
  // them the other way round, and holding both here could deadlock.
  std::map<std::string, uint32_t> map = CopyAccessMap();
  ReadGuard guard(channelLock_);
  for (const auto& channel : channels_) {
    // Adds channels that were used without an event being counted for them, with a count of 0.
    if (!map.count(channel.first) && channel.second->GetUsageCount() != 0) {
      map[channel.first] = 0;
    }
  }
  return map;
}

}  // namespace Logging
