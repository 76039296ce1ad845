/*
 * Formats log events into text lines and appends them to a file through FileIo, which does the
 * opening, locking and writing. Both backends settle Config.file in ApplyConfig before a path is
 * built from it, and both keep a single backup that a rotation overwrites. They differ in how long
 * the lock lasts: FileBackend stays open between events and checks its limit after the write,
 * while SharedFileBackend opens, writes, perhaps rotates and closes within one HandleEvent. The
 * line_ buffer and the FileIo state have no lock of their own and rely on HandleEvent being called
 * under the backend's lock.
 */
#include "logging/FileBackend.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logging/LogFiles.h"
#include "logging/LoggingManager.h"
#include "logging/TextUtils.h"

namespace Logging {
namespace {

uint32_t ActiveAccessor(Backend* backend, const char*, void* value, bool get) {
  // IsOpen comes from the FileIo base, so the Backend pointer has to be cast; the cast yields null
  // for other backends, so this accessor belongs in FileBackend's table alone.
  if (!get) return LOGGING_RC_READ_ONLY;
  *static_cast<uint8_t*>(value) = dynamic_cast<FileBackend*>(backend)->IsOpen() ? 1 : 0;
  return LOGGING_RC_NOERROR;
}

PropertyEntry Entry(const char* name, bool readOnly, uint32_t type, void* value, PropertyAccessor accessor = nullptr,
                    uint64_t constant = 0) {
  return PropertyEntry{name, static_cast<uint8_t>(readOnly), type, value, accessor, constant};
}

// Moves the file to its backup; failures other than a missing file are
// reported with the backend's own words.
void MoveToBackup(const std::string& path, const std::string& backup, const char* who) {
  // A missing backup is normal at the first rotation. Other failures are reported, but the rename
  // below is still tried.
  if (remove(backup.c_str()) != 0 && errno != ENOENT) {
    Logger.PanicMessage("%s: unable to remove %s. error %i", who, backup.c_str(), errno);
  }
  if (rename(path.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    Logger.PanicMessage("%s: unable to rename %s to %s. error %i", who, path.c_str(), backup.c_str(), errno);
  }
}

}  // namespace

std::string LogFilePath(const std::string& homeDir, const std::string& file, int index) {
  if (index < 0 || index > 1) return {};
  ProcessTemplateParam param;
  param.mask = TEMPLATE_PID | TEMPLATE_PNAME | TEMPLATE_DATE | TEMPLATE_TARGET;
  std::string path = ProcessTemplate(file.c_str(), param, nullptr);
  // Anything without a leading slash or backslash counts as relative, an empty expansion included.
  if (path.empty() || (path[0] != '/' && path[0] != '\\')) {
    std::string folder = homeDir;
    // Avoids a double slash: "/var/log/" and "app.log" give "/var/log/app.log", and a home of "/"
    // becomes "" and gives "/app.log".
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    path = folder + "/" + path;
  }
  return index == 1 ? path + ".bak" : path;
}

bool LogFileProperty(FileIo& io, const char* name, std::string& value, uint32_t& code) {
  long index = 0;
  if (!LogFileIndex(name, index)) return false;
  // A bad index is still a recognised name: returning true keeps the caller from handing it to
  // Backend::GetProperty.
  if (index < 0 || index > 1) {
    code = LOGGING_RC_NO_SUCH_PROPERTY;
    return true;
  }
  value = io.GetPathName(static_cast<int>(index));
  code = LOGGING_RC_NOERROR;
  return true;
}

// ---- FileBackend

FileBackend::FileBackend(const std::string& homeDir) : homeDir_(homeDir.empty() ? GetExeDirectory() : homeDir) {
  ownFlags_ = OWN_LOCKED_DELIVERY;
}

void FileBackend::BuildPropertyArray() {
  properties_ = {
      Entry("append", false, PropertyBoolean, &Config.append),
      Entry("active", true, PropertyBoolean, nullptr, ActiveAccessor),
      Entry("oneday", true, PropertyBoolean, &Config.oneday),
      Entry("maxSize", false, PropertyNumber, &Config.maxSize),
      Entry("file", true, PropertyText, &Config.file),
      Entry("homeDir", true, PropertyText, &homeDir_),
      Entry("number-of-logs", true, PropertyNumber, nullptr, nullptr, 2),
  };
}

uint32_t FileBackend::GetProperty(const char* name, std::string& value) {
  uint32_t code = 0;
  if (LogFileProperty(*this, name, value, code)) return code;
  return Backend::GetProperty(name, value);
}

std::string FileBackend::GetPathName(int index) { return LogFilePath(homeDir_, Config.file, index); }

uint32_t FileBackend::ApplyConfig(const char* name) {
  Close();
  // Has to come before GetPathName, which reads Config.file. A channel named "web" gets "web.log".
  if (Config.file.empty()) Config.file = std::string(name ? name : "") + ".log";
  SetAsideForeignLog(GetPathName(1));  // a backup left by another user (root only)
  // A failed open does not fail the configuration, because HandleEvent tries again while the file
  // is closed.
  if (Config.enabled) Open(Config.append, 0, nullptr);
  return LOGGING_RC_NOERROR;
}

void FileBackend::HandleEvent(LogEvent& event) {
  if (!IsOpen() && !Open(Config.append, 0, nullptr)) return;
  size_t length = event.GetOutputBuffer(GetFlags(), MessagePrefix(Config, GetOwnFlags()), line_);
  if (length) Write(line_.data(), length);
  // The day rule replaces the size limit here. LastWriteTime is the modification time read when
  // the lock was taken, and the event is already written, so the first event of a new day ends the
  // old file.
  if (Config.oneday) {
    if (SameLocalDay(LastWriteTime, time(nullptr))) return;
  } else {
    off_t size = GetSize();
    // With maxSize 1000, a file of 1000 bytes stays and one of 1001 is rotated; an unknown size
    // (-1) rotates too.
    if (size >= 0 && static_cast<uint64_t>(size) <= Config.maxSize) return;
  }
  Rotate();
}

void FileBackend::Rotate() {
  // Open requires a closed file. The reopening ignores Config.append, so the log starts empty.
  Close();
  MoveToBackup(GetPathName(0), GetPathName(1), "FileBackend");
  Open(false, 0, nullptr);
}

// ---- SharedFileBackend

SharedFileBackend::SharedFileBackend(const std::string& homeDir)
    : homeDir_(homeDir.empty() ? GetExeDirectory() : homeDir) {
  ownFlags_ = OWN_LOCKED_DELIVERY;
}

void SharedFileBackend::BuildPropertyArray() {
  properties_ = {
      Entry("oneday", true, PropertyBoolean, &Config.oneday),
      Entry("maxSize", false, PropertyNumber, &Config.maxSize),
      Entry("timeout", false, PropertyNumber, &Config.timeout),
      Entry("file", true, PropertyText, &Config.file),
      Entry("homeDir", true, PropertyText, &homeDir_),
      Entry("number-of-logs", true, PropertyNumber, nullptr, nullptr, 2),
  };
}

uint32_t SharedFileBackend::GetProperty(const char* name, std::string& value) {
  uint32_t code = 0;
  if (LogFileProperty(*this, name, value, code)) return code;
  return Backend::GetProperty(name, value);
}

std::string SharedFileBackend::GetPathName(int index) { return LogFilePath(homeDir_, Config.file, index); }

uint32_t SharedFileBackend::ApplyConfig(const char* name) {
  if (Config.file.empty()) Config.file = std::string(name ? name : "") + ".log";
  SetAsideForeignLog(GetPathName(1));  // a backup left by another user (root only)
  return LOGGING_RC_NOERROR;
}

// The lock is held from the check that the file is still the one at the
// path until after the rotation, so processes appending at once lose and
// duplicate nothing; the path is never removed, only renamed.
void SharedFileBackend::HandleEvent(LogEvent& event) {
  // Formatting before the lock is taken keeps other processes waiting for the write and rotation
  // only.
  size_t length = event.GetOutputBuffer(GetFlags(), MessagePrefix(Config, GetOwnFlags()), line_);
  if (!length) return;
  // The last argument makes Open compare the locked file with the one at the path; otherwise a
  // process that opened the file just before a rotation would append to the backup.
  if (!Open(true, Config.timeout, nullptr, true)) return;
  // The file's modification time from before this write, whichever process made the previous one.
  time_t previous = LastWriteTime;
  Write(line_.data(), length);
  off_t size = GetSize();
  bool small = size >= 0 && static_cast<uint64_t>(size) <= Config.maxSize;
  // Unlike FileBackend, oneday adds to the size limit: with maxSize 1000, 400 bytes last written
  // yesterday are moved, and so are 1001 bytes written today.
  bool keep = Config.oneday ? small && SameLocalDay(previous, time(nullptr)) : small;
  if (!keep) MoveToBackup(GetPathName(0), GetPathName(1), "SharedFileBackend");
  Close();
}

}  // namespace Logging
