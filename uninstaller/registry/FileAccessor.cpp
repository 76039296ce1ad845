#include "registry/FileAccessor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "file/FileErrors.h"
#include "file/posix_dir.h"
#include "file/posix_file.h"
#include "registry/KeyFile.h"

namespace Common::Registry {
namespace {

constexpr std::chrono::milliseconds kDefaultLockWait{10000};
std::atomic<std::chrono::milliseconds::rep> g_lockWait{kDefaultLockWait.count()};
std::function<void(KeyFileStep)> g_stepHook;  // set by tests before the registry is used

void Step(KeyFileStep step) {
  if (g_stepHook) g_stepHook(step);
}

// Takes the lock of byte 0, trying until the bound on the monotonic clock.
// The outcome is the file's pending error (taken); a wait that ran out gives
// the lock error with the path.
template <typename Lock>
Error LockByteZero(Lock tryLock, file_object& file, const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_lockWait.load());
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    tryLock();
    Error error = file.GetError();
    if (error.GetCode() != FileErrors::kLockError) return error;
    if (std::chrono::steady_clock::now() >= deadline) {
      Step(KeyFileStep::kLockWaitRanOut);
      Error timedOut = PosixFileError(COMMON_LINE_TAG("LockByteZero"), FileErrors::kLockError,
                                      FileErrors::TextOf(FileErrors::kLockError), path.c_str());
      timedOut.AddReason(error);
      return timedOut;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// True when bytes are a key document: a whole document whose root is "registry".
bool IsKeyDocument(const std::string& bytes) {
  std::unique_ptr<xml_parser::tag> root = LoadXmlData(bytes);
  return root && root->name == TAG_ROOT;
}

// Syncs the folder's entries, so that a synced sidecar is also found after a
// crash. Best effort: not every file system can sync a folder.
void SyncFolder(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

class CommonFileAccessor : public FileAccessor {
 public:
  CommonFileAccessor(std::unique_ptr<rio_dir> folder, const String& fileName)
      : folder_(std::move(folder)), fileName_(fileName) {
    posix_dir* posix = Posix();
    if (!posix) return;
    posix->GetPath(path_, fileName_.c_str());
    posix->GetPath(sidecarPath_, (fileName_ + kSavingSuffix).c_str());
    if (!posix->GetError().IsSuccess() || sidecarPath_.empty()) path_.clear();
  }

  Error OpenI(std::unique_ptr<ri_file>& out) override {
    if (path_.empty()) return FileErrors::Make(COMMON_LINE_TAG("OpenI"), FileErrors::kOpenError);
    {
      std::unique_ptr<rio_file> file;
      Error error = OpenShared(file);
      if (!error.IsSuccess()) return error;
      if (!SidecarPresent()) {
        out = std::move(file);
        return Success;
      }
    }  // the shared lock goes before the exclusive one is asked for
    // A save was cut short: settle it under the exclusive lock, then read.
    std::unique_ptr<rio_file> file;
    bool existed = false;
    Error error = OpenExclusive(file, false, existed);
    if (file) {
      out = std::move(file);
      return Success;
    }
    if (error.GetCode() == FileErrors::kLockError) return error;
    // Not writable here (or settling failed): read the file as it is.
    error = OpenShared(file);
    if (error.IsSuccess()) out = std::move(file);
    return error;
  }

  Error OpenIO(std::unique_ptr<rio_file>& out, bool& existed) override {
    if (path_.empty()) return FileErrors::Make(COMMON_LINE_TAG("OpenIO"), FileErrors::kOpenError);
    std::unique_ptr<rio_file> file;
    bool was = false;
    Error error = OpenExclusive(file, true, was);
    if (!error.IsSuccess()) return error;
    Step(KeyFileStep::kLocked);
    out = std::move(file);
    existed = was;
    return Success;
  }

  Error SetAside(const std::string& bytes) override {
    posix_dir* folder = Posix();
    if (!folder) return FileErrors::Make(COMMON_LINE_TAG("SetAside"), FileErrors::kUnsupported);
    const String target = fileName_ + kCorruptSuffix;
    String temporary = fileName_;
    for (char c : "." + std::to_string(getpid()) + ".tmp") temporary.push_back(static_cast<unsigned char>(c));
    temporary += kCorruptSuffix;
    std::string path;
    folder->GetPath(path, temporary.c_str());
    if (folder->HasError()) return folder->GetError();
    // A new file of our own: never written through whatever stands at the name.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return posix_file::ConvertErrorCode(COMMON_LINE_TAG("SetAside"), FileErrors::kRemoveError,
                                          FileErrors::TextOf(FileErrors::kRemoveError), path.c_str(), nullptr);
    }
    std::unique_ptr<rio_file> copy(folder->Open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, true, 0600, false));
    if (!copy) return folder->GetError();
    copy->Write(bytes.data(), bytes.size());
    copy->Flush();
    Error error = copy->GetError();
    copy.reset();
    if (error.IsSuccess()) {
      folder->Rename(temporary.c_str(), target.c_str());
      error = folder->GetError();
    }
    if (!error.IsSuccess()) folder->Remove(temporary.c_str());
    return error;
  }

  Error WriteSidecar(const std::string& document) override {
    posix_dir* folder = Posix();
    if (!folder || path_.empty()) return FileErrors::Make(COMMON_LINE_TAG("WriteSidecar"), FileErrors::kOpenError);
    Error error = RemoveSidecarFile();
    if (!error.IsSuccess()) return error;
    Step(KeyFileStep::kStaleSidecarGone);
    std::unique_ptr<rio_file> sidecar(
        folder->Open(sidecarPath_, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, true, 0600, false));
    if (!sidecar) return folder->GetError();
    Step(KeyFileStep::kSidecarCreated);
    sidecar->Write(document.data(), document.size());
    Step(KeyFileStep::kSidecarWritten);
    sidecar->Flush();
    error = sidecar->GetError();
    sidecar.reset();
    if (!error.IsSuccess()) {
      (void)RemoveSidecarFile();
      return error;
    }
    SyncFolder(folder->Path());
    Step(KeyFileStep::kSidecarSynced);
    return Success;
  }

  void RemoveSidecar() override {
    if (RemoveSidecarFile().IsSuccess()) Step(KeyFileStep::kSidecarRemoved);
  }

  std::string Path() const override { return path_; }

 private:
  posix_dir* Posix() const { return dynamic_cast<posix_dir*>(folder_.get()); }

  bool SidecarPresent() const {
    struct stat info {};
    return lstat(sidecarPath_.c_str(), &info) == 0;
  }

  // Removes the sidecar; success also when there was none.
  Error RemoveSidecarFile() {
    if (unlink(sidecarPath_.c_str()) == 0 || errno == ENOENT) return Success;
    return posix_file::ConvertErrorCode(COMMON_LINE_TAG("RemoveSidecar"), FileErrors::kRemoveError,
                                        FileErrors::TextOf(FileErrors::kRemoveError), sidecarPath_.c_str(), nullptr);
  }

  Error OpenShared(std::unique_ptr<rio_file>& out) {
    posix_dir* folder = Posix();
    std::unique_ptr<rio_file> file(folder->Open(path_, O_RDONLY, true, 0, false));
    if (!file) return folder->GetError();
    Error error = LockByteZero([&] { file->LockShared(0, 1, false); }, *file, path_);
    if (!error.IsSuccess()) return error;
    out = std::move(file);
    return Success;
  }

  // The key file opened for reading and writing (made when missing and
  // create is set), exclusively locked and settled.
  Error OpenExclusive(std::unique_ptr<rio_file>& out, bool create, bool& existed) {
    posix_dir* folder = Posix();
    Error error = FileErrors::Make(COMMON_LINE_TAG("OpenExclusive"), FileErrors::kOpenError);
    // Another process may make or remove the file between two tries.
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::unique_ptr<rio_file> file(folder->Open(path_, O_RDWR, true, 0644, false));
      bool made = false;
      error = file ? Success : folder->GetError();
      if (!file && create && error.GetCode() == FileErrors::kNotFound) {
        // Made here but never truncated: a file another process made and
        // filled meanwhile keeps its content.
        file.reset(folder->Open(path_, O_RDWR | O_CREAT | O_EXCL, true, 0644, false));
        made = true;
        error = file ? Success : folder->GetError();
        if (!file && error.GetCode() == FileErrors::kAlreadyExists) continue;
      }
      if (!file) return error;
      error = LockByteZero([&] { file->LockExclusive(0, 1, false); }, *file, path_);
      if (!error.IsSuccess()) return error;
      error = Settle(*file, !made);
      if (!error.IsSuccess()) return error;
      out = std::move(file);
      existed = !made;
      return Success;
    }
    return error;
  }

  // Settles what a save cut short left. REQUIRES: the exclusive lock.
  Error Settle(rio_file& file, bool existed) {
    if (!SidecarPresent()) return Success;
    // A sidecar beside a file made just now belongs to a key that was deleted.
    if (!existed) return RemoveSidecarFile();
    std::string current;
    if (!ReadKeyFile(file, current)) return file.GetError();
    if (LoadXmlData(current)) return RemoveSidecarFile();  // the key file is whole
    std::string saved;
    if (!ReadSidecar(saved) || !IsKeyDocument(saved)) return RemoveSidecarFile();
    Error error = ReplaceKeyFile(file, saved);
    if (!error.IsSuccess()) return error;  // the sidecar stays for the next open to try again
    return RemoveSidecarFile();
  }

  bool ReadSidecar(std::string& out) {
    posix_dir* folder = Posix();
    // Not through a link, and never waiting for a writer of a FIFO put there.
    std::unique_ptr<rio_file> sidecar(folder->Open(sidecarPath_, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, true, 0, false));
    if (!sidecar) {
      (void)folder->GetError();
      return false;
    }
    return ReadKeyFile(*sidecar, out);
  }

  std::unique_ptr<rio_dir> folder_;
  String fileName_;
  std::string path_;         // the key file's; empty when it could not be built
  std::string sidecarPath_;  // path_ + ".saving"
};

}  // namespace

std::unique_ptr<FileAccessor> CreateFileAccessor(std::unique_ptr<rio_dir> folder, const String& fileName) {
  return std::make_unique<CommonFileAccessor>(std::move(folder), fileName);
}

bool ReadKeyFile(si_file& file, std::string& out) {
  out.clear();
  file.Rewind();
  char buffer[16384];
  for (;;) {
    std::size_t got = 0;
    file.Read(buffer, sizeof buffer, got);
    if (file.HasError()) return false;
    if (got == 0) return true;
    out.append(buffer, got);
  }
}

Error ReplaceKeyFile(rio_file& file, const std::string& bytes) {
  (void)file.GetError();
  file.Rewind();
  file.Truncate(0);
  if (file.HasError()) return file.GetError();
  Step(KeyFileStep::kTruncated);
  if (!bytes.empty()) file.Write(bytes.data(), bytes.size());
  if (file.HasError()) return file.GetError();
  Step(KeyFileStep::kWritten);
  file.Flush();
  if (file.HasError()) return file.GetError();
  Step(KeyFileStep::kSynced);
  return Success;
}

void SetKeyFileLockWaitForTest(std::chrono::milliseconds bound) { g_lockWait = bound.count(); }

void SetKeyFileStepHookForTest(std::function<void(KeyFileStep)> hook) { g_stepHook = std::move(hook); }

}  // namespace Common::Registry
