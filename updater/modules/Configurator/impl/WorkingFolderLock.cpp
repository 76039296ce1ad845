/*
 * Ties an flock on a file in the working folder to the life of an object. TryTake opens, checks
 * and locks in that order; a lock held elsewhere gives null, other failures throw. The file stays
 * on disk after release, so its mere presence does not mean the folder is in use.
 */
#include "modules/Configurator/impl/WorkingFolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <boost/filesystem/path.hpp>

namespace Korvane::Updater {

namespace {

constexpr char kLockFileName[] = "qsm-downloader.lock";

[[noreturn]] void Fail(const std::string& what, const std::string& file, int error) {
    throw std::runtime_error(what + " '" + file + "': " + std::strerror(error));
}

}  // namespace

std::unique_ptr<WorkingFolderLock> WorkingFolderLock::TryTake(const std::string& folder) {
    const std::string file = (boost::filesystem::path(folder) / kLockFileName).string();
    // No O_TRUNC: the file may be someone else's; its content is never used.
    // O_NONBLOCK: a FIFO put in its place must not stall the start.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) Fail("cannot open the working folder lock", file, errno);
    // From here on the object owns the descriptor, so each early return or throw below closes it.
    std::unique_ptr<WorkingFolderLock> lock(new WorkingFolderLock(fd));
    struct stat status {};
    if (::fstat(fd, &status) != 0) Fail("cannot inspect the working folder lock", file, errno);
    if (!S_ISREG(status.st_mode))
        throw std::runtime_error("the working folder lock '" + file + "' is not a regular file");
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // A second TryTake in this same process also ends here, since flock conflicts between
        // separate opens.
        if (errno == EWOULDBLOCK) return nullptr;
        Fail("cannot lock the working folder lock", file, errno);
    }
    return lock;
}

// A forked child's copy of the descriptor keeps the lock until it is closed too.
WorkingFolderLock::~WorkingFolderLock() { ::close(fd_); }

}  // namespace Korvane::Updater
