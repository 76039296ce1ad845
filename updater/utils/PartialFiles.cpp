/*
 * Prepares the place where a download is first written. A caller derives the folder with
 * PartialFolderOf, has EnsurePrivateFolder make or verify it, then has CreateNewFile put an empty
 * file at a path; system errors come back as text through ErrnoText.
 */
#include "utils/PartialFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace Korvane::Bax {
namespace {

std::string ErrnoText(int code) { return std::error_code(code, std::generic_category()).message(); }

}  // namespace

std::string PartialFolderOf(const std::string& cacheFolder) {
    if (cacheFolder.empty()) return kPartialFolderName;
    if (cacheFolder.back() == '/') return cacheFolder + kPartialFolderName;
    return cacheFolder + "/" + kPartialFolderName;
}

bool EnsurePrivateFolder(const std::string& folder, std::string& error) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot make '" + folder + "': " + ErrnoText(errno);
        return false;
    }
    struct stat info {};
    // lstat describes the entry itself, so a link to a folder fails the S_ISDIR test.
    if (::lstat(folder.c_str(), &info) != 0) {
        error = "cannot read '" + folder + "': " + ErrnoText(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        error = "'" + folder + "' is not a folder (a link or a file is there)";
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        error = "'" + folder + "' belongs to another user";
        return false;
    }
    // The mask covers the set-id and sticky bits too, so 02700 is also reset to 0700.
    if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        error = "cannot make '" + folder + "' private: " + ErrnoText(errno);
        return false;
    }
    return true;
}

bool CreateNewFile(const std::string& path, std::string& error) {
    struct stat info {};
    // The unlink result needs no check: if the file stays, O_EXCL makes the open fail with EEXIST.
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot create '" + path + "': " + ErrnoText(errno);
        return false;
    }
    ::close(fd);
    return true;
}

}  // namespace Korvane::Bax
