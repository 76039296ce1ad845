// Type 9: a channel written into a folder. With a fixed file name it keeps
// that one file open (truncated when the channel is configured, never
// rotated). Without one it writes one file per hive: an event logged to
// "channel#hive" goes to the file prefix + hive + "." + extension, opened and
// closed for that event. A retention thread removes files of the folder that
// are older than maxAge hours or beyond the newest maxFiles.
//
// Threads: the manager calls HandleEvent under the backend's lock; property
// operations run under the manager's channel lock and the backend's lock.
// The retention thread reads its limits under the backend's lock and touches
// only the folder, count_ and lastScan_ besides; it is stopped (joined) by
// ApplyConfig and StopChannel, never by the destructor, so the manager stops
// a channel before it drops the backend.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "core/Event.h"
#include "logging/Backend.h"
#include "logging/FileIo.h"

namespace Logging {

class FileFolderBackend : public BaseBackend<FileFolderConfig, 0>, public FileIo {
 public:
  // A file's modification time and name, for the count limit.
  struct FileEntry {
    unsigned long long time;
    std::string name;
    // Oldest first; equal times by name.
    static bool Compare(const FileEntry& a, const FileEntry& b);
  };

  // homeDir: the folder of a relative `folder`; "" is the program's folder.
  explicit FileFolderBackend(const std::string& homeDir);
  ~FileFolderBackend() override;

  // Stops the retention thread before the record changes under it.
  uint32_t SetConfig(const char* name, const ChannelConfig& config) override;
  void HandleEvent(LogEvent& event) override;
  // Stops the retention thread and closes the file; 2 for an enabled channel
  // without a folder.
  uint32_t ApplyConfig(const char* name) override;
  void StopChannel() override;
  uint32_t CreateSubchannel(const char* name, const char* hive, std::string& result) override;
  void BuildPropertyArray() override;
  uint32_t ReadLog(int lines, std::string& out, int index) override { return Read(lines, out, index); }
  // 0: the folder followed by the fixed file name; others "".
  std::string GetPathName(int index) override;

  // The expanded folder, relative ones below the home folder, ending in '/'.
  std::string GetFolder() const;
  uint32_t GetCount() const { return count_.load(); }
  time_t GetLastScan() const { return lastScan_.load(); }

 private:
  struct ApplyContext;

  void StopRetention();
  // One pass over the folder: age limit, then count limit.
  void ApplyRetentionRules();
  static bool ProcessFile(const std::string& path, const char* name, unsigned long long time, void* context);
  void RemoveOldestFiles(std::vector<FileEntry>& entries, uint32_t maxFiles);
  static unsigned WorkerFuncStub(void* backend);
  void Worker();

  std::string homeDir_;
  void* thread_ = nullptr;           // the retention thread; touched by the configuring thread only
  Event stop_{true, false};          // manual reset: ends the retention thread
  std::atomic<uint32_t> count_{0};   // files counted by the last scan
  std::atomic<time_t> lastScan_{0};  // wall-clock time of the last scan
  // Under the backend's lock: HandleEvent runs under it (OWN_LOCKED_DELIVERY),
  // which Backend::UnderOwnLock decides at run time, beyond the analysis.
  std::vector<char> line_;
};

// A hive names a file of the folder: not empty, not "." or "..", without
// '/' or '\\'.
bool IsPlainFileName(const std::string& name);

}  // namespace Logging
