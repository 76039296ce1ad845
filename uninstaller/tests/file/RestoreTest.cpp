// The one-file restore from memory, and backup then restore of a small tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FileTestHelpers.h"
#include "RestoreTestHelpers.h"
#include "file/FileErrors.h"
#include "file/ioctl_codes.h"
#include "file/posix_dir.h"
#include "support/MemoryChunks.h"
#include "support/TemporaryFolder.h"

namespace {

using namespace FileTest;
using Chunks = UninstallerTest::MemoryChunkSource::Chunks;
using UninstallerTest::Exists;
using UninstallerTest::Le16;
using UninstallerTest::Le32;
using UninstallerTest::Le64;
using UninstallerTest::MemoryChunkSource;
using UninstallerTest::MemoryChunkTarget;
using UninstallerTest::ReadFile;
using UninstallerTest::RecordingCallback;
using UninstallerTest::TemporaryFolder;

// Feeds lists of typed chunks to a restore aimed at one name in a temporary folder, then compares
// the error code with what stands on disk. The fixture gives each test its own folder and a
// posix_dir on it; dir is declared after folder because its initializer needs the path.
// Single-entry tests build chunks by hand, while the tree tests collect them with BackupTree and
// replay them with RestoreTree. Tests with links also record the state of a file outside the
// folder before the restore and expect it unchanged afterwards.
class RestoreTest : public ::testing::Test {
 protected:
  // The umask decides the mode of a file whose chunks carry none: 0666 without 022 is the 0644
  // that PlainCases expects. It is process-wide and stays set after the test.
  void SetUp() override { umask(022); }
  // Looks at the name itself, so a symbolic link is reported as a link and not as its target. On
  // failure the test is marked failed but goes on with a zeroed struct.
  struct stat Lstat(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(lstat(folder.File(name).c_str(), &st), 0) << name;
    return st;
  }
  // One line with every name in the folder, dot files included, so that two calls can be compared
  // to detect an entry left under an unexpected name.
  std::string Listing() { return Shell("ls -A " + Quoted(folder.Path()) + " | tr '\\n' ' '"); }

  TemporaryFolder folder;
  posix_dir dir{folder.Path()};
};

TEST_F(RestoreTest, PlainCases) {
  // No chunks at all: an empty regular file.
  ASSERT_EQ(Restore(dir, "nothing", {}).GetCode(), 0u);
  EXPECT_TRUE(S_ISREG(Lstat("nothing").st_mode));
  EXPECT_EQ(Lstat("nothing").st_size, 0);
  EXPECT_EQ(Lstat("nothing").st_mode & 0777, 0644u);

  // An existing folder is accepted and gets times and mode.
  ASSERT_EQ(mkdir(folder.File("existing").c_str(), 0755), 0);
  // The folder already exists, so this covers the path that accepts it. Times are in milliseconds:
  // 1000000000250 becomes 1000000000.250 seconds, and the mode goes from 0755 to the recorded
  // 0700.
  ASSERT_EQ(Restore(dir, "existing", {Attributes(0x10), Times(1000000000250), Posix(128, 040700)}).GetCode(), 0u);
  EXPECT_EQ(Lstat("existing").st_mode & 0777, 0700u);
  EXPECT_EQ(Shell("stat -c '%.3Y %.3X' " + Quoted(folder.File("existing"))), "1000000000.250 1000000000.250");

  // 40000 zero bytes: a hole but for the last byte.
  ASSERT_EQ(Restore(dir, "zeros", {{4, std::string(40000, '\0')}}).GetCode(), 0u);
  struct stat zeros = Lstat("zeros");
  EXPECT_EQ(zeros.st_size, 40000);
  // st_blocks counts units of 512 bytes. Only the last byte, at offset 39999, needs storage, so
  // one 4 KiB block is enough, where fully written contents would take ten.
  EXPECT_LE(zeros.st_blocks * 512, 4096);
  EXPECT_EQ(ReadFile(folder.File("zeros")), std::string(40000, '\0'));
  std::cout << "40000 zero bytes: size " << zeros.st_size << ", " << zeros.st_blocks * 512 << " bytes on disk\n";

  // Times are applied to the open file; flag 2 ignores them.
  ASSERT_EQ(Restore(dir, "dated", {{4, "abc"}, Times(1000)}).GetCode(), 0u);
  EXPECT_EQ(Shell("stat -c '%.3Y %.3X' " + Quoted(folder.File("dated"))), "1.000 1.000");
  ASSERT_EQ(Restore(dir, "undated", {{4, "abc"}, Times(1000)}, nullptr, RESTORE_IGNORE_TIMES).GetCode(), 0u);
  // With the flag, the file keeps the time of its creation. The recorded second 1 of 1970 would
  // fail this by far, and the hour of slack absorbs clock differences.
  EXPECT_GT(Lstat("undated").st_mtime, std::time(nullptr) - 3600);
}

TEST_F(RestoreTest, KindsOfEntries) {
  ASSERT_EQ(Restore(dir, "link", {Posix(5, 0120777, LinkText("../target"))}).GetCode(), 0u);
  // readlink adds no terminator. The zeroed buffer and the length of one less than its size
  // guarantee one for the string comparison.
  char text[64] = {};
  ASSERT_GT(readlink(folder.File("link").c_str(), text, sizeof text - 1), 0);
  EXPECT_STREQ(text, "../target");
  ASSERT_EQ(Restore(dir, "fifo", {Posix(3, 010640)}).GetCode(), 0u);
  EXPECT_TRUE(S_ISFIFO(Lstat("fifo").st_mode));
  EXPECT_EQ(Lstat("fifo").st_mode & 0777, 0640u);
  ASSERT_EQ(Restore(dir, "sock", {Posix(4, 0140600)}).GetCode(), 0u);
  EXPECT_TRUE(S_ISSOCK(Lstat("sock").st_mode));
  // Making a device node needs privileges, so this part runs for root alone. The two extra numbers
  // are the major and the minor, 1 and 3, which must come back in st_rdev.
  if (IsRoot()) {
    ASSERT_EQ(Restore(dir, "null", {Posix(1, 020666, Le32(1) + Le32(3))}).GetCode(), 0u);
    EXPECT_EQ(Lstat("null").st_rdev, makedev(1, 3));
  }
}

TEST_F(RestoreTest, DisagreeingChunksAndFailedAttributesRemoveTheFile) {
  struct Case {
    const char* what;
    Chunks chunks;
    unsigned code;
    // Whether the name must still exist afterwards. A regular file begun by the failing restore is
    // removed, whereas the folder stays even though its chunks are rejected as corrupted.
    bool left;
  } cases[] = {
      {"contents, then a link record", {{4, "abc"}, Posix(5, 0120777, LinkText("x"))}, FileErrors::kCorrupted, false},
      {"a folder, then contents", {Attributes(0x10), Posix(0, 0100644)}, FileErrors::kCorrupted, true},
      {"com.apple.* can't be set",
       {{4, "abc"}, {7, Xattr("com.apple.quarantine", "q")}},
       FileErrors::kUnsupported,
       false},
      {"com.apple.rootless is ignored", {{4, "abc"}, {7, Xattr("com.apple.rootless", "r")}}, 0, true},
      {"Mac ACL records are skipped", {{4, "abc"}, {7, Xattr("com.apple.system.Security", "acl")}}, 0, true},
      {"chunk 9 is skipped", {{4, "abc"}, {9, Le32(1) + Le32(3) + "acl"}}, 0, true},
      {"user attributes are set", {{4, "abc"}, {7, Xattr("user.one", "1") + Xattr("user.two", "22")}}, 0, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    // A fresh name per case keeps a leftover of one case from affecting the next. The names follow
    // the table order, and the check after the loop relies on that.
    const std::string name = "case" + std::to_string(index++);
    Common::Error result = Restore(dir, name, c.chunks);
    EXPECT_EQ(result.GetCode(), c.code) << c.what;
    EXPECT_EQ(Exists(folder.File(name)), c.left) << c.what;
    std::cout << c.what << ": 0x" << std::hex << result.GetCode() << std::dec
              << (Exists(folder.File(name)) ? ", kept" : ", removed") << "\n";
  }
  char value[8] = {};
  // case6 is the seventh row, the one with the user attributes, so a row inserted before it shifts
  // this name. Checking the second of the two attributes shows that parsing goes on correctly past
  // the first one's value.
  EXPECT_EQ(getxattr(folder.File("case6").c_str(), "user.two", value, sizeof value), 2);
  EXPECT_STREQ(value, "22");
}

TEST_F(RestoreTest, WindowsStreams) {
  struct Case {
    const char* what;
    std::string stream;
    // Expected bytes of the file, with gaps reading as zeros. Sparse blocks at 0 and 50000 give 2
    // + 49998 + 3 = 50003 bytes, and the empty block at 100000 only extends the file to that size.
    std::string content;
  } cases[] = {
      {"a named data stream only", WinStream(1, "n\0a\0m\0e\0", "ignored"), ""},
      {"another stream, then data", WinStream(4, "", "security") + WinStream(1, "", "hello"), "hello"},
      {"data, then an empty sparse block at 100000", WinStream(1, "", "hello") + Sparse(100000, ""),
       "hello" + std::string(100000 - 5, '\0')},
      {"sparse blocks", Sparse(0, "ab") + Sparse(50000, "xyz"), "ab" + std::string(49998, '\0') + "xyz"},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string name = "win" + std::to_string(index++);
    RecordingCallback callback;
    ASSERT_EQ(Restore(dir, name, {{2, c.stream}}, &callback).GetCode(), 0u) << c.what;
    EXPECT_EQ(ReadFile(folder.File(name)), c.content) << c.what;
    struct stat st = Lstat(name);
    std::cout << c.what << ": size " << st.st_size << ", " << st.st_blocks * 512 << " bytes on disk\n";
    // Only the two cases with a gap reach this size. Their data touches at most two 4 KiB blocks,
    // for example bytes 0 to 1 and 50000 to 50002, so more than 8192 bytes on disk would mean that
    // the gap was written out.
    if (st.st_size >= 50000) {
      EXPECT_LE(st.st_blocks * 512, 8192) << c.what;
    }
  }
}

TEST_F(RestoreTest, CancelBetweenChunksAndInContents) {
  RecordingCallback now;
  // Cancels at the first callback, before contents are written, so the name must not appear at
  // all.
  now.cancelAtCall = 1;
  EXPECT_EQ(Restore(dir, "never", {{4, "abc"}}, &now).GetCode(), FileErrors::kCanceled);
  EXPECT_FALSE(Exists(folder.File("never")));
  RecordingCallback later;
  later.cancelAfterProgress = 1;
  EXPECT_EQ(Restore(dir, "partial", {{4, std::string(40000, 'x')}}, &later).GetCode(), FileErrors::kCanceled);
  // The 40000 bytes would take three steps of at most 16384. A single entry shows that the restore
  // stopped after the first one, and the partly written file must then be gone.
  EXPECT_EQ(later.progress, std::vector<i64>{16384});
  EXPECT_FALSE(Exists(folder.File("partial")));
}

TEST_F(RestoreTest, HostileRecordsLeaveNothingBehind) {
  // Taken before the first case and compared after each, so a stray entry fails the test even if
  // it has another name than the case's.
  const std::string before = Listing();
  // The length says three units, but the fourth is 'd' where the terminator has to be.
  std::string overLongLink = Le16(3);
  overLongLink += Le16('a') + Le16('b') + Le16('c') + Le16('d');  // no zero unit where the length says
  // Here the length and the terminator agree, and only the zero as the second of the three units
  // is wrong, so this reaches a different check from the text above.
  std::string zeroInside = Le16(3) + Le16('a') + Le16(0) + Le16('c') + Le16(0);
  // Many rows sit just past a limit. The attribute name has 256 characters plus its zero, 257 in
  // all; the value length 65537 is one over 64 KiB; and the Windows block at 0x7FFFFFFFFFFFFFF0
  // with 32 bytes would end beyond the largest signed 64-bit offset.
  struct Case {
    const char* what;
    std::string name;
    Chunks chunks;
    // In this table, data that ends before a header or a declared length is satisfied gives
    // kEndOfFile, while a record that contradicts itself or breaks a limit gives kCorrupted. The
    // unusable names fail with kOpenError.
    unsigned code;
  } cases[] = {
      {"name with a slash", "a/b", {{4, "x"}}, FileErrors::kOpenError},
      {"name ..", "..", {{4, "x"}}, FileErrors::kOpenError},
      {"name .", ".", {}, FileErrors::kOpenError},
      {"empty name", "", {}, FileErrors::kOpenError},
      {"chunk 6 over 24 + 2 x 65535 bytes",
       "big6",
       {{6, Le32(24 + 2 * 65535 + 2) + Le32(5) + Le32(0) + Le32(0) + Le32(0)}},
       FileErrors::kCorrupted},
      {"link text longer than its length", "link1", {Posix(5, 0120777, overLongLink)}, FileErrors::kCorrupted},
      {"link text with a zero inside", "link2", {Posix(5, 0120777, zeroInside)}, FileErrors::kCorrupted},
      {"link record too short for its text",
       "link3",
       {Posix(5, 0120777, Le16(40) + Le16('a'))},
       FileErrors::kCorrupted},
      {"link record without text", "link4", {Posix(5, 0120777)}, FileErrors::kCorrupted},
      {"device record without numbers", "dev", {Posix(1, 020600)}, FileErrors::kCorrupted},
      {"short chunk 6", "short6", {{6, Le32(20) + Le32(0)}}, FileErrors::kEndOfFile},
      {"chunk 3 first", "three", {{3, ""}}, FileErrors::kUnsupported},
      {"attribute name over 256 bytes",
       "attr1",
       {{4, "x"}, {7, Le16(257) + Le64(1) + std::string(256, 'n') + '\0' + "v"}},
       FileErrors::kCorrupted},
      {"attribute value over 64 KiB",
       "attr2",
       {{4, "x"}, {7, Le16(7) + Le64(65537) + "user.v" + '\0'}},
       FileErrors::kCorrupted},
      {"attribute value past the chunk",
       "attr3",
       {{4, "x"}, {7, Le16(7) + Le64(100) + "user.v" + '\0' + "abc"}},
       FileErrors::kEndOfFile},
      {"short attribute header", "attr4", {{4, "x"}, {7, "12345"}}, FileErrors::kEndOfFile},
      {"Windows block whose end overflows",
       "win1",
       {{2, Sparse(0x7FFFFFFFFFFFFFF0ull, std::string(32, 'x'))}},
       FileErrors::kCorrupted},
      {"Windows blocks overlapping", "win2", {{2, Sparse(100, "abc") + Sparse(50, "d")}}, FileErrors::kCorrupted},
      {"Windows sparse block under 8 bytes", "win3", {{2, WinStream(9, "", "1234")}}, FileErrors::kCorrupted},
      {"Windows short header", "win4", {{2, "0123456789"}}, FileErrors::kEndOfFile},
  };
  std::cout << "hostile record | error | left behind\n";
  for (const Case& c : cases) {
    Common::Error result = Restore(dir, c.name, c.chunks);
    EXPECT_EQ(result.GetCode(), c.code) << c.what;
    EXPECT_EQ(Listing(), before) << c.what;
    std::cout << c.what << " | 0x" << std::hex << result.GetCode() << std::dec << " | "
              << (Listing() == before ? "nothing" : Listing()) << "\n";
  }
  // A chunk 9 text over 64 KiB is skipped unread.
  EXPECT_EQ(Restore(dir, "acl", {{4, "x"}, {9, Le32(1) + Le32(0x7FFFFFFF) + "tiny"}}).GetCode(), 0u);
  // The record claims 0x7FFFFFFF bytes and supplies four, yet the contents restored before it
  // stay. This case is kept out of the loop because it leaves a file, which the listing comparison
  // would reject.
  EXPECT_EQ(ReadFile(folder.File("acl")), "x");
}

TEST_F(RestoreTest, LinkAtTheNameIsNeverWrittenThrough) {
  TemporaryFolder outside;
  const std::string secret = outside.Write("secret", "keep me");
  // The mode is narrow on purpose: the 0777 in the chunks would show up at once if it were applied
  // to the target.
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  ASSERT_EQ(symlink(secret.c_str(), folder.File("victim").c_str()), 0);
  ASSERT_EQ(symlink(outside.Path().c_str(), folder.File("victimdir").c_str()), 0);
  // Size, mode, owner and modification time of the target, so a write, a chmod, a chown or a time
  // change made through the link would alter the string.
  const std::string secretStat = Shell("stat -c '%s %a %u %.3Y' " + Quoted(secret));
  const std::string outsideStat = Shell("stat -c '%a %u %.3Y' " + Quoted(outside.Path()));

  struct Case {
    const char* what;
    const char* name;
    Chunks chunks;
    unsigned code;
  } cases[] = {
      {"contents", "victim", {{4, "overwritten"}, Times(1000), Posix(0, 0100777)}, FileErrors::kCreateError},
      {"no chunks", "victim", {}, FileErrors::kCreateError},
      {"attributes (set on the link itself, which Linux refuses)",
       "victim",
       {{7, Xattr("user.x", "y")}},
       FileErrors::kWriteError},
      {"a folder's chunks",
       "victimdir",
       {Attributes(0x10), Times(1000), Posix(128, 040777, "", 4321, 4321)},
       FileErrors::kAlreadyExists},
  };
  for (const Case& c : cases) {
    // Without -L, stat describes the link itself. It is read inside the loop because the cases use
    // two different links.
    const std::string linkStat = Shell("stat -c '%u %g %.3Y' " + Quoted(folder.File(c.name)));
    Common::Error result = Restore(dir, c.name, c.chunks);
    std::cout << "link at the name, " << c.what << ": 0x" << std::hex << result.GetCode() << std::dec << "\n";
    EXPECT_EQ(result.GetCode(), c.code) << c.what;
    EXPECT_EQ(ReadFile(secret), "keep me") << c.what;
    EXPECT_EQ(Shell("stat -c '%s %a %u %.3Y' " + Quoted(secret)), secretStat) << c.what;
    EXPECT_EQ(Shell("stat -c '%a %u %.3Y' " + Quoted(outside.Path())), outsideStat) << c.what;
    EXPECT_TRUE(S_ISLNK(Lstat(c.name).st_mode)) << c.what;  // still the link
    EXPECT_EQ(Shell("stat -c '%u %g %.3Y' " + Quoted(folder.File(c.name))), linkStat) << c.what;
  }
  char value[8];
  // Reads the target directly. A negative result means that the attribute was not set on it
  // through the link.
  EXPECT_LT(getxattr(secret.c_str(), "user.x", value, sizeof value), 0);
}

// A name that is a hard link to a file outside the restored folder: the
// restore refuses it (0x4000A) whatever the chunks ask, and neither the
// outside file nor the name changes. A file with one link is restored over
// as before.
TEST_F(RestoreTest, HardLinkAtTheNameIsNeverWrittenThrough) {
  TemporaryFolder outside;
  const std::string secret = outside.Write("secret", "keep me");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  // Hard links can't cross file systems, so both temporary folders have to be on the same one for
  // this setup to succeed.
  ASSERT_EQ(link(secret.c_str(), folder.File("victim").c_str()), 0);
  // Adds the link count and the inode number to the recorded state. Unlinking the name would lower
  // the count from 2 to 1 even with the contents untouched.
  const std::string secretStat = Shell("stat -c '%s %a %u %h %i %.3Y' " + Quoted(secret));

  struct Case {
    const char* what;
    Chunks chunks;
  } cases[] = {
      {"contents", {{4, "overwritten"}, Times(1000), Posix(0, 0100777)}},
      {"no chunks", {}},
      {"a record of a regular file", {Posix(0, 0100666, "", 4321, 4321)}},
      {"a Windows stream", {{2, ""}}},
  };
  for (const Case& c : cases) {
    Common::Error result = Restore(dir, "victim", c.chunks);
    EXPECT_EQ(result.GetCode(), FileErrors::kCreateError) << c.what;
    EXPECT_EQ(ReadFile(secret), "keep me") << c.what;
    EXPECT_EQ(Shell("stat -c '%s %a %u %h %i %.3Y' " + Quoted(secret)), secretStat) << c.what;
    struct stat outsideFile {};
    ASSERT_EQ(stat(secret.c_str(), &outsideFile), 0);
    // Equal inode numbers show that the name still leads to the same file and not to a new one
    // created in its place.
    EXPECT_EQ(Lstat("victim").st_ino, outsideFile.st_ino) << c.what << ": the name was replaced";
  }

  // Alone at its name, a file is restored over.
  folder.Write("single", "old contents");
  ASSERT_EQ(Restore(dir, "single", {{4, "new"}}).GetCode(), 0u);
  // The new contents are shorter than the old ones, so the exact match also proves that no tail of
  // the earlier text remains.
  EXPECT_EQ(ReadFile(folder.File("single")), "new");
}

// The chunks of a folder and of each of its entries.
struct BackedUpTree {
  MemoryChunkTarget self;
  // In the order of iteration, which is also the order of restoring. Only direct entries are held:
  // a subfolder has its own chunks here, but what it contains is not collected.
  std::vector<std::pair<std::string, std::unique_ptr<MemoryChunkTarget>>> entries;
};

void BackupTree(const std::string& from, BackedUpTree& tree) {
  posix_dir source(from);
  std::unique_ptr<i_dir::iterator> it(source.GetIterator());
  ASSERT_TRUE(it);
  // HasError is the sole end condition, so it also becomes true once the entries are used up.
  for (; !it->HasError(); it->Next()) {
    std::unique_ptr<file_identifier> id(it->GetIdentifier());
    tree.entries.emplace_back(N(it->FileName()), std::make_unique<MemoryChunkTarget>());
    ASSERT_EQ(Backup(source, id.get(), *tree.entries.back().second).GetCode(), 0u) << tree.entries.back().first;
  }
  // A null identifier asks for the backup of the directory itself and not of one of its entries.
  ASSERT_EQ(Backup(source, nullptr, tree.self).GetCode(), 0u);
}

// Restores the tree as `name` in `to`: the folder, its entries only once the
// folder stands, then the folder again, so its times survive its entries'
// creation. The code of the first failure, 0 when none.
unsigned RestoreTree(const BackedUpTree& tree, const std::string& to, const std::string& name) {
  posix_dir parent(to);
  if (const unsigned code = Restore(parent, name, MemoryChunkSource::From(tree.self)).GetCode()) return code;
  // Reached only if the folder was restored. When the name is a link, the refusal above returns
  // first, so no entry is created through it.
  posix_dir copy(to + "/" + name);
  for (const auto& [entry, chunks] : tree.entries) {
    if (const unsigned code = Restore(copy, entry, MemoryChunkSource::From(*chunks)).GetCode()) return code;
  }
  return Restore(parent, name, MemoryChunkSource::From(tree.self)).GetCode();
}

// Backs up every entry of `from` and restores it in `to`.
void CopyTree(const std::string& from, const std::string& to, const std::string& name) {
  BackedUpTree tree;
  BackupTree(from, tree);
  // A fatal assertion in BackupTree returns from that function alone. Without this check an
  // incomplete tree would be restored and reported as a second, misleading failure.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_EQ(RestoreTree(tree, to, name), 0u);
}

// A folder is restored over an existing entry only when that entry is a
// real folder: anything else at the name (a link to a folder, a file, a
// FIFO, a dangling link) fails with 0x40013 and keeps its kind, owner, mode
// and times, and a tree restore goes no further than its folder.
TEST_F(RestoreTest, AFolderIsRestoredOnlyOverARealFolder) {
  TemporaryFolder outside;
  outside.Write("mine", "keep me");
  ASSERT_EQ(symlink(outside.Path().c_str(), folder.File("linked").c_str()), 0);
  folder.Write("file", "a file");
  ASSERT_EQ(mkfifo(folder.File("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/nonexistent/korvane", folder.File("dangling").c_str()), 0);
  // Covers the folder itself as well as its files, so an entry added there shows both as a new
  // line and as a changed folder time.
  const std::string outsideBefore = Shell("cd " + Quoted(outside.Path()) + " && stat -c '%n %F %u %g %a %.3Y' . *");

  const Chunks byAttributes = {Attributes(0x10), Times(1000), Posix(128, 040777, "", 4321, 4321)};
  // Has no attributes chunk, so the kind of entry is known only from the 040777 mode of the
  // record, and the times come before it. Both ways of announcing a folder must be refused alike.
  const Chunks byRecord = {Times(1000), Posix(128, 040777, "", 4321, 4321), {10, Le32(2)}};
  for (const char* name : {"linked", "file", "fifo", "dangling"}) {
    for (const Chunks* chunks : {&byAttributes, &byRecord}) {
      SCOPED_TRACE(std::string(name) + (chunks == &byAttributes ? ", by attributes" : ", by record"));
      const std::string entry = "stat -c '%F %u %g %a %.3Y %s' " + Quoted(folder.File(name));
      const std::string before = Shell(entry);
      EXPECT_EQ(Restore(dir, name, *chunks).GetCode(), FileErrors::kAlreadyExists);
      EXPECT_EQ(Shell(entry), before);
    }
  }
  EXPECT_EQ(ReadFile(folder.File("file")), "a file");

  const std::string src = folder.File("src");
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  folder.Write("src/planted", "from the backup");
  BackedUpTree tree;
  BackupTree(src, tree);
  ASSERT_FALSE(HasFatalFailure());
  // The first step of RestoreTree fails on the link, so "planted" must never arrive in the outside
  // folder, as the next two checks confirm.
  EXPECT_EQ(RestoreTree(tree, folder.Path(), "linked"), FileErrors::kAlreadyExists);
  EXPECT_EQ(Shell("cd " + Quoted(outside.Path()) + " && stat -c '%n %F %u %g %a %.3Y' . *"), outsideBefore);
  EXPECT_EQ(ReadFile(outside.File("mine")), "keep me");
}

TEST_F(RestoreTest, BackupThenRestoreOfASmallTree) {
  const std::string src = folder.File("src");
  ASSERT_EQ(mkdir(src.c_str(), 0750), 0);
  TemporaryFolder content;
  auto at = [&](const std::string& name) { return src + "/" + name; };
  // A file with a hole in the middle and a hole at its end.
  int fd = open(at("sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
  ASSERT_EQ(pwrite(fd, "middle", 6, 300000), 6);
  ASSERT_EQ(ftruncate(fd, 700000), 0);
  close(fd);
  std::string text;
  // A period of 23 does not divide 16384, so successive blocks start with different letters ('a',
  // then 'i') and a swapped or repeated block is noticed. The 50000 bytes fill three blocks and
  // part of a fourth.
  for (int i = 0; i < 50000; ++i) text += static_cast<char>('a' + i % 23);
  fd = open(at("text").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0604);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  fd = open(at("empty").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  close(fd);
  ASSERT_EQ(mkdir(at("sub").c_str(), 0711), 0);
  ASSERT_EQ(symlink("text", at("link").c_str()), 0);
  // The umask from SetUp clears the group's write bit, so the FIFO really gets 0600. The final
  // check compares with the source on disk and not with these literals.
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0620), 0);
  ASSERT_EQ(setxattr(at("text").c_str(), "user.colour", "blue", 4, 0), 0);
  // An attribute with an empty value must survive as present, which differs from having no
  // attribute.
  ASSERT_EQ(setxattr(at("sub").c_str(), "user.empty", "", 0, 0), 0);
  ASSERT_EQ(setxattr(src.c_str(), "user.top", "1", 1, 0), 0);
  if (IsRoot()) {
    ASSERT_EQ(mknod(at("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(chown(at("text").c_str(), 1234, 5678), 0);
    ASSERT_EQ(lchown(at("link").c_str(), 42, 43), 0);
  }
  // Runs after the files are written, since writing would reset their times. In each pair the
  // access time comes first, then the modification time.
  for (const char* name : {"sparse", "text", "empty", "sub", "fifo"}) {
    const struct timespec times[2] = {{1600000000, 123000000}, {1500000000, 456000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, at(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  const struct timespec times[2] = {{1400000000, 0}, {1300000000, 789000000}};
  // Set last because creating an entry in the folder updates its modification time. The copy is
  // made beside src and not inside it, so this value holds until the comparison.
  ASSERT_EQ(utimensat(AT_FDCWD, src.c_str(), times, 0), 0);

  CopyTree(src, folder.Path(), "copy");

  // Name, size, type and mode, owner, group, modification time (not of the
  // link: link times are never set), device numbers.
  const std::string format = "'%n %s %f %u %g %t:%T'";
  // The sorted stat lines cover every visible entry. The times are listed separately, leaving out
  // names that contain "link", and the last command adds the folder itself.
  auto listing = [&](const std::string& where) {
    return Shell("cd " + Quoted(where) + " && stat -c " + format + " * | sort && stat -c '%.3Y' $(ls | grep -v link)" +
                 " && stat -c '%s %f %u %g %.3Y' .");
  };
  auto attributes = [&](const std::string& where) {
    // -h reads a link's own attributes instead of its target's, and -m - includes attributes
    // outside the user namespace.
    return Shell("cd " + Quoted(where) + " && getfattr -h -d -m - . * 2>/dev/null");
  };
  const std::string copy = folder.File("copy");
  std::cout << "stat of the copy:\n" << listing(copy) << "\ngetfattr of the copy:\n" << attributes(copy) << "\n";
  EXPECT_EQ(listing(copy), listing(src));
  EXPECT_EQ(attributes(copy), attributes(src));
  EXPECT_EQ(ReadFile(copy + "/text"), text);
  // Holes read as zeros, so this compares contents and length only. Whether the holes were kept is
  // judged from the block counts below.
  EXPECT_EQ(ReadFile(copy + "/sparse"), ReadFile(at("sparse")));
  const std::string blocks = "stat -c %b ";
  const long copied = std::stol(Shell(blocks + Quoted(copy + "/sparse")));
  const long original = std::stol(Shell(blocks + Quoted(at("sparse"))));
  std::cout << "sparse file: " << original << " blocks, copy " << copied << " blocks\n";
  // The holes stay holes: data moves in blocks of 16384 bytes, so the copy
  // holds the two blocks with data and the block of its last byte.
  EXPECT_LE(copied * 512, 2 * 16384 + 4096);
  // Eight units of 512 bytes make one 4 KiB block, the least the source must occupy for its data.
  EXPECT_GE(original, 8);
}

}  // namespace
