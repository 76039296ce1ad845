// The directory watcher: one process-wide thread polls the modification time
// of every watched folder, one folder per wake-up, the folders in turn.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "file/FileErrors.h"
#include "file/posix_dir.h"

// One per watched posix_dir, shared with the folder objects handed to its
// callback. All fields are guarded by DirectoryWatcher::mutex_.
struct posix_dir::WatchRecord {
  std::string path;  // a copy: the record may outlive the object that made it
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
      std::lock_guard lock(mutex_);
      stop_ = true;
      thread = std::move(thread_);
    }
    changed_.notify_all();
    if (thread.joinable()) thread.join();
  }

  // False when the thread can't be started.
  bool Enable(posix_dir& dir, i_dir::notification* callback) {
    std::lock_guard lock(mutex_);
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
    std::lock_guard lock(mutex_);
    WatchRecord* record = dir.watch_;
    dir.watch_ = nullptr;
    if (!record || --record->references != 0) return;
    Deactivate(record);
    if (record->callback) record->callback->Release();
    delete record;
  }

  void Resume(posix_dir& dir) {
    std::lock_guard lock(mutex_);
    if (dir.watch_) Activate(dir.watch_);
  }

  // Test seam: called on the watcher thread after each look.
  void SetLookHook(void (*hook)(const std::string& path)) {
    std::lock_guard lock(mutex_);
    lookHook_ = hook;
  }

 private:
  DirectoryWatcher() = default;

  // REQUIRES: mutex_ held.
  bool StartThread() {
    if (thread_.joinable()) return true;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Puts the record into the ring just before current_, so it is looked at
  // last. REQUIRES: mutex_ held.
  void Activate(WatchRecord* record) {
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

  // REQUIRES: mutex_ held.
  void Deactivate(WatchRecord* record) {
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

  void Run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (!current_) {
        changed_.wait(lock);
        continue;
      }
      WatchRecord* record = current_;
      current_ = record->next;
      if (Look(record, lock)) continue;
      // About once a second for each folder, but at least 100 ms apart.
      const auto interval = std::chrono::milliseconds(std::max<i64>(1000 / std::max<i64>(count_, 1), 100));
      changed_.wait_until(lock, std::chrono::steady_clock::now() + interval, [this] { return stop_; });
    }
  }

  // Looks at one folder; true when a change was reported (the caller then
  // starts over without waiting). REQUIRES: mutex_ held.
  bool Look(WatchRecord* record, std::unique_lock<std::mutex>& lock) {
    struct stat st;
    i64 seconds = 0, nanoseconds = -2;
    if (::stat(record->path.c_str(), &st) == 0) {
      seconds = st.st_mtim.tv_sec;
      nanoseconds = st.st_mtim.tv_nsec;
    }
    if (lookHook_) lookHook_(record->path);
    if (seconds == record->seconds && nanoseconds == record->nanoseconds) return false;
    const bool firstLook = record->seconds == 0 && record->nanoseconds == -1;
    record->seconds = seconds;
    record->nanoseconds = nanoseconds;
    if (firstLook) return false;

    // Paused until somebody resumes it.
    Deactivate(record);
    ++record->references;
    i_dir::notification* callback = record->callback;
    callback->AddRef();
    lock.unlock();
    {
      posix_dir changed(record->path, record);  // drops its reference when it dies
      callback->OnChange(&changed);
      callback->Release();
    }
    lock.lock();
    return true;
  }

  std::mutex mutex_;
  std::condition_variable changed_;  // the ring became non-empty, or stop
  std::thread thread_;               // guarded by mutex_
  bool stop_ = false;                // guarded by mutex_
  WatchRecord* current_ = nullptr;   // guarded by mutex_: looked at next
  i64 count_ = 0;                    // guarded by mutex_: active records
  void (*lookHook_)(const std::string&) = nullptr;  // guarded by mutex_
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
