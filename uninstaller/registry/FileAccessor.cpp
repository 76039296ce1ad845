#include "registry/FileAccessor.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "file/FileErrors.h"
#include "file/posix_dir.h"

namespace Common::Registry {
namespace {

constexpr std::chrono::milliseconds kDefaultLockWait{10000};
std::atomic<std::chrono::milliseconds::rep> g_lockWait{kDefaultLockWait.count()};

// Takes the lock of byte 0, trying until the bound on the monotonic clock.
// The outcome is the file's pending error (taken).
template <typename Lock>
Error LockByteZero(Lock tryLock, file_object& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_lockWait.load());
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    tryLock();
    Error error = file.GetError();
    if (error.GetCode() != FileErrors::kLockError || std::chrono::steady_clock::now() >= deadline) return error;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

class CommonFileAccessor : public FileAccessor {
 public:
  CommonFileAccessor(std::unique_ptr<rio_dir> folder, const String& fileName)
      : folder_(std::move(folder)), fileName_(fileName) {}

  Error OpenI(std::unique_ptr<ri_file>& out) override {
    std::unique_ptr<si_file> opened(folder_->OpenI(fileName_.c_str(), true));
    Error error = folder_->GetError();
    if (!error.IsSuccess()) return error;
    std::unique_ptr<ri_file> file(dynamic_cast<ri_file*>(opened.get()));
    if (!file) return FileErrors::Make(COMMON_LINE_TAG("OpenI"), FileErrors::kOpenError);
    opened.release();
    error = LockByteZero([&] { file->LockShared(0, 1, false); }, *file);
    if (!error.IsSuccess()) return error;
    out = std::move(file);
    return Success;
  }

  Error OpenIO(std::unique_ptr<rio_file>& out) override {
    auto* folder = dynamic_cast<posix_dir*>(folder_.get());
    if (!folder) return FileErrors::Make(COMMON_LINE_TAG("OpenIO"), FileErrors::kUnsupported);
    std::string path;
    folder->GetPath(path, fileName_.c_str());
    if (folder->HasError()) return folder->GetError();
    // Made when missing but never truncated here: a file another process
    // made and filled meanwhile keeps its content.
    std::unique_ptr<rio_file> file(folder->Open(path, O_RDWR | O_CREAT, true, 0644, false));
    if (!file) return folder->GetError();
    Error error = LockByteZero([&] { file->LockExclusive(0, 1, false); }, *file);
    if (!error.IsSuccess()) return error;
    out = std::move(file);
    return Success;
  }

  Error SetAside(const std::string& bytes) override {
    auto* folder = dynamic_cast<posix_dir*>(folder_.get());
    if (!folder) return FileErrors::Make(COMMON_LINE_TAG("SetAside"), FileErrors::kUnsupported);
    const String target = fileName_ + kCorruptSuffix;
    String temporary = fileName_;
    for (char c : "." + std::to_string(getpid()) + ".tmp") temporary.push_back(static_cast<unsigned char>(c));
    temporary += kCorruptSuffix;
    std::string path;
    folder->GetPath(path, temporary.c_str());
    if (folder->HasError()) return folder->GetError();
    std::unique_ptr<rio_file> copy(folder->Open(path, O_RDWR | O_CREAT | O_TRUNC, true, 0600, false));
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

 private:
  std::unique_ptr<rio_dir> folder_;
  String fileName_;
};

}  // namespace

std::unique_ptr<FileAccessor> CreateFileAccessor(std::unique_ptr<rio_dir> folder, const String& fileName) {
  return std::make_unique<CommonFileAccessor>(std::move(folder), fileName);
}

void SetKeyFileLockWaitForTest(std::chrono::milliseconds bound) { g_lockWait = bound.count(); }

}  // namespace Common::Registry
