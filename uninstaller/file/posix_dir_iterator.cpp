// The POSIX directory's iterators: a walk over a folder's entries and a
// cursor on one entry.
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "file/FileErrors.h"
#include "file/file_names.h"
#include "file/posix_dir.h"
#include "file/posix_file.h"
#include "file/the_identifier.h"

namespace {

// Drops the part below a millisecond: 5 s and 1999999 ns give 5001.
i64 Milliseconds(const struct timespec& time) { return static_cast<i64>(time.tv_sec) * 1000 + time.tv_nsec / 1000000; }

struct TypeOfMode {
  mode_t format;
  file_type type;
};
constexpr TypeOfMode kTypes[] = {
    {S_IFREG, FILE_TYPE_REGULAR},   {S_IFCHR, FILE_TYPE_CHAR_DEVICE}, {S_IFBLK, FILE_TYPE_BLOCK_DEVICE},
    {S_IFIFO, FILE_TYPE_FIFO},      {S_IFSOCK, FILE_TYPE_SOCKET},     {S_IFLNK, FILE_TYPE_SYMLINK},
    {S_IFDIR, FILE_TYPE_DIRECTORY},
};

}  // namespace

// stat_iterator

void posix_dir::stat_iterator::DoStat(const char* path) {
  // lstat, so a symbolic link is described itself and not what it points to.
  if (lstat(path, &stat_) != 0) {
    error = posix_file::ConvertErrorCode(COMMON_LINE_TAG("DoStat"), FileErrors::kReadError,
                                         FileErrors::TextOf(FileErrors::kReadError), path, nullptr);
    statValid_ = false;
    return;
  }
  error = Common::Success;
  statValid_ = true;
  // The link text already read for this entry stays: a caller may still hold
  // it (it is valid until Next()).
  if (S_ISLNK(stat_.st_mode) && linkPath_ != path) {
    linkPath_ = path;
    linkState_ = 0;
  }
}

// Run by the walk before it moves on. It frees the name and link text, so pointers from FileName()
// and SymbolicLinkTarget() end here.
void posix_dir::stat_iterator::ForgetEntry() {
  name_.reset();
  linkText_.reset();
  statValid_ = false;
  linkPath_.clear();
  linkState_ = 0;
}

// Each accessor goes through here. The virtual StatFile() decides whether the record is read anew
// (the walk) or the one from construction is used (the single entry).
bool posix_dir::stat_iterator::Stat() {
  StatFile();
  return !HasError();
}

file_identifier* posix_dir::stat_iterator::GetIdentifier() {
  const char* utf8 = GetFileName();
  const u16* name = FileName();
  if (!utf8 || !name) return nullptr;
  try {
    // The length counts the terminating zero: "ab" is passed as 3.
    return new the_identifier(name, utf8, static_cast<u32>(std::strlen(utf8) + 1));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

const u16* posix_dir::stat_iterator::FileName() {
  // Converted on first use and kept until ForgetEntry(), so repeated calls return the same
  // pointer.
  if (!name_) name_.reset(ConvertFileNameFromASCII(GetFileName()));
  return name_.get();
}

u64 posix_dir::stat_iterator::Size() { return Stat() ? static_cast<u64>(stat_.st_size) : 0; }

// st_blocks counts units of 512 bytes whatever the file system's block size: 8 gives 4096. A file
// with holes can take less than its Size().
u64 posix_dir::stat_iterator::SizeOnDisk() { return Stat() ? static_cast<u64>(stat_.st_blocks) * 512 : 0; }

// Answers "regular" for a failed stat and for an unlisted format too, so check the pending error
// before relying on it.
file_type posix_dir::stat_iterator::FileType() {
  if (!Stat()) return FILE_TYPE_REGULAR;
  for (const TypeOfMode& entry : kTypes) {
    if ((stat_.st_mode & S_IFMT) == entry.format) return entry.type;
  }
  return FILE_TYPE_REGULAR;
}

i64 posix_dir::stat_iterator::ModificationTime() { return Stat() ? Milliseconds(stat_.st_mtim) : 0; }
i64 posix_dir::stat_iterator::StatusChangeTime() { return Stat() ? Milliseconds(stat_.st_ctim) : 0; }
i64 posix_dir::stat_iterator::AccessTime() { return Stat() ? Milliseconds(stat_.st_atim) : 0; }
// The mask keeps the file type bits with the permissions: a regular file with mode 0644 gives
// 0x81A4. The error value lies above the mask, so the two can't be confused.
u32 posix_dir::stat_iterator::UnixPermissions() { return Stat() ? (stat_.st_mode & 0xFFFF) : 0xFFFFFFFF; }
u32 posix_dir::stat_iterator::OwnerID() { return Stat() ? stat_.st_uid : 0xFFFFFFFF; }
u32 posix_dir::stat_iterator::GroupID() { return Stat() ? stat_.st_gid : 0xFFFFFFFF; }
u32 posix_dir::stat_iterator::HardLinkCount() { return Stat() ? static_cast<u32>(stat_.st_nlink) : 1; }
// st_rdev is the device a node stands for, not the one the entry is stored on (st_dev).
u32 posix_dir::stat_iterator::DeviceMajor() { return Stat() ? major(stat_.st_rdev) : 0; }
u32 posix_dir::stat_iterator::DeviceMinor() { return Stat() ? minor(stat_.st_rdev) : 0; }
u64 posix_dir::stat_iterator::InodeId() { return Stat() ? stat_.st_ino : 0; }

// Goes by the name alone and runs no stat; an entry with an error pending counts as hidden.
bool posix_dir::stat_iterator::IsHidden() {
  if (HasError()) return true;
  const char* name = GetFileName();
  return !name || name[0] == '.';
}

const u16* posix_dir::stat_iterator::SymbolicLinkTarget() {
  if (!Stat() || !S_ISLNK(stat_.st_mode)) return nullptr;
  // A failed read is remembered as well, so it answers null again without another readlink.
  if (linkState_ != 0) return linkText_.get();
  if (linkPath_.find('/') == std::string::npos) return nullptr;
  char buffer[4096];
  // readlink doesn't terminate the text, so one byte is kept free for the zero added below.
  ssize_t length = readlink(linkPath_.c_str(), buffer, sizeof buffer - 1);
  // An empty result counts as a failure. The answer is null, but no error is set.
  if (length < 1) {
    linkState_ = -1;
    return nullptr;
  }
  buffer[length] = 0;
  linkText_.reset(ConvertFileNameFromASCII(buffer));
  linkState_ = 1;
  return linkText_.get();
}

// iterator

posix_dir::iterator::iterator(const std::string& directoryPath, DIR* stream)
    : directory_(directoryPath), stream_(stream) {
  // The root stays "/", while "/a" becomes "/a/", so a file name can be appended directly.
  if (directory_.size() >= 2) directory_ += '/';
  // In an empty folder this already leaves the end-of-walk error pending.
  Next();
}

posix_dir::iterator::~iterator() { closedir(stream_); }

void posix_dir::iterator::Next() {
  // The walk doesn't move while an error is pending, be it the end of the folder or a failed lstat
  // of the current entry.
  if (HasError()) return;
  ForgetEntry();
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be zero before the call.
    errno = 0;
    current_ = readdir(stream_);
    if (!current_) {
      error = errno != 0 ? posix_file::ConvertErrorCode(COMMON_LINE_TAG("Next"), FileErrors::kNotFound,
                                                        FileErrors::TextOf(FileErrors::kNotFound), nullptr, nullptr)
                         : FileErrors::Make(COMMON_LINE_TAG("Next"), FileErrors::kEndOfFile);
      return;
    }
    if (std::strcmp(current_->d_name, ".") != 0 && std::strcmp(current_->d_name, "..") != 0) return;
  }
}

// The text lies in the stream's own buffer: copy it before Next().
const char* posix_dir::iterator::GetFileName() { return current_ ? current_->d_name : nullptr; }

void posix_dir::iterator::StatFile() {
  if (HasError()) return;
  if (!current_) {
    error = FileErrors::Make(COMMON_LINE_TAG("StatFile"), FileErrors::kReadError);
    return;
  }
  DoStat((directory_ + current_->d_name).c_str());  // every call: no stat cache
}

// self_iterator

posix_dir::self_iterator::self_iterator(const char* path) {
  // "/a/b" is named "b", and a path without "/" is its own name. The root would leave an empty
  // name and gets "/" instead.
  const char* slash = std::strrchr(path, '/');
  entryName_ = slash ? slash + 1 : path;
  if (entryName_.empty()) entryName_ = "/";
  // The only lstat this cursor makes: later accessors answer from this record, even if the entry
  // has changed since.
  DoStat(path);
}

void posix_dir::self_iterator::Next() {
  if (HasError()) return;
  error = FileErrors::Make(COMMON_LINE_TAG("Next"), FileErrors::kUnsupported);
}

const char* posix_dir::self_iterator::GetFileName() { return entryName_.c_str(); }

void posix_dir::self_iterator::StatFile() {
  // A good record is reused. Without one the lstat is not tried again.
  if (HasError() || statValid_) return;
  error = FileErrors::Make(COMMON_LINE_TAG("StatFile"), FileErrors::kUnsupported);
}
