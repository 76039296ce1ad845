/*
 * Writes events into a folder, either to one fixed file that stays open or to a file per hive that
 * is opened for a single event, while a background thread deletes files by age and number.
 * ApplyConfig ends the old thread, checks the folder, starts a new thread when a limit is set and
 * opens the fixed file. Worker then runs passes in which ProcessFile deletes expired files and
 * lists the rest for RemoveOldestFiles. The thread reads the folder, prefix and extension without
 * a lock, so StopRetention must have joined it before the configuration is replaced.
 */
#include "logging/FileFolderBackend.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logging/LogFiles.h"
#include "logging/LoggingManager.h"
#include "logging/Platform.h"
#include "logging/TextUtils.h"
#include "logging/UnixThread.h"

namespace Logging {
namespace {

// How often Worker wakes to compare the clock with scanPeriod, so scans cannot follow each other
// faster than this.
constexpr unsigned kWaitMs = 30000;
constexpr double kSecondsPerHour = 3600.0;

PropertyEntry Entry(const char* name, bool readOnly, uint32_t type, void* value, PropertyAccessor accessor = nullptr) {
  return PropertyEntry{name, static_cast<uint8_t>(readOnly), type, value, accessor, 0};
}

FileFolderBackend* Self(Backend* backend) { return dynamic_cast<FileFolderBackend*>(backend); }

uint32_t ActiveAccessor(Backend* backend, const char*, void* value, bool get) {
  if (!get) return LOGGING_RC_READ_ONLY;
  // In hive mode there is no lasting open file, so the channel reports inactive.
  const auto& config = static_cast<const FileFolderConfig&>(backend->GetConfig());
  *static_cast<uint8_t*>(value) = !config.file.empty() && Self(backend)->IsOpen() ? 1 : 0;
  return LOGGING_RC_NOERROR;
}

uint32_t FileAccessor(Backend* backend, const char*, void* value, bool get) {
  if (!get) return LOGGING_RC_READ_ONLY;
  *static_cast<std::string*>(value) = Self(backend)->GetPathName(0);
  return LOGGING_RC_NOERROR;
}

uint32_t HomeDirAccessor(Backend* backend, const char*, void* value, bool get) {
  if (!get) return LOGGING_RC_READ_ONLY;
  *static_cast<std::string*>(value) = Self(backend)->GetFolder();
  return LOGGING_RC_NOERROR;
}

uint32_t CountAccessor(Backend* backend, const char*, void* value, bool get) {
  if (!get) return LOGGING_RC_READ_ONLY;
  *static_cast<uint32_t*>(value) = Self(backend)->GetCount();
  return LOGGING_RC_NOERROR;
}

uint32_t ActivityAccessor(Backend* backend, const char*, void* value, bool get) {
  if (!get) return LOGGING_RC_READ_ONLY;
  time_t scan = Self(backend)->GetLastScan();
  char text[64] = "";
  struct tm local {};
  if (localtime_r(&scan, &local)) asctime_r(&local, text);
  std::string activity = text;
  // asctime_r ends its text with a line feed, which does not belong in a property value.
  if (!activity.empty() && activity.back() == '\n') activity.pop_back();
  *static_cast<std::string*>(value) = activity;
  return LOGGING_RC_NOERROR;
}

std::string Expand(const std::string& text) {
  ProcessTemplateParam param;
  param.mask = TEMPLATE_PID | TEMPLATE_PNAME | TEMPLATE_DATE | TEMPLATE_TARGET;
  return ProcessTemplate(text.c_str(), param, nullptr);
}

// A hive file is appended to while it is below the limit (or there is none).
bool AppendToHiveFile(const std::string& path, uint32_t maxSize) {
  // False makes Open empty the file first. With maxSize 1000, a file of 999 bytes still takes a
  // whole event and may pass the limit; at 1000 bytes the next event starts it afresh.
  if (maxSize == kNoLimit) return true;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return true;
  return static_cast<uint64_t>(info.st_size) < maxSize;
}

}  // namespace

// The limits of one pass, copied under the backend's lock.
struct FileFolderBackend::ApplyContext {
  time_t now;
  uint32_t maxAge;
  uint32_t maxFiles;
  std::string folder;
  std::vector<FileEntry> entries;
  FileFolderBackend* backend;
};

bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 is needed because the set contains a NUL, where a plain C string would
  // end. A NUL in a name would cut the path short once it is passed on as a C string.
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool FileFolderBackend::FileEntry::Compare(const FileEntry& a, const FileEntry& b) {
  // The name settles equal times, so the order of deletion does not depend on the order of the
  // directory listing.
  if (a.time != b.time) return a.time < b.time;
  return a.name < b.name;
}

FileFolderBackend::FileFolderBackend(const std::string& homeDir)
    : homeDir_(homeDir.empty() ? GetExeDirectory() : homeDir) {
  ownFlags_ = OWN_LOCKED_DELIVERY;
}

FileFolderBackend::~FileFolderBackend() {
  // The manager stops every channel before dropping it; a thread still
  // running here would outlive its object.
  StopRetention();
}

void FileFolderBackend::BuildPropertyArray() {
  // "folder" gives the text as configured, while "homeDir" gives the expanded result of GetFolder.
  properties_ = {
      Entry("active", true, PropertyBoolean, nullptr, ActiveAccessor),
      Entry("file", true, PropertyText, nullptr, FileAccessor),
      Entry("maxSize", false, PropertyNumber, &Config.maxSize),
      Entry("maxFiles", false, PropertyNumber, &Config.maxFiles),
      Entry("maxAge", false, PropertyNumber, &Config.maxAge),
      Entry("scanPeriod", false, PropertyNumber, &Config.scanPeriod),
      Entry("folder", true, PropertyText, &Config.folder),
      Entry("prefix", true, PropertyText, &Config.prefix),
      Entry("extension", true, PropertyText, &Config.extension),
      Entry("homeDir", true, PropertyText, nullptr, HomeDirAccessor),
      Entry("count", true, PropertyNumber, nullptr, CountAccessor),
      Entry("activity", true, PropertyText, nullptr, ActivityAccessor),
  };
}

std::string FileFolderBackend::GetFolder() const {
  std::string folder = Expand(Config.folder);
  // With home "/opt/app/", the folder "logs" becomes "/opt/app/logs/" and one that expands to
  // nothing becomes "/opt/app/". The text is therefore never empty when back() is called below.
  if (folder.empty() || (folder[0] != '/' && folder[0] != '\\')) {
    std::string home = homeDir_;
    if (!home.empty() && home.back() == '/') home.pop_back();
    folder = home + "/" + folder;
  }
  if (folder.back() != '/') folder += '/';
  return folder;
}

std::string FileFolderBackend::GetPathName(int index) {
  if (index != 0) return {};
  return GetFolder() + Expand(Config.file);
}

uint32_t FileFolderBackend::CreateSubchannel(const char* name, const char* hive, std::string& result) {
  // "app" and "db" give "app#db"; a null part counts as empty.
  result = std::string(name ? name : "") + "#" + (hive ? hive : "");
  return LOGGING_RC_NOERROR;
}

void FileFolderBackend::StopRetention() {
  if (!thread_) return;
  // Set wakes the thread from its wait, then the join follows. The worker takes lock_ during a
  // pass, so a caller holding that lock here could wait forever. Clearing thread_ makes a second
  // call harmless.
  stop_.Set();
  WaitForThreadTermination(thread_);
  thread_ = nullptr;
}

uint32_t FileFolderBackend::SetConfig(const char* name, const ChannelConfig& config) {
  StopRetention();
  return BaseBackend::SetConfig(name, config);
}

uint32_t FileFolderBackend::ApplyConfig(const char*) {
  StopRetention();
  Close();
  // The event is manual-reset and stays set after a stop. Resetting it before the join could let
  // the old thread miss the signal; leaving it set would end the new thread after its first pass.
  stop_.Reset();
  if (!Config.enabled) return LOGGING_RC_NOERROR;
  if (Config.folder.empty()) return LOGGING_RC_INVALID_PARAM;
  // A folder refused for logs is neither written nor cleaned.
  if (!notices_.FolderAllowed("FileFolderBackend(" + Config.folder + ")", GetFolder())) {
    return LOGGING_RC_NOERROR;
  }
  if (Config.maxFiles != kNoLimit || Config.maxAge != kNoLimit) {
    thread_ = CreateThread(WorkerFuncStub, this);
  }
  // Opened without append, so each configuration starts the fixed file empty. In hive mode
  // HandleEvent opens the files.
  if (!Config.file.empty()) Open(false, 0, nullptr);
  return LOGGING_RC_NOERROR;
}

void FileFolderBackend::StopChannel() {
  StopRetention();
  Close();
}

void FileFolderBackend::HandleEvent(LogEvent& event) {
  PrefixParams prefix = MessagePrefix(Config, GetOwnFlags());
  if (!Config.file.empty()) {
    if (!IsOpen() && !Open(false, 0, nullptr)) return;
    size_t length = event.GetOutputBuffer(GetFlags(), prefix, line_);
    if (length) Write(line_.data(), length);
    return;
  }
  // A hive names a file in the folder and nothing else: one that could
  // leave the folder (or name it) drops the event.
  std::string hive = event.GetHive();
  if (!IsPlainFileName(hive)) return;
  // In folder "/var/log/x/", prefix "app-", hive "db" and extension "log" give
  // "/var/log/x/app-db.log".
  std::string path = GetFolder() + Config.prefix + hive;
  if (!Config.extension.empty()) path += "." + Config.extension;
  if (!Open(AppendToHiveFile(path, Config.maxSize), 0, path.c_str())) return;
  size_t length = event.GetOutputBuffer(GetFlags(), prefix, line_);
  if (length) Write(line_.data(), length);
  // The next event may belong to another hive, and Open requires that no file is open.
  Close();
}

// ---- Retention

unsigned FileFolderBackend::WorkerFuncStub(void* backend) {
  static_cast<FileFolderBackend*>(backend)->Worker();
  return 0;
}

void FileFolderBackend::Worker() {
  bool first = true;
  uint32_t last = GetTimeInMillisec();
  do {
    uint32_t period;
    {
      // scanPeriod can be changed as a property while the thread runs, so it is read again under
      // the lock on each round.
      MutexGuard guard(lock_);
      period = Config.scanPeriod;
    }
    uint32_t now = GetTimeInMillisec();
    // A reading before the last one restarts the count.
    if (static_cast<int32_t>(now - last) < 0) last = now;
    // The first pass runs at once. Later ones wait for a wake-up at which the period is over: with
    // scanPeriod 45000 the check at 30 seconds does nothing and the one at 60 scans. Unsigned
    // subtraction stays right when the counter wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
    if (first || now - last >= period) {
      first = false;
      last = now;
      lastScan_ = time(nullptr);
      ApplyRetentionRules();
    }
  } while (!stop_.Wait(kWaitMs));
}

void FileFolderBackend::ApplyRetentionRules() {
  // One value of now serves the whole pass, so files are judged against the same moment however
  // long it takes.
  ApplyContext context{time(nullptr), 0, 0, GetFolder(), {}, this};
  {
    MutexGuard guard(lock_);
    context.maxAge = Config.maxAge;
    context.maxFiles = Config.maxFiles;
  }
  EnumerateFiles(context.folder.c_str(), Config.prefix.empty() ? nullptr : Config.prefix.c_str(),
                 Config.extension.empty() ? nullptr : Config.extension.c_str(), ProcessFile, &context);
  // After a stop request the list may be cut short and another thread is waiting for the join, so
  // the count limit is left to a later pass.
  if (context.maxFiles != kNoLimit && !stop_.Wait(0)) {
    RemoveOldestFiles(context.entries, context.maxFiles);
  }
}

bool FileFolderBackend::ProcessFile(const std::string& path, const char* name, unsigned long long time, void* raw) {
  auto& context = *static_cast<ApplyContext*>(raw);
  FileFolderBackend& self = *context.backend;
  // A zero wait just polls the stop event, so a large folder does not hold up StopRetention.
  if (self.stop_.Wait(0)) return false;
  double age = difftime(context.now, static_cast<time_t>(time)) / kSecondsPerHour;
  // The age is in fractional hours: with maxAge 24, a file exactly 24 hours old stays and one of
  // 24.5 goes. An expired file is not listed, so it does not count towards maxFiles.
  if (context.maxAge != kNoLimit && age > context.maxAge) {
    if (unlink(path.c_str()) == 0) {
      Logger.LogTraceAsync("FileFolderBackend(%s): remove %s (old)", self.Config.folder.c_str(), path.c_str());
    }
    return true;
  }
  if (context.maxFiles == kNoLimit) return true;
  context.entries.push_back(FileEntry{time, name});
  self.count_ = static_cast<uint32_t>(context.entries.size());
  return true;
}

void FileFolderBackend::RemoveOldestFiles(std::vector<FileEntry>& entries, uint32_t maxFiles) {
  // Needed although ProcessFile updates the count as it goes: when no file was listed, the
  // previous scan's number would remain.
  count_ = static_cast<uint32_t>(entries.size());
  // Also keeps the unsigned subtraction below from wrapping.
  if (entries.size() <= maxFiles) return;
  std::sort(entries.begin(), entries.end(), FileEntry::Compare);
  const std::string folder = GetFolder();
  // The list is sorted oldest first, so with 12 files and maxFiles 10 the entries 0 and 1 are
  // removed and count_ ends at 10.
  size_t excess = entries.size() - maxFiles;
  for (size_t i = 0; i < excess; ++i) {
    std::string path = folder + entries[i].name;
    Logger.LogTraceAsync("FileFolderBackend(%s): remove %s (too many files)", Config.folder.c_str(), path.c_str());
    if (unlink(path.c_str()) != 0) {
      Logger.LogTraceAsync("unable to delete %s. Error %i", path.c_str(), errno);
      // A file that cannot be deleted stays in count_, and no newer file is removed in its place.
      continue;
    }
    --count_;
  }
}

}  // namespace Logging
