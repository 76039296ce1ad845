// POSIX directories: links, device nodes, FIFOs and sockets, owner and mode
// changes, drive sizes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "FileTestHelpers.h"
#include "file/FileErrors.h"
#include "file/posix_dir.h"
#include "support/TemporaryFolder.h"

namespace {

using namespace FileTest;
using UninstallerTest::Exists;
using UninstallerTest::ReadFile;
using UninstallerTest::TemporaryFolder;

// Checks that the changes posix_dir makes really reach the file system. A test calls dir, collects
// the outcome with GetError() right away so that it is not taken for that of the next call, and
// then looks at the result with lstat, readlink or df instead of asking dir. Tests of device nodes
// and owners start with this macro, which must stand in the test body itself because GTEST_SKIP
// returns from the function it is in.
#define REQUIRE_ROOT() \
  if (!IsRoot()) GTEST_SKIP() << "needs root: device nodes and owner changes are refused to other users"

class PosixDirChangesTest : public ::testing::Test {
 protected:
  // Does not follow links, so a link shows its own owner. If lstat fails, the test is marked
  // failed and goes on with a zeroed struct.
  struct stat Lstat(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(lstat(folder.File(name).c_str(), &st), 0) << name;
    return st;
  }

  TemporaryFolder folder;
  posix_dir dir{folder.Path()};
};

TEST_F(PosixDirChangesTest, HardAndSymbolicLinks) {
  folder.Write("existing", "data");
  dir.CreateHardLink(W("second").c_str(), W("existing").c_str());
  EXPECT_EQ(dir.GetError().GetCode(), 0u);
  // The same inode and a link count of 2 prove a second name for one file, not a copy.
  EXPECT_EQ(Lstat("second").st_ino, Lstat("existing").st_ino);
  EXPECT_EQ(Lstat("existing").st_nlink, 2u);

  // The target text is stored as given, not resolved, and need not exist.
  dir.CreateSymLink(W("link").c_str(), W("../elsewhere/x").c_str(), FILE_TYPE_SYMLINK, nullptr);
  EXPECT_EQ(dir.GetError().GetCode(), 0u);
  char text[64] = {};
  // readlink writes no terminator; the zeroed buffer and the byte held back by sizeof text - 1
  // supply it.
  ASSERT_GT(readlink(folder.File("link").c_str(), text, sizeof text - 1), 0);
  EXPECT_STREQ(text, "../elsewhere/x");

  // Failures carry both paths.
  dir.CreateHardLink(W("second").c_str(), W("existing").c_str());
  Common::Error taken = dir.GetError();
  EXPECT_EQ(taken.GetCode(), FileErrors::kAlreadyExists);
  // path1 is the new name and path2 the existing file, both as full paths. For a symbolic link
  // path2 is the bare target text, as the "y" below shows.
  EXPECT_EQ(std::string(taken.GetAString("path1")), folder.File("second"));
  EXPECT_EQ(std::string(taken.GetAString("path2")), folder.File("existing"));
  dir.CreateSymLink(W("link").c_str(), W("y").c_str(), FILE_TYPE_SYMLINK, nullptr);
  taken = dir.GetError();
  EXPECT_EQ(taken.GetCode(), FileErrors::kAlreadyExists);
  EXPECT_EQ(std::string(taken.GetAString("path2")), "y");
  dir.CreateHardLink(W("third").c_str(), W("missing").c_str());
  EXPECT_EQ(dir.GetError().GetCode(), FileErrors::kNotFound);
  // A name that can't be converted leaves no path: the create error.
  dir.CreateSymLink(nullptr, W("y").c_str(), FILE_TYPE_SYMLINK, nullptr);
  EXPECT_EQ(dir.GetError().GetCode(), FileErrors::kCreateError);
}

TEST_F(PosixDirChangesTest, DeviceNodesAndFifos) {
  REQUIRE_ROOT();
  // The kind decides the node's type: "null" passes the S_IFCHR bits 0x2000 in its mode and "loop"
  // passes none, yet both work. Minor 300 does not fit in one byte, so it would come back wrong if
  // the number were cut to 8 bits.
  struct Case {
    const char* name;
    file_type kind;
    u32 mode;
    mode_t format;
    u32 major, minor;
  } cases[] = {
      {"null", FILE_TYPE_CHAR_DEVICE, 0x2000 | 0666, S_IFCHR, 1, 3},
      {"loop", FILE_TYPE_BLOCK_DEVICE, 0640, S_IFBLK, 7, 300},
      {"fifo", FILE_TYPE_FIFO, 0600, S_IFIFO, 0, 0},
      {"plain", FILE_TYPE_REGULAR, 0604, S_IFREG, 0, 0},
  };
  umask(0);  // the modes below are the ones asked for
  for (const Case& c : cases) {
    dir.CreateDeviceNode(W(c.name).c_str(), c.kind, c.mode, c.major, c.minor);
    EXPECT_EQ(dir.GetError().GetCode(), 0u) << c.name;
    struct stat st = Lstat(c.name);
    EXPECT_EQ(st.st_mode & S_IFMT, c.format) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.mode & 07777) << c.name;  // type bits of `mode` are dropped
    if (c.format == S_IFCHR || c.format == S_IFBLK) {
      EXPECT_EQ(major(st.st_rdev), c.major) << c.name;
      EXPECT_EQ(minor(st.st_rdev), c.minor) << c.name;
    }
  }
  // The umask belongs to the whole process, so tests that run later in it see 022.
  umask(022);
  dir.CreateDeviceNode(W("fifo").c_str(), FILE_TYPE_FIFO, 0600, 0, 0);
  EXPECT_EQ(dir.GetError().GetCode(), FileErrors::kAlreadyExists);
  // A kind the call does not handle must fail and leave no node behind.
  dir.CreateDeviceNode(W("seven").c_str(), static_cast<file_type>(7), 0600, 0, 0);
  EXPECT_EQ(dir.GetError().GetCode(), FileErrors::kCreateError);
  EXPECT_FALSE(Exists(folder.File("seven")));
}

TEST_F(PosixDirChangesTest, SocketNodesUpTo103Bytes) {
  // Names that make the whole path 103 and 104 bytes long.
  const std::size_t base = folder.Path().size() + 1;
  // Also guards the subtractions below, which are unsigned and would wrap to a huge length if base
  // exceeded 103.
  ASSERT_LT(base + 10, 103u) << "temporary folder path too long for this test";
  const std::string fits(103 - base, 's'), tooLong(104 - base, 't');
  ASSERT_EQ(folder.File(fits).size(), 103u);

  dir.CreateDeviceNode(W(fits).c_str(), FILE_TYPE_SOCKET, 0xC000 | 0640, 0, 0);
  EXPECT_EQ(dir.GetError().GetCode(), 0u);
  struct stat st = Lstat(fits);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // A umask of 022 takes nothing from 0640, so the mode arrives whole.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  dir.CreateDeviceNode(W(tooLong).c_str(), FILE_TYPE_SOCKET, 0640, 0, 0);
  Common::Error taken = dir.GetError();
  EXPECT_EQ(taken.GetCode(), FileErrors::kCreateError);
  // A name already in use gives the same kCreateError below, so the text is what tells the two
  // failures apart.
  EXPECT_EQ(TextOf(taken), "The full path of a socket file is too long.");
  EXPECT_EQ(PathOf(taken), folder.File(tooLong));
  EXPECT_FALSE(Exists(folder.File(tooLong)));

  // A FIFO whose name is taken reports kAlreadyExists; a socket does not.
  dir.CreateDeviceNode(W(fits).c_str(), FILE_TYPE_SOCKET, 0640, 0, 0);
  EXPECT_EQ(dir.GetError().GetCode(), FileErrors::kCreateError);  // EADDRINUSE keeps the create code
}

TEST_F(PosixDirChangesTest, OwnerAndModeChanges) {
  REQUIRE_ROOT();
  folder.Write("file", "x");
  dir.CreateSymLink(W("link").c_str(), W("file").c_str(), FILE_TYPE_SYMLINK, nullptr);
  ASSERT_EQ(dir.GetError().GetCode(), 0u);

  dir.SetUnixOwner(W("file").c_str(), 1234, 5678);
  EXPECT_EQ(dir.GetError().GetCode(), 0u);
  EXPECT_EQ(Lstat("file").st_uid, 1234u);
  EXPECT_EQ(Lstat("file").st_gid, 5678u);
  // A link's own owner; its target keeps its owner.
  dir.SetUnixOwner(W("link").c_str(), 42, 43);
  EXPECT_EQ(dir.GetError().GetCode(), 0u);
  EXPECT_EQ(Lstat("link").st_uid, 42u);
  EXPECT_EQ(Lstat("file").st_uid, 1234u);

  // Set after the owner on purpose: on Linux chown clears the set-user-ID bit of an executable
  // file, so the 04000 in 04711 would be lost the other way round.
  dir.SetUnixPermissions(W("file").c_str(), 0x8000 | 04711);
  EXPECT_EQ(dir.GetError().GetCode(), 0u);
  EXPECT_EQ(Lstat("file").st_mode & 07777, 04711u);
  const file_access_internals attributes{0, 0600};
  dir.SetAccessRights(W("file").c_str(), &attributes);
  EXPECT_EQ(dir.GetError().GetCode(), 0u);
  // The mode is replaced, not merged: nothing of 04711 is left in 0600.
  EXPECT_EQ(Lstat("file").st_mode & 07777, 0600u);
  // Never through a link: refused, the target unchanged.
  dir.SetUnixPermissions(W("link").c_str(), 0777);
  EXPECT_EQ(dir.GetError().GetCode(), FileErrors::kUnsupported);
  EXPECT_EQ(Lstat("file").st_mode & 07777, 0600u);

  // Kept in a variable because the table stores only the pointer; a temporary's c_str() would
  // dangle by the time the loop runs.
  const Common::String missing = W("missing");
  struct Failure {
    const u16* name;
    unsigned code;
  } failures[] = {{missing.c_str(), FileErrors::kNotFound}, {nullptr, FileErrors::kOpenError}};
  // A null name gives the open error here, whereas creating a link with one gave the create error.
  for (const Failure& f : failures) {
    dir.SetUnixOwner(f.name, 1, 1);
    EXPECT_EQ(dir.GetError().GetCode(), f.code);
    dir.SetUnixPermissions(f.name, 0600);
    EXPECT_EQ(dir.GetError().GetCode(), f.code);
  }
}

TEST_F(PosixDirChangesTest, DriveSizesAgreeWithDf) {
  i64 total = -1, free = -1, available = -1;
  dir.GetDriveSize(total, free, available);
  ASSERT_EQ(dir.GetError().GetCode(), 0u);
  // -B1 makes df print bytes, the unit of GetDriveSize, and tail drops the header line.
  std::istringstream df(Shell("df -B1 --output=size,used,avail " + Quoted(folder.Path()) + " | tail -n 1"));
  i64 size = 0, used = 0, avail = 0;
  ASSERT_TRUE(df >> size >> used >> avail);
  std::cout << "GetDriveSize total " << total << " free " << free << " available " << available << "\n"
            << "df -B1       size  " << size << " used " << used << " avail " << avail << "\n";
  EXPECT_EQ(total, size);
  // Other processes write meanwhile: the free space agrees within 256 MiB.
  const i64 slack = 256ll << 20;
  // GetDriveSize reports no used space, so total - free stands in for it. The slack is 256 << 20,
  // or 268435456 bytes.
  EXPECT_NEAR(static_cast<double>(total - free), static_cast<double>(used), slack);
  EXPECT_NEAR(static_cast<double>(available), static_cast<double>(avail), slack);
  // File systems can reserve blocks for root; these count as free but not as available.
  EXPECT_LE(available, free);

  posix_dir missing(folder.File("missing/deeper"));
  // The starting 7s show that a failed query sets the sizes to 0 instead of leaving them alone.
  total = free = available = 7;
  missing.GetDriveSize(total, free, available);
  EXPECT_EQ(missing.GetError().GetCode(), FileErrors::kNotFound);
  EXPECT_EQ(total + free + available, 0);
}

}  // namespace
