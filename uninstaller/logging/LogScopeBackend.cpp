#include "logging/LogScopeBackend.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <set>

#include "core/PlainMutex.h"
#include "core/ThreadAnnotations.h"
#include "logging/GzWriter.h"
#include "logging/LogFiles.h"
#include "logging/LoggingManager.h"
#include "logging/Platform.h"
#include "logging/TextUtils.h"
#include "logging/TxtWriter.h"
#include "logging/UnixThread.h"

namespace Logging {
namespace {

constexpr size_t kGrowStep = 0x10000;
constexpr size_t kWakeAbove = 0x7FFFFF;
constexpr size_t kReuseBelow = 0x800000;
constexpr uint32_t kFlushPeriod = 3000;
constexpr uint32_t kStatisticsPeriod = 600000;
constexpr unsigned kWaitMs = 100;
constexpr int kWritesPerPass = 5;
constexpr uint32_t kNoWriter = 13;

// Every live backend, for the prefix check.
Common::PlainMutex& ObjectsLock() {
  static auto* lock = new Common::PlainMutex;
  return *lock;
}
std::set<LogScopeBackend*>& Objects() {
  static auto* objects = new std::set<LogScopeBackend*>;
  return *objects;
}

// The manager thread's statics; never destroyed, so a backend stopped at
// exit still finds them.
struct ManagerStatics {
  Common::PlainMutex ListLock;
  std::condition_variable Wake;
  std::atomic<bool> wakeRequested{false};
  LogScopeManager* Instance GUARDED_BY(ListLock) = nullptr;
};
ManagerStatics& Statics() {
  static auto* statics = new ManagerStatics;
  return *statics;
}

// Set on the manager thread, which must never wait for itself.
thread_local bool OnManagerThread = false;

// Passed: at least period ms since start (a clock that went back restarts).
bool Elapsed(uint32_t start, uint32_t period) {
  uint32_t now = GetTimeInMillisec();
  return static_cast<int32_t>(now - start) < 0 || now - start >= period;
}

PropertyEntry Entry(const char* name, bool readOnly, uint32_t type, void* value, PropertyAccessor accessor = nullptr) {
  return PropertyEntry{name, static_cast<uint8_t>(readOnly), type, value, accessor, 0};
}

}  // namespace

// ---- Construction and configuration

LogScopeBackend::LogScopeBackend(const std::string& homeDir)
    : homeDir_(homeDir.empty() ? GetExeDirectory() : homeDir), lastStatistics_(GetTimeInMillisec()) {
  ownFlags_ = OWN_LOCKED_DELIVERY;
  Common::PlainLock guard(ObjectsLock());
  Objects().insert(this);
}

LogScopeBackend::~LogScopeBackend() {
  StopChannel();
  Common::PlainLock guard(ObjectsLock());
  Objects().erase(this);
}

void LogScopeBackend::BuildPropertyArray() {
  properties_ = {
      Entry("folder", true, PropertyText, &Config.folder),
      Entry("prefix", true, PropertyText, &Config.prefix),
      Entry("extension", true, PropertyText, &Config.extension),
      Entry("maxSize", false, PropertyNumber, nullptr, LimitAccessor),
      Entry("maxFiles", false, PropertyNumber, nullptr, LimitAccessor),
      Entry("number-of-logs", false, PropertyNumber, nullptr, LimitAccessor),
      Entry("compress", true, PropertyNumber, &Config.compress),
      Entry("oneday", true, PropertyBoolean, &Config.oneday),
      Entry("homeDir", true, PropertyText, &homeDir_),
      Entry("currentFile", true, PropertyText, nullptr, CurrentFileAccessor),
      Entry("maxBuffer", true, PropertyNumber, nullptr, StatAccessor),
      Entry("numRelocations", true, PropertyNumber, nullptr, StatAccessor),
      Entry("queued", true, PropertyNumber, nullptr, StatAccessor),
      Entry("readLog", true, PropertyNumber, nullptr, StatAccessor),
  };
}

// maxSize, and maxFiles under its two names. 0 files is refused: rotation
// needs at least one. The record changes under the backend's lock, which
// GetChannel holds while it copies the record.
uint32_t LogScopeBackend::LimitAccessor(Backend* backend, const char* name, void* value, bool get) {
  auto* self = static_cast<LogScopeBackend*>(backend);
  bool size = strcmp(name, "maxSize") == 0;
  std::atomic<uint32_t>& limit = size ? self->maxSize_ : self->maxFiles_;
  auto* number = static_cast<uint32_t*>(value);
  if (get) {
    *number = limit.load();
    return LOGGING_RC_NOERROR;
  }
  if (!size && *number == 0) return LOGGING_RC_INVALID_PARAM;
  MutexGuard guard(self->GetLock());
  (size ? self->Config.maxSize : self->Config.maxFiles) = *number;
  limit = *number;
  return LOGGING_RC_NOERROR;
}

uint32_t LogScopeBackend::StatAccessor(Backend* backend, const char* name, void* value, bool get) {
  if (!get) return LOGGING_RC_READ_ONLY;
  auto* self = static_cast<LogScopeBackend*>(backend);
  auto* number = static_cast<uint32_t*>(value);
  if (strcmp(name, "readLog") == 0) {
    *number = static_cast<uint32_t>(self->readLogCalls_.load());
    return LOGGING_RC_NOERROR;
  }
  MutexGuard guard(self->bufferLock_);
  if (strcmp(name, "maxBuffer") == 0) *number = self->maxBuffer_;
  if (strcmp(name, "numRelocations") == 0) *number = self->relocations_;
  if (strcmp(name, "queued") == 0) *number = static_cast<uint32_t>(self->buffer_.size());
  return LOGGING_RC_NOERROR;
}

uint32_t LogScopeBackend::CurrentFileAccessor(Backend* backend, const char*, void* value, bool get) {
  if (!get) return LOGGING_RC_READ_ONLY;
  auto* self = static_cast<LogScopeBackend*>(backend);
  if (self->writer_) *static_cast<std::string*>(value) = self->writer_->GenerateName(0, true);
  return LOGGING_RC_NOERROR;
}

uint32_t LogScopeBackend::GetProperty(const char* name, std::string& value) {
  long index = 0;
  if (LogFileIndex(name, index)) {
    if (!writer_) return kNoWriter;
    value = writer_->GenerateName(static_cast<int>(index), true);
    return LOGGING_RC_NOERROR;
  }
  return Backend::GetProperty(name, value);
}

uint32_t LogScopeBackend::ApplyConfig(const char* name) {
  level_ = static_cast<int32_t>(Config.level);
  if (Config.maxFiles == 0) return LOGGING_RC_INVALID_PARAM;
  StopWriter();
  name_ = name ? name : "";
  if (!Config.folder.empty()) homeDir_ = Config.folder;
  if (homeDir_.empty() || homeDir_.back() != '/') homeDir_ += '/';
  if (Config.prefix.empty()) Config.prefix = name_;
  {
    Common::PlainLock guard(ObjectsLock());
    for (LogScopeBackend* other : Objects()) {
      if (other == this || other->name_.empty() || other->Config.prefix != Config.prefix) {
        continue;
      }
      char address[32];
      snprintf(address, sizeof address, "%p", static_cast<void*>(this));
      Config.prefix = address;
      Logger.LogTrace(
          "!!! Two LogScope backends with the same prefix. Using autogenerated "
          "prefix: %p",
          static_cast<void*>(this));
      break;
    }
  }
  maxSize_ = Config.maxSize;
  maxFiles_ = Config.maxFiles;
  if (!Config.enabled) return LOGGING_RC_NOERROR;
  if (Config.maxSize == 0) return LOGGING_RC_INVALID_PARAM;
  // No writer in a folder refused for logs: nothing there is opened, renamed
  // or removed, and the channel stays inactive.
  if (!notices_.FolderAllowed("LogScopeBackend(" + name_ + ")", homeDir_)) {
    return LOGGING_RC_NOERROR;
  }
  std::unique_ptr<LogWriter> writer(Config.compress == LogScopeConfig::CompressGzip ? CreateGzWriter()
                                                                                    : CreateTxtWriter());
  {
    // The writer's check of an existing file may append restored text.
    MutexGuard guard(bufferLock_);
    active_ = true;
  }
  if (uint32_t code = writer->ApplyConfig()) {
    MutexGuard guard(bufferLock_);
    active_ = false;
    buffer_.clear();
    sizes_.clear();
    dirty_ = false;
    return code;
  }
  writer_ = std::move(writer);
  stopped_.Reset();
  lastFlush_ = GetTimeInMillisec();
  LogScopeManager::Add(this);
  return LOGGING_RC_NOERROR;
}

LogScopeBackend::LogWriter* LogScopeBackend::CreateTxtWriter() { return new TxtWriter(*this, homeDir_); }

LogScopeBackend::LogWriter* LogScopeBackend::CreateGzWriter() { return new GzWriter(*this, homeDir_); }

// Hands the last data to the writer, waits until the manager thread let go
// of the backend, and deletes the writer. At once when no writer runs.
void LogScopeBackend::StopWriter() {
  bool active = false;
  {
    MutexGuard guard(bufferLock_);
    active = active_;
  }
  if (active) {
    stopping_ = true;
    flushRequest_ = true;
    LogScopeManager::WakeUp();
    stopped_.Wait();
    LogScopeManager::Remove(this);
  }
  writer_.reset();
  stopping_ = false;
}

void LogScopeBackend::StopChannel() { StopWriter(); }

void LogScopeBackend::FlushBuffers() {
  if (!Config.enabled) return;
  {
    MutexGuard guard(bufferLock_);
    if (!active_) return;
  }
  flushRequest_ = true;
  LogScopeManager::WakeUp();
  flushed_.Wait();
}

uint32_t LogScopeBackend::ReadLog(int lines, std::string& out, int index) {
  if (!writer_) return kNoWriter;
  readLogCalls_.fetch_add(1);
  return writer_->ReadLog(lines, out, index);
}

// ---- Appending

// Departs from the documented delivery, which calls HandleEvent of a backend
// with own flag 0x8000 under the backend's lock: here the lock would hold
// every logging thread in turn through the formatting of its line. The
// level is read from level_, set together with the record's level under
// that lock; the fields HandleEvent reads besides change only under the
// manager's write lock, which no delivery holds at the same time. The own
// flag stays, so the level and property operations and the panic output
// still take the lock.
void LogScopeBackend::Deliver(LogEvent& event) {
  if (SkipEvent(event)) return;
  IncreaseUsageCount();
  HandleEvent(event);
}

bool LogScopeBackend::SkipEvent(const LogEvent& event) const {
  return !Config.enabled || event.GetCommonData().level < level_.load(std::memory_order_relaxed);
}

uint32_t LogScopeBackend::SetLevel(int level) {
  Config.level = static_cast<uint32_t>(level);
  level_ = static_cast<int32_t>(Config.level);
  return LOGGING_RC_NOERROR;
}

void LogScopeBackend::HandleEvent(LogEvent& event) {
  // Each thread formats into a line of its own, kept from call to call.
  thread_local std::vector<char> line;
  size_t length = event.GetOutputBuffer(GetFlags(), MessagePrefix(Config, GetOwnFlags()), line);
  if (length == 0) return;
  AppendOutputData(line.data(), length);
  uint32_t last = lastStatistics_.load();
  if (Elapsed(last, kStatisticsPeriod) && lastStatistics_.compare_exchange_strong(last, GetTimeInMillisec())) {
    uint32_t queued, largest, relocations;
    {
      MutexGuard guard(bufferLock_);
      queued = static_cast<uint32_t>(buffer_.size());
      largest = maxBuffer_;
      relocations = relocations_;
    }
    Logger.LogTrace("LogScope(%s): queueSize=%u maxQueueSize=%u reallocations=%u", name_.c_str(), queued, largest,
                    relocations);
  }
  if (event.GetCommonData().level >= CRITICAL_ERROR) FlushBuffers();
}

void LogScopeBackend::AppendString(const char* text, int length) {
  if (!text) return;
  AppendOutputData(text, length < 0 ? strlen(text) : static_cast<size_t>(length));
}

void LogScopeBackend::DbgPrint(const char* format, ...) {
  if (!(Config.flags & OF_DEBUG)) return;
  va_list args;
  va_start(args, format);
  LogEvent event(nullptr, DEBUG_TRACE, nullptr, format, &args);
  std::vector<char> line;
  size_t length = event.GetOutputBuffer(0, PrefixParams(), line);
  va_end(args);
  AppendOutputData(line.data(), length);
}

// Under the lock only the copy of the line, but when the buffer must grow
// (rarely: the writer hands back the buffer it emptied).
//
// Departs from the documented append, which only appends: a logging thread
// that finds kPaceAbove bytes or more waiting wakes the writer and waits
// until it takes the buffer, at most kPaceWaitMs. Threads that log faster
// than the writer compresses would otherwise grow the buffer to kMaxBuffer
// and lose records, and take the processor time the writer needs. A wait
// that runs out (a writer held up) makes no thread wait again until the
// writer takes a buffer; the manager thread never waits.
void LogScopeBackend::AppendOutputData(const char* data, size_t size) {
  bool wake = false;
  {
    MutexGuard guard(bufferLock_);
    if (stopping_ || !active_) return;
    if (buffer_.size() >= kPaceAbove && !writerLate_ && !OnManagerThread) {
      flushRequest_ = true;
      LogScopeManager::WakeUp();
      const uint64_t takes = takes_;
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPaceWaitMs);
      ++pacing_;
      while (takes_ == takes && active_ && !stopping_) {
        if (taken_.wait_until(guard, until) == std::cv_status::timeout) {
          writerLate_ = takes_ == takes;
          break;
        }
      }
      --pacing_;
      if (stopping_ || !active_) return;
    }
    size_t need = buffer_.size() + size;
    if (need > kMaxBuffer) {
      ++dropped_;
      return;
    }
    sizes_.push_back(size);
    if (need > buffer_.capacity()) {
      if (!buffer_.empty()) ++relocations_;
      // A multiple of 64 KiB above the need, at least twice the old
      // capacity: growing by one step at a time would copy a large backlog
      // over and over.
      size_t capacity = std::max(need, 2 * buffer_.capacity());
      buffer_.reserve((capacity + kGrowStep) & ~(kGrowStep - 1));
    }
    buffer_.insert(buffer_.end(), data, data + size);
    maxBuffer_ = std::max(maxBuffer_, static_cast<uint32_t>(buffer_.size()));
    // flushed is never set while data waits (SetFlushedWhenClean, OnShutdown
    // after the last append), so it needs a reset only with the first record.
    if (!dirty_) flushed_.Reset();
    dirty_ = true;
    wake = buffer_.size() > kWakeAbove;
  }
  if (wake) {
    flushRequest_ = true;
    LogScopeManager::WakeUp();
  }
}

// ---- The manager thread's side

// Departs from the documented write, which gives the emptied buffer back
// only when the backend's buffer is still empty after the write (seldom,
// while threads log): the producers go on at once in the buffer written
// before (emptied, its memory mapped), and the buffer written now becomes
// the next one to hand them, unless it grew to kReuseBelow or more: the
// memory of a burst is not held on to. The buffer is handed over empty
// only, so records never change places.
void LogScopeBackend::WriteData() {
  std::vector<char> data;
  Sizes sizes;
  {
    MutexGuard guard(bufferLock_);
    if (buffer_.empty()) {
      dirty_ = false;
      return;
    }
    data.swap(buffer_);
    sizes.swap(sizes_);
    buffer_.swap(spare_);
    sizes_.swap(spareSizes_);
    dirty_ = false;
    ++takes_;
    writerLate_ = false;
    if (pacing_ > 0) taken_.notify_all();
  }
  writer_->Write(data, sizes);
  if (data.capacity() >= kReuseBelow) return;
  data.clear();
  sizes.clear();
  MutexGuard guard(bufferLock_);
  spare_.swap(data);
  spareSizes_.swap(sizes);
}

// One line with the number of dropped records, once the writer caught up.
void LogScopeBackend::ReportDropped() {
  uint32_t dropped = 0;
  {
    MutexGuard guard(bufferLock_);
    if (dirty_ || dropped_ == 0) return;
    dropped = dropped_;
    dropped_ = 0;
  }
  char text[128];
  snprintf(text, sizeof text, "LogScope(%s): %u records dropped", name_.c_str(), dropped);
  LogEvent event(name_.c_str(), WARNING, nullptr, text, nullptr);
  std::vector<char> line;
  size_t length = event.GetOutputBuffer(GetFlags(), PrefixParams(), line);
  AppendOutputData(line.data(), length);
  WriteData();
}

bool LogScopeBackend::FlushWriter(bool requested) {
  if (!requested && !Elapsed(lastFlush_, kFlushPeriod)) return false;
  writer_->Flush();
  lastFlush_ = GetTimeInMillisec();
  return true;
}

// A flush request that arrives during a pass stays for the next one, and
// flushed is set only after the writer flushed while no data waits, so a
// waiter never returns before its own data is in the file. A timed pass
// hands data to the writer without flushing it and leaves flushed alone.
bool LogScopeBackend::WorkerFunc(bool timedOut) {
  if (!timedOut && !flushRequest_.load()) return !stopping_;
  bool requested = flushRequest_.exchange(false);
  bool dirty = false;
  {
    MutexGuard guard(bufferLock_);
    dirty = dirty_;
  }
  if (dirty) {
    for (int i = 0; i < kWritesPerPass; ++i) {
      WriteData();
      MutexGuard guard(bufferLock_);
      if (!dirty_) break;
    }
    ReportDropped();
  }
  if (FlushWriter(requested)) SetFlushedWhenClean();
  return !stopping_;
}

void LogScopeBackend::SetFlushedWhenClean() {
  MutexGuard guard(bufferLock_);
  if (!dirty_) flushed_.Set();
}

void LogScopeBackend::OnShutdown() {
  WriteData();
  writer_->Flush();
  {
    MutexGuard guard(bufferLock_);
    active_ = false;
    std::vector<char>().swap(spare_);
    Sizes().swap(spareSizes_);
    taken_.notify_all();
  }
  flushed_.Set();
  stopped_.Set();
}

// ---- LogScopeManager

void LogScopeManager::Add(LogScopeBackend* backend) {
  ManagerStatics& statics = Statics();
  Common::PlainLock guard(statics.ListLock);
  if (!statics.Instance) {
    auto* instance = new LogScopeManager;
    instance->thread_.Start(ManagementThread, instance);
    statics.Instance = instance;
  }
  statics.Instance->list_.push_back(backend);
}

void LogScopeManager::Remove(LogScopeBackend*) {
  ManagerStatics& statics = Statics();
  LogScopeManager* detached = nullptr;
  {
    Common::PlainLock guard(statics.ListLock);
    if (statics.Instance && statics.Instance->list_.empty()) {
      detached = statics.Instance;
      statics.Instance = nullptr;
    }
  }
  if (!detached) return;
  detached->stop_ = true;
  WakeUp();
  detached->thread_.Join();
  delete detached;
}

void LogScopeManager::WakeUp() {
  ManagerStatics& statics = Statics();
  statics.wakeRequested = true;
  statics.Wake.notify_one();
}

void LogScopeManager::HoldForTest(bool hold) {
  if (hold) {
    Statics().ListLock.Lock();
  } else {
    Statics().ListLock.Unlock();
  }
}

unsigned LogScopeManager::ManagementThread(void* argument) {
  auto* self = static_cast<LogScopeManager*>(argument);
  OnManagerThread = true;
  ManagerStatics& statics = Statics();
  Common::PlainLock lock(statics.ListLock);
  while (!self->stop_) {
    bool woken = lock.WaitFor(statics.Wake, std::chrono::milliseconds(kWaitMs),
                              [&] { return statics.wakeRequested.exchange(false) || self->stop_.load(); });
    auto& list = self->list_;
    for (auto it = list.begin(); it != list.end();) {
      if ((*it)->WorkerFunc(!woken)) {
        ++it;
        continue;
      }
      (*it)->OnShutdown();
      it = list.erase(it);
    }
  }
  return 0;
}

}  // namespace Logging
