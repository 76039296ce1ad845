// The one-file backup into memory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <iostream>
#include <memory>

#include "FileTestHelpers.h"
#include "file/FileErrors.h"
#include "file/PosixBackupFile.h"
#include "file/ioctl_codes.h"
#include "file/posix_dir.h"
#include "support/MemoryChunks.h"
#include "support/TemporaryFolder.h"

namespace {

using namespace FileTest;
using UninstallerTest::Le16;
using UninstallerTest::Le32;
using UninstallerTest::Le64;
using UninstallerTest::MemoryChunkTarget;
using UninstallerTest::RecordingCallback;
using UninstallerTest::TemporaryFolder;

// "BKUP" on `dir` for the entry `name` ("" for the directory itself).
Common::Error Backup(posix_dir& dir, const std::string& name, MemoryChunkTarget& target,
                     RecordingCallback* callback = nullptr, u32 flags = 0) {
  // Stays null for the directory itself. It owns the identifier and must outlive the IOCTL call,
  // because the request carries only the raw pointer.
  std::unique_ptr<file_identifier> id;
  if (!name.empty()) {
    std::unique_ptr<i_dir::iterator> entry(dir.GetIterator(W(name).c_str()));
    // A missing entry ends here with the directory's error, before the target is touched.
    if (!entry) return dir.GetError();
    id.reset(entry->GetIdentifier());
  }
  backup_file_params params{&target, callback, flags};
  ioctl_backup request{{IoctlCode("BKUP")}, &params, id.get()};
  dir.IOCTL(request);
  return dir.GetError();
}

// Joins the chunk types in the order the target reports them, such as "1,5,6,7", so one comparison
// covers both presence and order.
std::string Types(const MemoryChunkTarget& target) {
  std::string out;
  for (int type : target.Types()) out += (out.empty() ? "" : ",") + std::to_string(type);
  return out;
}

// The expected part that the chunk 6 records share: five 32-bit fields, the first being the size,
// 5 * 4 = 20 bytes. Links and devices append more and state a larger size.
std::string Record(u32 type, u32 mode, const struct stat& st) {
  return Le32(20) + Le32(type) + Le32(st.st_uid) + Le32(st.st_gid) + Le32(mode);
}

class BackupTest : public ::testing::Test {
 protected:
  // Declared before dir, whose initializer needs the path; members are destroyed in reverse, so
  // the folder outlasts dir.
  TemporaryFolder folder;
  posix_dir dir{folder.Path()};
};

TEST_F(BackupTest, EmptyFileAndFolderThroughItself) {
  folder.Write("empty", "");
  // Sets the permission bits explicitly, because those of a newly created file depend on the umask
  // and the record is compared with exactly 0100640.
  ASSERT_EQ(chmod(folder.File("empty").c_str(), 0640), 0);
  MemoryChunkTarget target;
  ASSERT_EQ(Backup(dir, "empty", target).GetCode(), 0u);
  EXPECT_EQ(Types(target), "1,5,6,7");
  EXPECT_EQ(target.Find(1)->bytes, Le32(0));
  struct stat st;
  ASSERT_EQ(stat(folder.File("empty").c_str(), &st), 0);
  // The stream holds milliseconds: 12 s and 345678901 ns become 12000 + 345 = 12345, with the rest
  // cut off.
  const i64 mtime = static_cast<i64>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  EXPECT_EQ(target.Find(5)->bytes, Le64(mtime) + Le64(0));
  EXPECT_EQ(target.Find(6)->bytes, Record(0, 0100640, st));
  EXPECT_EQ(target.Find(7)->bytes, "");
  // Each stream is gone before the next; 7 last.
  EXPECT_EQ(target.events, (std::vector<std::string>{"create 1", "delete 1", "create 5", "delete 5", "create 6",
                                                     "delete 6", "create 7", "delete 7"}));

  MemoryChunkTarget self;
  ASSERT_EQ(chmod(folder.Path().c_str(), 0710), 0);
  ASSERT_EQ(Backup(dir, "", self).GetCode(), 0u);
  EXPECT_EQ(Types(self), "1,5,6,7");
  // Chunk 1 tells the two apart: 0x10 for the folder, 0 for the file. Chunk 6 does so too, with
  // 128 against 0 in its type field.
  EXPECT_EQ(self.Find(1)->bytes, Le32(0x10));
  ASSERT_EQ(stat(folder.Path().c_str(), &st), 0);
  EXPECT_EQ(self.Find(6)->bytes, Record(128, 040710, st));
}

TEST_F(BackupTest, LinkAndDeviceRecords) {
  ASSERT_EQ(symlink("abcdef", folder.File("link").c_str()), 0);
  MemoryChunkTarget target;
  ASSERT_EQ(Backup(dir, "link", target).GetCode(), 0u);
  struct stat st;
  // lstat describes the link itself; stat would follow it to "abcdef", which does not exist here.
  ASSERT_EQ(lstat(folder.File("link").c_str(), &st), 0);
  std::string text;
  for (char c : std::string("abcdef")) text += Le16(static_cast<unsigned char>(c));
  const std::string& link = target.Find(6)->bytes;
  EXPECT_EQ(link.size(), 36u);
  // 36 bytes: the 20 shared ones, 2 for the length, 6 * 2 for the target text and 2 for the
  // closing zero. The length field says 6, so it counts units and leaves the zero out.
  EXPECT_EQ(link, Le32(36) + Le32(5) + Le32(st.st_uid) + Le32(st.st_gid) + Le32(st.st_mode) + Le16(6) + text + Le16(0));
  EXPECT_EQ(Types(target), "1,5,6,7");
  EXPECT_EQ(target.Find(1)->bytes, Le32(0));

  posix_dir dev("/dev");
  MemoryChunkTarget null;
  ASSERT_EQ(Backup(dev, "null", null).GetCode(), 0u);
  ASSERT_EQ(stat("/dev/null", &st), 0);
  const std::string& device = null.Find(6)->bytes;
  EXPECT_EQ(device.size(), 28u);
  // 28 bytes: the 20 shared ones plus the major and minor device numbers at 4 each.
  EXPECT_EQ(device, Le32(28) + Le32(1) + Le32(st.st_uid) + Le32(st.st_gid) + Le32(st.st_mode) +
                        Le32(major(st.st_rdev)) + Le32(minor(st.st_rdev)));
  // A device gets no contents stream, so its data is not read.
  EXPECT_EQ(null.Find(4), nullptr);
  std::cout << "link record " << link.size() << " bytes, /dev/null record " << device.size() << " bytes ("
            << major(st.st_rdev) << ":" << minor(st.st_rdev) << ")\n";
}

TEST_F(BackupTest, ContentsAndFlags) {
  std::string content;
  // The pattern repeats every 26 bytes and 16384 leaves a remainder of 4, so swapped or repeated
  // buffers would not match.
  for (int i = 0; i < 40000; ++i) content += static_cast<char>('a' + i % 26);
  folder.Write("data", content);
  // Flag 4 drops the contents chunk 4, flag 8 drops 1, 5 and 6, and 12 does both. Chunk 7 remains
  // in each case.
  struct Case {
    u32 flags;
    const char* types;
  } cases[] = {{0, "1,4,5,6,7"}, {4, "1,5,6,7"}, {8, "4,7"}, {12, "7"}};
  for (const Case& c : cases) {
    MemoryChunkTarget target;
    RecordingCallback callback;
    ASSERT_EQ(Backup(dir, "data", target, &callback, c.flags).GetCode(), 0u) << c.flags;
    EXPECT_EQ(Types(target), c.types) << c.flags;
    std::cout << "flags " << c.flags << ": chunks " << Types(target) << "\n";
    // Only flags 0 and 8 produce contents. The 40000 bytes arrive in buffers of 16384, leaving
    // 40000 - 32768 = 7232 for the last, and progress reports the running total.
    if (const auto* contents = target.Find(4)) {
      EXPECT_EQ(contents->bytes, content);
      EXPECT_EQ(contents->writes, (std::vector<std::size_t>{16384, 16384, 7232}));
      EXPECT_EQ(callback.progress, (std::vector<i64>{16384, 32768, 40000}));
    }
  }
}

TEST_F(BackupTest, CancelBetweenBuffers) {
  folder.Write("big", std::string(100000, 'x'));
  MemoryChunkTarget target;
  RecordingCallback callback;
  // Stops after the third report: 3 * 16384 = 49152 of the 100000 bytes are written, and chunks 5,
  // 6 and 7 are not started.
  callback.cancelAfterProgress = 3;
  Common::Error result = Backup(dir, "big", target, &callback);
  EXPECT_EQ(result.GetCode(), FileErrors::kCanceled);
  EXPECT_EQ(callback.progress, (std::vector<i64>{16384, 32768, 49152}));
  EXPECT_EQ(target.Find(4)->bytes.size(), 49152u);
  EXPECT_EQ(Types(target), "1,4");  // what was written stays
  std::cout << "cancel after progress";
  for (i64 done : callback.progress) std::cout << ' ' << done;
  std::cout << ": " << std::hex << result.GetCode() << std::dec << "\n";
}

TEST_F(BackupTest, AttributesInListingOrder) {
  const std::string path = folder.Write("tagged", "x");
  // One value contains a zero byte and one is empty, so a reader that relied on string ends or
  // skipped empty values would fail.
  const std::pair<const char*, std::string> attributes[] = {
      {"user.zeta", "last letter"}, {"user.alpha", std::string("\0bin\xff", 5)}, {"user.empty", ""}};
  for (const auto& [name, value] : attributes) {
    ASSERT_EQ(setxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << name;
  }
  char list[256];
  // The file system decides the listing order, so the expected bytes are built from its own list
  // and not from the order of creation.
  ssize_t size = llistxattr(path.c_str(), list, sizeof list);
  ASSERT_GT(size, 0);
  std::string expected;
  // Names in the list are separated by zero bytes; the extra 1 steps over the separator.
  for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(strlen(list + at)) + 1) {
    const std::string name = list + at;
    char value[64];
    ssize_t length = getxattr(path.c_str(), name.c_str(), value, sizeof value);
    ASSERT_GE(length, 0);
    // One record is a 16-bit name length that includes the closing zero, a 64-bit value length,
    // the name with its zero, then the value. "user.alpha" gives 2 + 8 + 11 + 5 = 26 bytes.
    expected += Le16(static_cast<std::uint16_t>(name.size() + 1)) + Le64(static_cast<u64>(length)) + name +
                std::string(1, '\0') + std::string(value, static_cast<std::size_t>(length));
  }
  MemoryChunkTarget target;
  ASSERT_EQ(Backup(dir, "tagged", target).GetCode(), 0u);
  EXPECT_EQ(target.Find(7)->bytes, expected);
  EXPECT_EQ(target.Find(7)->writes.size(), 3u);  // one buffer per attribute
}

// Replaces the value with 200 bytes. Run after the backup has asked for the size of "ab", it makes
// the 2-byte buffer too small, and the second read fails with ERANGE.
void GrowAttribute(const std::string& path, const std::string& name) {
  const std::string longer(200, 'g');
  lsetxattr(path.c_str(), name.c_str(), longer.data(), longer.size(), 0);
}

TEST_F(BackupTest, AttributeGrowingBetweenTheTwoReadsEndsTheBackup) {
  const std::string path = folder.Write("growing", "x");
  ASSERT_EQ(setxattr(path.c_str(), "user.grows", "ab", 2, 0), 0);
  SetBackupAttributeHookForTest(GrowAttribute);
  MemoryChunkTarget target;
  Common::Error result = Backup(dir, "growing", target);
  // The hook is global, so it is cleared before any assertion can leave the test; otherwise later
  // backups would run it too.
  SetBackupAttributeHookForTest(nullptr);
  EXPECT_EQ(result.GetCode(), FileErrors::kReadError);
  EXPECT_EQ(ReasonErrno(result), ERANGE);
  EXPECT_EQ(std::string(result.GetAString("path1")), path);
  EXPECT_EQ(std::string(result.GetAString("path2")), "user.grows");
  EXPECT_EQ(Types(target), "1,4,5,6,7");
  // The chunk 7 stream was already created when the read failed, so it is present but empty, and
  // the earlier chunks remain.
  EXPECT_EQ(target.Find(7)->bytes, "");
}

TEST_F(BackupTest, TargetFailures) {
  folder.Write("data", "abc");
  // A stream that cannot be created counts as a write error, whether it is the first or the last
  // one, while a null buffer counts as lack of memory.
  struct Case {
    const char* what;
    std::set<std::uint8_t> refused;
    bool nullBuffers;
    unsigned code;
  } cases[] = {
      {"no stream for chunk 1", {1}, false, FileErrors::kWriteError},
      {"no stream for chunk 7", {7}, false, FileErrors::kWriteError},
      {"null buffers", {}, true, FileErrors::kOutOfMemory},
  };
  for (const Case& c : cases) {
    MemoryChunkTarget target;
    target.refusedTypes = c.refused;
    target.nullBuffers = c.nullBuffers;
    EXPECT_EQ(Backup(dir, "data", target).GetCode(), c.code) << c.what;
  }
  MemoryChunkTarget target;
  EXPECT_EQ(Backup(dir, "missing", target).GetCode(), FileErrors::kNotFound);
  // A missing target is a write error. With the file missing as well, the open error is reported,
  // so the file is checked first.
  backup_file_params noTarget{nullptr, nullptr, 0};
  EXPECT_EQ(BackupHelpers::CommonBackupFile(&dir, nullptr, noTarget).GetCode(), FileErrors::kWriteError);
  EXPECT_EQ(BackupHelpers::CommonBackupFile(static_cast<i_file*>(nullptr), nullptr, noTarget).GetCode(),
            FileErrors::kOpenError);
}

}  // namespace
