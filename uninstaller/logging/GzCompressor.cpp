/*
 * Compresses log files in place on a background thread started on demand, with all state in one
 * process-wide record under one lock. A scheduled task waits in the queue until the thread takes
 * it out, runs it without the lock and wakes the waiters. The thread ends once the queue is empty,
 * so scheduling joins an ended thread before starting another. Shutdown turns new tasks away, lets
 * the thread drain the queue and then resets the flags so that scheduling works again.
 */
#include "logging/GzCompressor.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>

#include "core/PlainMutex.h"
#include "core/ThreadAnnotations.h"
#include "logging/LogFiles.h"
#include "logging/LoggingManager.h"
#include "logging/UnixThread.h"

namespace Logging {
namespace {

constexpr size_t kBlock = 4096;

struct Task {
  std::string source;
  std::string temporary;
};

// Never destroyed, so that a shutdown at exit still finds them.
struct CompressorStatics {
  Common::PlainMutex QueueLock;
  std::condition_variable Done;  // a task ended
  std::deque<Task> Queue GUARDED_BY(QueueLock);
  std::string current GUARDED_BY(QueueLock);  // source of the running task
  bool Stopping GUARDED_BY(QueueLock) = false;
  bool Exiting GUARDED_BY(QueueLock) = false;
  void* Compressor GUARDED_BY(QueueLock) = nullptr;
};

CompressorStatics& Statics() {
  static auto* statics = new CompressorStatics;
  return *statics;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// A source of 10000 bytes passes through in blocks of 4096, 4096 and 1808 bytes; the read that
// returns 0 then ends the copy.
bool Copy(int in, gzFile out) {
  char block[kBlock];
  for (;;) {
    ssize_t got = read(in, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (gzwrite(out, block, static_cast<unsigned>(got)) != static_cast<int>(got)) return false;
  }
}

// Gzips task.source into task.temporary and renames that over the source.
// After any failure the temporary file is gone and the source unchanged.
void Compress(const Task& task) {
  const char* temporary = task.temporary.c_str();
  // A leftover temporary file has to go first, because O_EXCL below refuses an existing name.
  if (unlink(temporary) != 0 && errno != ENOENT) {
    Logger.PanicMessage("GzCompressor: unable to remove %s: %s", temporary, strerror(errno));
  }
  int in = open(task.source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in == -1) {
    Logger.PanicMessage("GzCompressor: unable to open %s: %s", task.source.c_str(), strerror(errno));
    return;
  }
  int fd = OpenLogFile(temporary, O_WRONLY | O_CREAT | O_EXCL);
  if (fd == -1) {
    Logger.PanicMessage("GzCompressor: unable to create %s: %s", temporary, strerror(errno));
    close(in);
    return;
  }
  gzFile out = gzdopen(fd, "wb");
  if (!out) {
    close(fd);
    close(in);
    unlink(temporary);
    Logger.PanicMessage("GzCompressor: unable to open a zip stream on %s", temporary);
    return;
  }
  bool copied = Copy(in, out);
  close(in);
  // gzclose writes out buffered data and the trailer and closes fd, so it must run even after a
  // failed copy, and its result counts before the rename.
  bool closed = gzclose(out) == Z_OK;
  if (copied && closed && rename(temporary, task.source.c_str()) == 0) return;
  Logger.PanicMessage("GzCompressor: unable to compress %s: %s", task.source.c_str(), strerror(errno));
  unlink(temporary);
}

}  // namespace

bool GzCompressor::Schedule(const std::string& source, const std::string& temporary) {
  CompressorStatics& statics = Statics();
  Common::PlainLock guard(statics.QueueLock);
  if (statics.Stopping) return false;
  statics.Queue.push_back(Task{source, temporary});
  if (statics.Compressor && !statics.Exiting) return true;
  // A thread that found the queue empty has ended or is ending; it takes
  // the lock no more.
  if (statics.Compressor) WaitForThreadTermination(statics.Compressor);
  statics.Exiting = false;
  statics.Compressor = CreateThread(CompressorThread, nullptr);
  if (statics.Compressor) return true;
  // The lock was held since the push, so the last entry is still this task.
  statics.Queue.pop_back();
  Logger.PanicMessage("GzCompressor: unable to start the compressor thread");
  return false;
}

unsigned GzCompressor::CompressorThread(void*) {
  CompressorStatics& statics = Statics();
  Common::PlainLock lock(statics.QueueLock);
  while (!statics.Queue.empty()) {
    Task task = std::move(statics.Queue.front());
    statics.Queue.pop_front();
    // Set under the same lock hold as the pop, so WaitFor finds the task either in the queue or
    // here.
    statics.current = task.source;
    lock.Unlock();
    Compress(task);
    lock.Lock();
    statics.current.clear();
    statics.Done.notify_all();
  }
  // Set under the lock hold that saw the queue empty: a concurrent Schedule either queued its task
  // in time for the loop or sees this flag and starts a new thread.
  statics.Exiting = true;
  return 0;
}

void GzCompressor::WaitFor(const std::string& prefix) {
  CompressorStatics& statics = Statics();
  Common::PlainLock lock(statics.QueueLock);
  // The match is on plain text: prefix "/logs/app" also waits for "/logs/apple.1".
  lock.Wait(statics.Done, [&]() REQUIRES(statics.QueueLock) {
    if (!statics.current.empty() && StartsWith(statics.current, prefix)) return false;
    for (const Task& task : statics.Queue) {
      if (StartsWith(task.source, prefix)) return false;
    }
    return true;
  });
}

void GzCompressor::Shutdown() {
  CompressorStatics& statics = Statics();
  void* thread = nullptr;
  {
    Common::PlainLock guard(statics.QueueLock);
    statics.Stopping = true;
    thread = statics.Compressor;
    statics.Compressor = nullptr;
  }
  // Waits without the lock, which the thread needs after each task.
  if (thread) WaitForThreadTermination(thread);
  // Logging may be started again in this process.
  Common::PlainLock guard(statics.QueueLock);
  statics.Stopping = false;
  statics.Exiting = false;
}

}  // namespace Logging
