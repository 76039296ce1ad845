// The directory watcher: one process-wide thread polls the modification time
// of every watched folder, one folder per wake-up, the folders in turn.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "core/PlainMutex.h"
#include "file/FileErrors.h"
#include "file/posix_dir.h"

// One per watched posix_dir, shared with the folder objects handed to its
// callback. All fields are guarded by DirectoryWatcher::mutex_.
struct posix_dir::WatchRecord {
  std::string path;                         // a copy: the record may outlive the object that made it
  i_dir::notification* callback = nullptr;  // one reference held
  i64 seconds = 0;
  i64 nanoseconds = -1;  // (0, -1): never looked at
  bool active = false;
  u32 references = 1;
  WatchRecord* previous = nullptr;  // the ring of active records
  WatchRecord* next = nullptr;
};

class DirectoryWatcher {
 public:
  using WatchRecord = posix_dir::WatchRecord;

  static DirectoryWatcher& Get() {
    static DirectoryWatcher watcher;
    return watcher;
  }

  // Stops and joins the thread at process exit.
  ~DirectoryWatcher() {
    std::thread thread;
    {
      Common::PlainLock lock(mutex_);
      stop_ = true;
      thread = std::move(thread_);
    }
    changed_.notify_all();
    if (thread.joinable()) thread.join();
  }

  // False when the thread can't be started.
  bool Enable(posix_dir& dir, i_dir::notification* callback) {
    Common::PlainLock lock(mutex_);
    if (!dir.watch_) {
      if (!StartThread()) return false;
      dir.watch_ = new WatchRecord{dir.path_};
    } else if (dir.watch_->callback) {
      dir.watch_->callback->Release();
    }
    callback->AddRef();
    dir.watch_->callback = callback;
    Activate(dir.watch_);
    return true;
  }

  void Disable(posix_dir& dir) {
    Common::PlainLock lock(mutex_);
    WatchRecord* record = dir.watch_;
    dir.watch_ = nullptr;
    if (!record || --record->references != 0) return;
    Deactivate(record);
    if (record->callback) record->callback->Release();
    delete record;
  }

  void Resume(posix_dir& dir) {
    Common::PlainLock lock(mutex_);
    if (dir.watch_) Activate(dir.watch_);
  }

  // Test seam: called on the watcher thread after each look.
  void SetLookHook(void (*hook)(const std::string& path)) {
    Common::PlainLock lock(mutex_);
    lookHook_ = hook;
  }

 private:
  DirectoryWatcher() = default;

  bool StartThread() REQUIRES(mutex_) {
    if (thread_.joinable()) return true;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Puts the record into the ring just before current_, so it is looked at
  // last.
  void Activate(WatchRecord* record) REQUIRES(mutex_) {
    if (record->active) return;
    record->active = true;
    ++count_;
    if (!current_) {
      record->previous = record->next = record;
      current_ = record;
      changed_.notify_all();
      return;
    }
    record->next = current_;
    record->previous = current_->previous;
    current_->previous->next = record;
    current_->previous = record;
  }

  void Deactivate(WatchRecord* record) REQUIRES(mutex_) {
    if (!record->active) return;
    record->active = false;
    --count_;
    if (record->next == record) {
      current_ = nullptr;
    } else {
      record->previous->next = record->next;
      record->next->previous = record->previous;
      if (current_ == record) current_ = record->next;
    }
    record->previous = record->next = nullptr;
  }

  void Run() EXCLUDES(mutex_) {
    Common::PlainLock lock(mutex_);
    while (!stop_) {
      if (!current_) {
        lock.Wait(changed_);
        continue;
      }
      WatchRecord* record = current_;
      current_ = record->next;
      if (i_dir::notification* callback = Look(record)) {
        lock.Unlock();
        Report(record, callback);
        lock.Lock();
        continue;
      }
      // About once a second for each folder, but at least 100 ms apart.
      const auto interval = std::chrono::milliseconds(std::max<i64>(1000 / std::max<i64>(count_, 1), 100));
      lock.WaitUntil(changed_, std::chrono::steady_clock::now() + interval,
                     [this]() REQUIRES(mutex_) { return stop_; });
    }
  }

  // Looks at one folder. When it changed since the last look, pauses its
  // record until somebody resumes it and returns the callback to report to,
  // with a reference held on it and on the record; otherwise null.
  i_dir::notification* Look(WatchRecord* record) REQUIRES(mutex_) {
    struct stat st;
    i64 seconds = 0, nanoseconds = -2;
    if (::stat(record->path.c_str(), &st) == 0) {
      seconds = st.st_mtim.tv_sec;
      nanoseconds = st.st_mtim.tv_nsec;
    }
    if (lookHook_) lookHook_(record->path);
    if (seconds == record->seconds && nanoseconds == record->nanoseconds) return nullptr;
    const bool firstLook = record->seconds == 0 && record->nanoseconds == -1;
    record->seconds = seconds;
    record->nanoseconds = nanoseconds;
    if (firstLook) return nullptr;

    Deactivate(record);
    ++record->references;
    i_dir::notification* callback = record->callback;
    callback->AddRef();
    return callback;
  }

  // Reports a change found by Look, without the lock: the callback may
  // resume or disable the folder.
  static void Report(WatchRecord* record, i_dir::notification* callback) {
    posix_dir changed(record->path, record);  // drops its reference when it dies
    callback->OnChange(&changed);
    callback->Release();
  }

  Common::PlainMutex mutex_;
  std::condition_variable changed_;  // the ring became non-empty, or stop
  std::thread thread_ GUARDED_BY(mutex_);
  bool stop_ GUARDED_BY(mutex_) = false;
  WatchRecord* current_ GUARDED_BY(mutex_) = nullptr;  // looked at next
  i64 count_ GUARDED_BY(mutex_) = 0;                   // active records
  void (*lookHook_)(const std::string&) GUARDED_BY(mutex_) = nullptr;
};

void posix_dir::EnableNotification(i_dir::notification* callback) {
  DirectoryWatcher& watcher = DirectoryWatcher::Get();
  if (!callback) {
    watcher.Disable(*this);
  } else if (!watcher.Enable(*this, callback)) {
    error = FileErrors::Make(COMMON_LINE_TAG("EnableNotification"), FileErrors::kOpenError);
    return;
  }
  error = Common::Success;
}

void posix_dir::ResumeNotification() { DirectoryWatcher::Get().Resume(*this); }

void SetDirectoryWatcherLookHookForTest(void (*hook)(const std::string& path)) {
  DirectoryWatcher::Get().SetLookHook(hook);
}
