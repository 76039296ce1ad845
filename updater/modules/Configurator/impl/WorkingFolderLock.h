// The lock that keeps a second updater off a working folder: an exclusive
// flock on the file "qsm-downloader.lock" in that folder, held for the life
// of this object (and of a daemon that inherits the descriptor).
#pragma once

#include <memory>
#include <string>

namespace Korvane::Updater {

class WorkingFolderLock {
public:
    // Opens the lock file in `folder` (creating it, never truncating it,
    // never following a link in its place) and locks it without waiting.
    // Returns null when another process holds the lock. Throws
    // std::runtime_error, naming the file, when it cannot be opened, is not
    // a regular file or cannot be locked for another reason.
    static std::unique_ptr<WorkingFolderLock> TryTake(const std::string& folder);

    // Closes the file, which releases the lock.
    ~WorkingFolderLock();
    WorkingFolderLock(const WorkingFolderLock&) = delete;
    WorkingFolderLock& operator=(const WorkingFolderLock&) = delete;

private:
    explicit WorkingFolderLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace Korvane::Updater
