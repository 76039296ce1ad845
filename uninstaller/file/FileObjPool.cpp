#include "file/FileObjPool.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Mutex.h"
#include "core/PlainMutex.h"
#include "file/FileLocks.h"

namespace {

constexpr int64_t kMaxOffset = INT64_MAX;

int Fail(int error) {
  errno = error;
  return -1;
}

// Index of the parked-descriptor queue for a set of open flags.
int AccessModeIndex(int flags) {
  if ((flags & O_ACCMODE) == O_RDWR) return 2;
  return (flags & O_ACCMODE) == O_WRONLY ? 1 : 0;
}

// Identity of a file: the key of the pool. The type number and name take no
// part in the ordering.
struct FileId {
  unsigned char fsid[8] = {};
  int64_t device = 0;  // st_dev, kept whole
  uint64_t inode = 0;
  uint32_t fsType = 0;
  char fsTypeName[16] = {};

  bool operator<(const FileId& other) const {
    if (int c = std::memcmp(fsid, other.fsid, sizeof fsid)) return c < 0;
    if (device != other.device) return device < other.device;
    return inode < other.inode;
  }
};

// `fs` null: statfs failed, the file-system fields stay zero.
FileId MakeFileId(const struct stat& st, const struct statfs* fs, const std::string& typeName) {
  FileId id;
  id.device = static_cast<int64_t>(st.st_dev);
  id.inode = st.st_ino;
  if (fs) {
    static_assert(sizeof fs->f_fsid == sizeof id.fsid);
    std::memcpy(id.fsid, &fs->f_fsid, sizeof id.fsid);
    id.fsType = static_cast<uint32_t>(fs->f_type);
    std::strncpy(id.fsTypeName, typeName.c_str(), sizeof id.fsTypeName - 1);
  }
  return id;
}

enum class LockType { None = 0, Shared = 1, Exclusive = 2 };

struct FileRegion {
  int64_t start;
  int64_t length;
  int fd;
  auto operator<=>(const FileRegion&) const = default;
  int64_t End() const { return start + length; }  // validated not to overflow
};

struct LockStatus {
  LockType type;
  uint32_t count;  // how often the owner was granted exactly this region
};

// A caller of F_SETLKW sleeping until a releaser decides for it. Lives in the
// waiting call's frame; the queue holds a pointer to it.
struct LockRequest {
  FileRegion region;
  LockType type;
  std::condition_variable_any* cond;
  bool decided = false;  // set by the releaser that granted or refused it
  int error = 0;         // EDEADLK when refused
};

// How a request stands against the regions held now.
enum class Conflict { None, OwnOnly, Others };

// One per open file identity. Lock order: FileObjPool's global mutex first,
// then mutex_; never the reverse.
class FileObject {
 public:
  virtual ~FileObject() {
    MutexGuard lock(mutex_);
    CloseFds();
  }

  int LockRegion(int fd, int64_t start, int64_t length, LockType type, bool wait);
  int UnlockRegion(int fd, int64_t start, int64_t length);

  // Releases every region `fd` holds, whatever its count. Then parks `fd`
  // when other regions remain (true), else closes every parked descriptor and
  // leaves `fd` for the caller to close (false).
  bool ReleaseAllAndPark(int fd, int accessMode);

  // A parked descriptor of the access mode, positioned at offset 0; -1 none.
  int TakeParked(int accessMode);
  void PutBackParked(int fd, int accessMode);
  // Parks `fd` when other descriptors still hold regions (true).
  bool ParkIfRegionsHeld(int fd, int accessMode);

  size_t WaitingRequests() const {
    MutexGuard lock(mutex_);
    return waiters_.size();
  }

  uint64_t registrations = 0;  // guarded by FileObjPool's global mutex

 protected:
  virtual int SysLockOp(int fd, int64_t start, int64_t length, LockType type, bool wait) const;
  virtual void DoUnlockRegion(int fd, int64_t start, int64_t length) const REQUIRES(mutex_) = 0;

  mutable Mutex mutex_;
  // By access-mode index: read-only, write-only, read-write.
  std::deque<int> parked_[3] GUARDED_BY(mutex_);
  std::map<FileRegion, LockStatus> regions_ GUARDED_BY(mutex_);
  std::deque<LockRequest*> waiters_ GUARDED_BY(mutex_);  // oldest first

 private:
  Conflict Check(const FileRegion& region, LockType type) const REQUIRES(mutex_);
  void Grant(const FileRegion& region, LockType type) REQUIRES(mutex_);
  void RemoveAndSignalNext(FileRegion region) REQUIRES(mutex_);
  void CloseFds() REQUIRES(mutex_);
};

// Record locks over the process's share of the file.
class PosixFileObject : public FileObject {
 protected:
  void DoUnlockRegion(int fd, int64_t start, int64_t length) const override REQUIRES(mutex_);
};

class WindowsFileObject : public FileObject {
 protected:
  void DoUnlockRegion(int fd, int64_t start, int64_t length) const override REQUIRES(mutex_) {
    SysLockOp(fd, start, length, LockType::None, false);
  }
};

// For file systems without byte-range locks: whole-file flock() only.
class WindowsFileObjectNoRanges : public WindowsFileObject {
 protected:
  int SysLockOp(int fd, int64_t start, int64_t length, LockType type, bool wait) const override;
};

bool IsWholeFile(int64_t start, int64_t length) { return start == 0 && length == kMaxOffset; }

int FileObject::SysLockOp(int fd, int64_t start, int64_t length, LockType type, bool wait) const {
  static constexpr short kTypes[] = {F_UNLCK, F_RDLCK, F_WRLCK};
  struct flock fl {};
  fl.l_type = kTypes[static_cast<int>(type)];
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = IsWholeFile(start, length) ? 0 : length;
  return fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl) == -1 ? -1 : 0;
}

int WindowsFileObjectNoRanges::SysLockOp(int fd, int64_t start, int64_t length, LockType type, bool wait) const {
  if (!IsWholeFile(start, length)) return Fail(ENOTSUP);
  static constexpr int kOperations[] = {LOCK_UN, LOCK_SH, LOCK_EX};
  return flock(fd, kOperations[static_cast<int>(type)] | (wait ? 0 : LOCK_NB));
}

Conflict FileObject::Check(const FileRegion& region, LockType type) const {
  Conflict result = Conflict::None;
  for (const auto& [held, status] : regions_) {
    if (held.start >= region.End()) break;  // the map is ordered by start
    if (held.End() <= region.start) continue;
    if (type == LockType::Shared && status.type == LockType::Shared) continue;
    if (held.fd != region.fd) return Conflict::Others;
    result = Conflict::OwnOnly;
  }
  return result;
}

void FileObject::Grant(const FileRegion& region, LockType type) {
  auto [it, added] = regions_.try_emplace(region, LockStatus{type, 0});
  ++it->second.count;
}

int FileObject::LockRegion(int fd, int64_t start, int64_t length, LockType type, bool wait) {
  MutexGuard lock(mutex_);
  const FileRegion region{start, length, fd};
  Conflict conflict = Check(region, type);
  if (conflict != Conflict::None) {
    if (!wait) return Fail(EAGAIN);
    // Only this descriptor's own regions stand in the way: nobody would ever
    // release them while it waits.
    if (conflict == Conflict::OwnOnly) return Fail(EDEADLK);
    std::condition_variable_any cond;
    LockRequest request{region, type, &cond};
    waiters_.push_back(&request);
    cond.wait(lock, [&] { return request.decided; });  // the analysis does not see the wait
    if (request.error != 0) return Fail(request.error);
  } else {
    Grant(region, type);
  }
  if (regions_.at(region).count > 1) return 0;  // the system lock is already held
  if (!wait) {
    if (SysLockOp(fd, start, length, type, false) == 0) return 0;
    int error = errno;
    RemoveAndSignalNext(region);
    return Fail(error);
  }
  lock.Unlock();  // the system call may wait for other processes
  if (SysLockOp(fd, start, length, type, true) == 0) return 0;
  int error = errno;
  lock.Lock();
  RemoveAndSignalNext(region);
  return Fail(error);
}

int FileObject::UnlockRegion(int fd, int64_t start, int64_t length) {
  MutexGuard lock(mutex_);
  auto it = regions_.find(FileRegion{start, length, fd});
  if (it == regions_.end()) return Fail(EINVAL);
  if (it->second.count >= 2) {
    --it->second.count;
    return 0;
  }
  DoUnlockRegion(fd, start, length);
  RemoveAndSignalNext(it->first);
  return 0;
}

// Grants at most one waiter: the oldest that can be granted now. Waiters left facing only their own descriptor's
// regions are refused with EDEADLK: they could never be granted.
void FileObject::RemoveAndSignalNext(FileRegion region) {
  regions_.erase(region);
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    LockRequest* request = *it;
    Conflict conflict = Check(request->region, request->type);
    if (conflict == Conflict::Others) {
      ++it;
      continue;
    }
    if (conflict == Conflict::None)
      Grant(request->region, request->type);
    else
      request->error = EDEADLK;
    request->decided = true;
    it = waiters_.erase(it);
    request->cond->notify_one();  // the waiter needs mutex_, so its frame outlives this call
    if (conflict == Conflict::None) return;
  }
}

void PosixFileObject::DoUnlockRegion(int fd, int64_t start, int64_t length) const {
  const FileRegion self{start, length, fd};
  int64_t current = start;
  int64_t end = start + length;
  std::vector<std::pair<int64_t, int64_t>> free;  // (start, length)
  for (const auto& [held, status] : regions_) {
    if (current >= end) break;
    if (held == self || held.End() <= current || held.start >= end) continue;
    if (held.start <= current) {
      current = held.End() < end ? held.End() : end;
    } else if (held.End() < end) {
      free.emplace_back(current, held.start - current);
      current = held.End();
    } else {
      end = held.start;
    }
  }
  if (end > current) free.emplace_back(current, end - current);
  for (const auto& [pieceStart, pieceLength] : free) {
    SysLockOp(fd, pieceStart, pieceLength, LockType::None, false);
  }
}

bool FileObject::ReleaseAllAndPark(int fd, int accessMode) {
  MutexGuard lock(mutex_);
  std::vector<FileRegion> own;
  for (const auto& [held, status] : regions_) {
    if (held.fd == fd) own.push_back(held);
  }
  for (const FileRegion& region : own) {
    DoUnlockRegion(region.fd, region.start, region.length);
    RemoveAndSignalNext(region);
  }
  if (!regions_.empty()) {
    flock(fd, LOCK_UN | LOCK_NB);  // drop a whole-file lock of this descriptor
    parked_[accessMode].push_back(fd);
    return true;
  }
  CloseFds();
  return false;
}

int FileObject::TakeParked(int accessMode) {
  MutexGuard lock(mutex_);
  std::deque<int>& queue = parked_[accessMode];
  if (queue.empty()) return -1;
  int fd = queue.front();
  queue.pop_front();
  lseek(fd, 0, SEEK_SET);
  return fd;
}

void FileObject::PutBackParked(int fd, int accessMode) {
  MutexGuard lock(mutex_);
  parked_[accessMode].push_front(fd);
}

bool FileObject::ParkIfRegionsHeld(int fd, int accessMode) {
  MutexGuard lock(mutex_);
  if (regions_.empty()) return false;
  parked_[accessMode].push_back(fd);
  return true;
}

void FileObject::CloseFds() {
  for (std::deque<int>& queue : parked_) {
    for (int fd : queue) close(fd);
    queue.clear();
  }
}

// The process-wide statics. Pool and FdPool are made on first use and never
// freed, so threads still running at exit never touch destroyed maps.
struct FileObjPool {
  using PoolMap = std::map<FileId, std::unique_ptr<FileObject>>;
  struct FdRecord {
    int flags;
    PoolMap::iterator entry;
  };

  // Guards Pool, FdPool and every file's registration count. Taken before
  // any file's own mutex.
  static Common::PlainMutex GlobalMtx;
  static PoolMap* Pool GUARDED_BY(GlobalMtx);
  static std::map<int, FdRecord>* FdPool GUARDED_BY(GlobalMtx);

  static PoolMap& Files() REQUIRES(GlobalMtx) {
    if (!Pool) Pool = new PoolMap;
    return *Pool;
  }
  static std::map<int, FdRecord>& Fds() REQUIRES(GlobalMtx) {
    if (!FdPool) FdPool = new std::map<int, FdRecord>;
    return *FdPool;
  }
  static void RegisterFd(int fd, int flags, PoolMap::iterator entry) REQUIRES(GlobalMtx) {
    Fds()[fd] = FdRecord{flags, entry};
    ++entry->second->registrations;
  }
  static PoolMap::iterator FindOrAdd(const FileId& id) REQUIRES(GlobalMtx) {
    auto it = Files().find(id);
    if (it != Files().end()) return it;
    std::unique_ptr<FileObject> file;
    if (std::strcmp(id.fsTypeName, "smbfs") == 0)
      file = std::make_unique<WindowsFileObjectNoRanges>();
    else
      file = std::make_unique<PosixFileObject>();
    return Files().emplace(id, std::move(file)).first;
  }
};

Common::PlainMutex FileObjPool::GlobalMtx;
FileObjPool::PoolMap* FileObjPool::Pool = nullptr;
std::map<int, FileObjPool::FdRecord>* FileObjPool::FdPool = nullptr;

constexpr int kNoneParked = -2;

// Hands out a parked descriptor of the file at `path`: the descriptor, -1
// with errno, or kNoneParked.
int ReuseParked(const char* path, int flags) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  struct statfs fs;
  bool haveFs = statfs(path, &fs) == 0;
  FileId id = MakeFileId(st, haveFs ? &fs : nullptr, {});
  Common::PlainLock lock(FileObjPool::GlobalMtx);
  auto it = FileObjPool::Files().find(id);
  if (it == FileObjPool::Files().end()) return kNoneParked;
  int mode = AccessModeIndex(flags);
  int fd = it->second->TakeParked(mode);
  if (fd == -1) return kNoneParked;
  if (FileLocks::TakeOpenLock(fd, flags) != 0) {
    int error = errno;
    it->second->PutBackParked(fd, mode);
    return Fail(error);
  }
  FileObjPool::RegisterFd(fd, flags, it);
  return fd;
}

int OpenNew(const char* path, int flags, int mode) {
  int fd = open(path, FileLocks::WithoutOpenLocks(flags) | O_CLOEXEC, mode);
  if (fd == -1) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int error = errno;
    close(fd);
    return Fail(error);
  }
  struct statfs fs;
  bool haveFs = fstatfs(fd, &fs) == 0;
  FileId id = MakeFileId(st, haveFs ? &fs : nullptr, haveFs ? FileLocks::FileSystemTypeName(st.st_dev) : std::string());
  Common::PlainLock lock(FileObjPool::GlobalMtx);
  auto entry = FileObjPool::FindOrAdd(id);
  if (FileLocks::TakeOpenLock(fd, flags) != 0) {
    int error = errno;
    // Closing would drop the record locks other descriptors of this process
    // hold on the file: while they hold regions the descriptor is parked.
    FileObject& file = *entry->second;
    if (!file.ParkIfRegionsHeld(fd, AccessModeIndex(flags))) close(fd);
    if (file.registrations == 0) FileObjPool::Files().erase(entry);
    return Fail(error);
  }
  FileObjPool::RegisterFd(fd, flags, entry);
  return fd;
}

// Runs an entry point's body; an exception (in practice a failed allocation)
// becomes -1 with ENOMEM, the pool's locks released by their guards.
template <typename Body>
int Guarded(Body body) {
  try {
    return body();
  } catch (...) {
    return Fail(ENOMEM);
  }
}

}  // namespace

int LinuxExOpen(const char* path, int flags, int mode) {
  return Guarded([&] {
    if ((flags & (O_CREAT | O_EXCL)) == 0) {
      int fd = ReuseParked(path, flags);
      if (fd != kNoneParked) return fd;
    }
    return OpenNew(path, flags, mode);
  });
}

int LinuxExClose(int fd) {
  return Guarded([&] {
    Common::PlainLock lock(FileObjPool::GlobalMtx);
    auto record = FileObjPool::Fds().find(fd);
    if (record == FileObjPool::Fds().end()) return Fail(EBADF);
    auto entry = record->second.entry;
    FileObject& file = *entry->second;
    if (!file.ReleaseAllAndPark(fd, AccessModeIndex(record->second.flags))) close(fd);
    if (--file.registrations == 0) FileObjPool::Files().erase(entry);
    FileObjPool::Fds().erase(record);
    return 0;
  });
}

int LinuxExRangeLock(int fd, int cmd, struct flock* fl) {
  if (!fl) return Fail(EFAULT);
  if ((cmd != F_SETLK && cmd != F_SETLKW) || fl->l_whence != SEEK_SET) return Fail(ENOTSUP);
  const int64_t start = fl->l_start;
  if (start < 0 || fl->l_len < 0) return Fail(EINVAL);
  if (fl->l_len == 0 && start == kMaxOffset) return Fail(EINVAL);
  if (fl->l_len > kMaxOffset - start) return Fail(EINVAL);  // would end beyond the largest offset
  const int64_t length = fl->l_len == 0 ? kMaxOffset - start : fl->l_len;
  const LockType type = fl->l_type == F_RDLCK   ? LockType::Shared
                        : fl->l_type == F_WRLCK ? LockType::Exclusive
                                                : LockType::None;
  return Guarded([&] {
    Common::PlainLock lock(FileObjPool::GlobalMtx);
    auto record = FileObjPool::Fds().find(fd);
    if (record == FileObjPool::Fds().end()) return Fail(EBADF);
    FileObject& file = *record->second.entry->second;
    if (type == LockType::None) return file.UnlockRegion(fd, start, length);
    if (cmd == F_SETLK) return file.LockRegion(fd, start, length, type, false);
    // The file object lives while `fd` is registered, and the caller does not
    // close `fd` during this call.
    lock.Unlock();
    return file.LockRegion(fd, start, length, type, true);
  });
}

int LinuxExWaitingRequestsForTest(int fd) {
  Common::PlainLock lock(FileObjPool::GlobalMtx);
  auto record = FileObjPool::Fds().find(fd);
  if (record == FileObjPool::Fds().end()) return -1;
  return static_cast<int>(record->second.entry->second->WaitingRequests());
}
