// POSIX files: errno translation, the path-carrying error kinds, reads,
// writes, seeks and range locks through the pool.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "FileTestHelpers.h"
#include "core/ErrorFormat.h"
#include "file/FileErrors.h"
#include "file/posix_dir.h"
#include "file/posix_file.h"
#include "support/TemporaryFolder.h"

namespace {

using namespace FileTest;
using UninstallerTest::TemporaryFolder;

// Checks how posix_file turns errno into a Common::Error, then exercises real files opened through
// a posix_dir. ConvertErrorCode reads errno when called, so each test sets it just before; the
// result holds a code and text, the errno as its reason and up to two paths. The PosixFileTest
// cases act on an open file and take the pending error from that file, not from the directory. The
// last argument of the open calls decides whether range locks work or do nothing.
TEST(ConvertErrorCode, MapsErrnoOverTheCallersCode) {
  // The errno chooses the code where a mapping exists, and the caller's code stays otherwise: EIO
  // while writing remains 0x40003. EACCES depends on the caller, giving 0x40014 for an open but
  // 0x40017 for a lock, since POSIX lets a lock conflict be reported as EACCES.
  struct Case {
    int errnum;
    unsigned callerCode;
    unsigned code;
    const char* text;
  } cases[] = {
      {ENOENT, FileErrors::kOpenError, 0x40011, "The specified file does not exist."},
      {ENOMEM, FileErrors::kReadError, 0x40006, "Not enough memory to complete the operation."},
      {EACCES, FileErrors::kOpenError, 0x40014, "Access to the file is denied."},
      {ETXTBSY, FileErrors::kWriteError, 0x40014, "Access to the file is denied."},
      {EACCES, FileErrors::kLockError, 0x40017, "Failed to lock the file."},
      {EBUSY, FileErrors::kOpenError, 0x4000B, "The drive is not ready."},
      {ENODEV, FileErrors::kOpenError, 0x4000B, "The drive is not ready."},
      {EEXIST, FileErrors::kCreateError, 0x40013, "The file or folder already exists."},
      {ENOSPC, FileErrors::kWriteError, 0x40004, "The disk is full."},
      {EROFS, FileErrors::kWriteError, 0x4000C, "The file is read-only."},
      {EOPNOTSUPP, FileErrors::kLockError, 0x4000E, "The operation is not supported."},
      {EIO, FileErrors::kWriteError, 0x40003, "Error occurred while writing the file."},
      {EAGAIN, FileErrors::kLockError, 0x40017, "Failed to lock the file."},
  };
  for (const Case& c : cases) {
    errno = c.errnum;
    Common::Error error = posix_file::ConvertErrorCode(COMMON_LINE_TAG("Test"), c.callerCode,
                                                       FileErrors::TextOf(c.callerCode), nullptr, nullptr);
    EXPECT_EQ(error.GetCode(), c.code) << c.errnum;
    EXPECT_EQ(TextOf(error), c.text) << c.errnum;
    EXPECT_EQ(ReasonErrno(error), c.errnum);
    // With both paths null the error has no path field at all, not an empty one.
    EXPECT_EQ(error.GetAString("path"), nullptr);
  }
}

TEST(ConvertErrorCode, CarriesOneOrTwoPaths) {
  errno = ENOENT;
  Common::Error one = posix_file::ConvertErrorCode(COMMON_LINE_TAG("Test"), FileErrors::kOpenError,
                                                   FileErrors::TextOf(FileErrors::kOpenError), "/a/b", nullptr);
  EXPECT_EQ(one.GetCode(), 0x40011u);
  EXPECT_STREQ(one.GetFieldList(), "path,$module");
  EXPECT_STREQ(one.GetAString("path"), "/a/b");
  // Compared with the module of a plainly built error, so the path-carrying kinds must fill this
  // field in the same way.
  EXPECT_STREQ(one.GetAString("$module"), Common::Error(COMMON_LINE_TAG("Test"), 1).GetAString("$module"));
  EXPECT_EQ(ReasonErrno(one), ENOENT);

  // EXDEV has no mapping of its own, so the caller's rename code comes through.
  errno = EXDEV;
  Common::Error two = posix_file::ConvertErrorCode(COMMON_LINE_TAG("Test"), FileErrors::kRenameError,
                                                   FileErrors::TextOf(FileErrors::kRenameError), "/x", "/y/z");
  EXPECT_EQ(two.GetCode(), 0x40009u);
  EXPECT_STREQ(two.GetFieldList(), "path1,path2,$module");
  EXPECT_STREQ(two.GetAString("path1"), "/x");
  EXPECT_STREQ(two.GetAString("path2"), "/y/z");
  EXPECT_EQ(two.GetAString("path"), nullptr);
  EXPECT_EQ(TextOf(two), "Error occurred while renaming the file.");

  // A copied path outlives the caller's buffer; a text of no message is copied too.
  std::string path = "/tmp/some/file";
  const u16 text[] = {'o', 'w', 'n', 0};
  Common::Error copied = PosixFileError(COMMON_LINE_TAG("Test"), 0x40001, text, path.c_str());
  // Overwrites the same buffer at the same length. An error that had only kept the pointer would
  // now show a row of '#'.
  path.assign(path.size(), '#');
  EXPECT_STREQ(copied.GetAString("path"), "/tmp/some/file");
  EXPECT_EQ(TextOf(copied), "own");
  // Code 0 means success even when a text and a path come with it.
  EXPECT_TRUE(PosixFileError(COMMON_LINE_TAG("Test"), 0, text, "/p").IsSuccess());
}

TEST(ConvertErrorCode, RenderedWithPathAndReason) {
  errno = ENOENT;
  const Common::LineTag tag = COMMON_LINE_TAG("Open");
  Common::Error error = posix_file::ConvertErrorCode(tag, FileErrors::kOpenError,
                                                     FileErrors::TextOf(FileErrors::kOpenError), "/no/such", nullptr);
  // The id and line are cut out of the formatted tag, so the expected text stays right when the
  // lines of this test move.
  const std::string site = Common::FormatLineTag(tag);  // "0x<id>, <file>:<line>, Open"
  const std::string id = site.substr(0, site.find(','));
  const std::string where = "| line: " + id + "\n| file: " + tag.file + ":" + std::to_string(tag.line) +
                            "\n| function: Open\n| line: " + site + "\n";
  const std::string module = "| $module: hv_mac_uninstaller_macia64_38450";
  // The outer error comes first, then its reason below a bare "|". Both repeat the same location
  // block because they were made with one tag, and 0x2 is ENOENT.
  EXPECT_EQ(N(Common::FormatErrorMessage(error).c_str()),
            "Error 0x40011: The specified file does not exist.\n" + where + "| path: /no/such\n" + module +
                "\n|\n| error 0xfff1: No such file or directory\n" + where + "| code: 0x2\n" + module);
}

class PosixFileTest : public ::testing::Test {
 protected:
  TemporaryFolder folder_;
  posix_dir dir_{folder_.Path()};
};

TEST_F(PosixFileTest, ReadWriteAndPositionalRead) {
  folder_.Write("data", "0123456789");
  std::unique_ptr<rio_file> file(dir_.OpenIO(W("data").c_str(), true));
  ASSERT_NE(file, nullptr);
  char buffer[16] = {};
  std::size_t got = 0;
  file->Read(buffer, 16, got);
  EXPECT_EQ(got, 10u) << "end of file: a short count";
  EXPECT_TRUE(file->GetError().IsSuccess());

  // Positional reading is a separate interface, reached by a cast from the opened file.
  auto* positional = dynamic_cast<pread_file*>(file.get());
  ASSERT_NE(positional, nullptr);
  // The offset comes before the count: four bytes from offset 3 are "3456". The position stays at
  // 10, where the short read left it.
  EXPECT_TRUE(positional->Pread(buffer, 3, 4, got).IsSuccess());
  EXPECT_EQ(std::string(buffer, got), "3456");
  EXPECT_EQ(file->SeekRel(0), 10) << "Pread does not move the position";

  // Writing "ab" at 2 makes 01ab456789, and cutting to 5 bytes leaves 01ab4. SeekEnd(-1) then
  // lands on 5 - 1 = 4.
  file->Seek(2);
  file->Write("ab", 2);
  file->Truncate(5);
  file->Flush();
  EXPECT_TRUE(file->GetError().IsSuccess());
  EXPECT_EQ(file->Size(), 5);
  EXPECT_EQ(file->SeekEnd(-1), 4);
  file->Rewind();
  file->Read(buffer, 5);
  EXPECT_EQ(std::string(buffer, 5), "01ab4");
}

TEST_F(PosixFileTest, FailuresCarryTheirErrno) {
  folder_.Write("data", "0123456789");
  std::unique_ptr<ro_file> writeOnly(dir_.OpenO(W("data").c_str(), true));
  ASSERT_NE(writeOnly, nullptr);
  // The object has a Read method although it was opened for writing only; the refusal comes from
  // the system as EBADF.
  auto* reader = dynamic_cast<rio_file*>(writeOnly.get());
  char buffer[4];
  std::size_t got = 0;
  reader->Read(buffer, 4, got);
  Common::Error error = reader->GetError();
  EXPECT_EQ(error.GetCode(), FileErrors::kReadError);
  EXPECT_EQ(ReasonErrno(error), EBADF);

  // 0 is also a valid position, so only GetError tells a failed seek from a real one.
  EXPECT_EQ(writeOnly->Seek(-5), 0) << "a failed seek answers 0, not -1";
  error = writeOnly->GetError();
  EXPECT_EQ(error.GetCode(), FileErrors::kSeekError);
  EXPECT_EQ(ReasonErrno(error), EINVAL);
}

TEST_F(PosixFileTest, FullDiskEndsAWriteShortWithoutAnError) {
  // This device fails each write with ENOSPC, and not every platform has it.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  posix_dir dev("/dev");
  std::unique_ptr<ro_file> full(dev.OpenO(W("full").c_str(), true));
  ASSERT_NE(full, nullptr);
  // Starts at 99 so that a count left unset would be noticed.
  std::size_t written = 99;
  full->Write("abc", 3, written);
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(full->GetError().IsSuccess());
  // Without a count to hand back, the shortfall itself becomes the error.
  full->Write("abc", 3);
  EXPECT_EQ(full->GetError().GetCode(), FileErrors::kDiskFull);
}

TEST_F(PosixFileTest, RangeLocksBetweenTwoSharedFiles) {
  folder_.Write("data", "0123456789");
  std::unique_ptr<rio_file> a(dir_.OpenIO(W("data").c_str(), true));
  std::unique_ptr<rio_file> b(dir_.OpenIO(W("data").c_str(), true));
  // The arguments are offset, length and whether to wait. Both files belong to one process, yet
  // the exclusive request on byte 0 is refused, so a range lock is held by the open file.
  a->LockShared(0, 1, false);
  EXPECT_TRUE(a->GetError().IsSuccess());
  b->LockExclusive(0, 1, false);
  Common::Error error = b->GetError();
  EXPECT_EQ(error.GetCode(), FileErrors::kLockError);
  EXPECT_EQ(TextOf(error), "Failed to lock the file.");
  EXPECT_EQ(ReasonErrno(error), EAGAIN);

  b->LockExclusive(5, 0, false);
  // An unlock must repeat the offset and length of its lock. This one names length 1 where 0 was
  // locked, so the lock stays until the matching call below.
  b->Unlock(5, 1);
  error = b->GetError();
  EXPECT_EQ(error.GetCode(), FileErrors::kLockError) << "unlock with another length";
  EXPECT_EQ(ReasonErrno(error), EINVAL);
  b->Unlock(5, 0);
  EXPECT_TRUE(b->GetError().IsSuccess());
}

TEST_F(PosixFileTest, LocksOfAWholeFileLockedOpenDoNothing) {
  folder_.Write("data", "0123456789");
  std::unique_ptr<rio_file> locked(dir_.OpenIO(W("data").c_str(), false));
  ASSERT_NE(locked, nullptr);
  // The whole-file lock already covers every byte, so range calls succeed without being checked.
  // The unlock of 3, 3 matches no earlier lock and still leaves no error.
  locked->LockExclusive(0, 10, false);
  locked->Unlock(3, 3);  // would be EINVAL on a shared file
  EXPECT_TRUE(locked->GetError().IsSuccess());
}

}  // namespace
