// Type 7: the library's main file log, a numbered set of rotating files in one
// folder. Logging callers only append to a memory buffer (and wait for the
// writer when kPaceAbove bytes already wait); one process-wide thread
// (LogScopeManager) hands the buffers of every such channel to their
// writers every 100 ms, flushes them every 3000 ms, and at once when asked.
//
// Threads: logging threads format their lines at the same time, each on its
// own, and take bufferLock_ only to copy the line into the buffer (Deliver);
// configuration runs under the manager's write lock, levels and properties
// under the backend's lock. Lock order: LogScopeManager's list lock, then a
// backend's bufferLock_; the backend's lock, then bufferLock_. All file
// work happens on the manager thread; ReadLog may run on any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/Event.h"
#include "core/Mutex.h"
#include "core/ThreadAnnotations.h"
#include "logging/Backend.h"
#include "logging/LogFiles.h"
#include "logging/UnixThread.h"

namespace Logging {

class LogScopeBackend : public BaseBackend<LogScopeConfig, 0> {
 public:
  using Sizes = std::deque<size_t>;

  // Writes the channel's files; lives on the manager thread (ReadLog and
  // GenerateName aside).
  class LogWriter {
   public:
    LogWriter(LogScopeBackend& backend, const std::string& homeDir)
        : home_(homeDir), Config(backend.Config), backend_(backend) {}
    virtual ~LogWriter() = default;
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    virtual uint32_t ApplyConfig() = 0;
    // Writes data, whole records back to back whose sizes are listed in order.
    virtual void Write(const std::vector<char>& data, Sizes& sizes) = 0;
    virtual void Flush() = 0;
    virtual uint32_t ReadLog(int lines, std::string& out, int index) = 0;
    // "prefix.index.extension" (cut to 255 characters), after the home
    // folder when withPath.
    virtual std::string GenerateName(int index, bool withPath);
    // Moves file i to i+1 from the oldest down, the oldest removed.
    virtual void RotateLogs();
    virtual void RenameFirstLog(const std::string& from, const std::string& to) { RenameLog(from, to); }

    // Closes gaps in the numbering of files 1 to maxFiles-2.
    void DarnHoles();
    bool DarnHole(int index);
    void RenameLog(const std::string& from, const std::string& to);
    // Takes sizes from the front while their sum stays below maxSize: the
    // first always, and once (when allowOnce) the one that reaches it.
    static size_t GetNextChunk(Sizes& sizes, size_t maxSize, bool allowOnce);

   protected:
    uint32_t MaxSize() const { return backend_.maxSize_.load(); }
    uint32_t MaxFiles() const { return backend_.maxFiles_.load(); }

    const std::string& home_;  // ends in '/'
    const LogScopeConfig& Config;
    LogScopeBackend& backend_;
  };

  // homeDir: the folder of the files; "" is the program's folder.
  explicit LogScopeBackend(const std::string& homeDir);
  ~LogScopeBackend() override;

  // The level test and HandleEvent, without the backend's lock (see the
  // definition).
  void Deliver(LogEvent& event) override;
  bool SkipEvent(const LogEvent& event) const override;
  uint32_t SetLevel(int level) override;
  // Thread-safe: formats outside any lock and appends the line.
  void HandleEvent(LogEvent& event) override;
  uint32_t ApplyConfig(const char* name) override;
  void BuildPropertyArray() override;
  uint32_t GetProperty(const char* name, std::string& value) override;
  void StopChannel() override;
  // Returns when what was logged before is written (at once when the
  // channel has no running writer).
  void FlushBuffers() override;
  uint32_t ReadLog(int lines, std::string& out, int index) override;

  // Appends one record (length -1: up to the NUL).
  void AppendString(const char* text, int length);
  // A level-1 record, only with OF_DEBUG.
  void DbgPrint(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // For the manager thread: one pass; false when the backend leaves the list.
  bool WorkerFunc(bool timedOut);
  void OnShutdown();

  LogWriter* CreateTxtWriter();
  LogWriter* CreateGzWriter();

  // The most a buffer holds; records beyond it are dropped and counted.
  static constexpr size_t kMaxBuffer = 64u << 20;
  // A logging thread that finds this much waiting waits for the writer to
  // take the buffer, at most kPaceWaitMs (see AppendOutputData).
  static constexpr size_t kPaceAbove = 4u << 20;
  static constexpr unsigned kPaceWaitMs = 1000;

 private:
  friend class LogWriter;

  void AppendOutputData(const char* data, size_t size) EXCLUDES(bufferLock_);
  void WriteData() EXCLUDES(bufferLock_);
  bool FlushWriter(bool requested);  // true when the writer flushed
  void StopWriter() EXCLUDES(bufferLock_);
  void ReportDropped() EXCLUDES(bufferLock_);
  void SetFlushedWhenClean() EXCLUDES(bufferLock_);
  static uint32_t LimitAccessor(Backend* backend, const char* name, void* value, bool get);
  static uint32_t StatAccessor(Backend* backend, const char* name, void* value, bool get);
  static uint32_t CurrentFileAccessor(Backend* backend, const char* name, void* value, bool get);

  std::string homeDir_;     // ends in '/' once configured
  LogFileNotices notices_;  // under the manager's write lock (ApplyConfig)
  std::string name_;
  std::unique_ptr<LogWriter> writer_;  // changed under the manager's write lock, writer stopped
  std::atomic<uint32_t> maxSize_{0};   // the record's limits, read by the writer
  std::atomic<uint32_t> maxFiles_{1};
  uint32_t lastFlush_ = 0;  // manager thread only
  std::atomic<uint32_t> lastStatistics_;
  // The record's level, which delivery reads without the backend's lock;
  // set with it (SetLevel, ApplyConfig).
  std::atomic<int32_t> level_{0};
  std::atomic<uint64_t> readLogCalls_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> flushRequest_{false};
  Event stopped_{true, true};
  Event flushed_{true, false};

  Mutex bufferLock_;
  std::vector<char> buffer_ GUARDED_BY(bufferLock_);
  Sizes sizes_ GUARDED_BY(bufferLock_);
  // The buffer the writer emptied last, handed to the producers at the next
  // write, so that they append into memory already mapped.
  std::vector<char> spare_ GUARDED_BY(bufferLock_);
  Sizes spareSizes_ GUARDED_BY(bufferLock_);
  bool dirty_ GUARDED_BY(bufferLock_) = false;
  bool active_ GUARDED_BY(bufferLock_) = false;  // in the manager thread's list
  uint32_t maxBuffer_ GUARDED_BY(bufferLock_) = 0;
  uint32_t relocations_ GUARDED_BY(bufferLock_) = 0;
  uint32_t dropped_ GUARDED_BY(bufferLock_) = 0;
  // Pacing: the buffers the writer took, the threads waiting for the next
  // take, and whether a wait ran out (no thread waits again until a take).
  std::condition_variable_any taken_;
  uint64_t takes_ GUARDED_BY(bufferLock_) = 0;
  uint32_t pacing_ GUARDED_BY(bufferLock_) = 0;
  bool writerLate_ GUARDED_BY(bufferLock_) = false;
};

// The one thread that drives every log-scope backend.
class LogScopeManager {
 public:
  // Starts the thread with the first backend.
  static void Add(LogScopeBackend* backend);
  // Ends the thread once the list is empty. Call after the backend stopped.
  static void Remove(LogScopeBackend* backend);
  static void WakeUp();
  // For tests only: holds the thread between two passes (true) and lets it
  // go again (false, on the same thread). The list lock is held from one
  // call to the other, which the analysis cannot follow.
  static void HoldForTest(bool hold) NO_THREAD_SAFETY_ANALYSIS;

 private:
  static unsigned ManagementThread(void* argument);

  // Under the list lock of LogScopeBackend.cpp (its statics are private
  // to that file, so the analysis cannot name it here).
  std::vector<LogScopeBackend*> list_;
  Thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace Logging
