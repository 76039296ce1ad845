// Control codes of POSIX files and directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <memory>

#include "FileTestHelpers.h"
#include "file/FileErrors.h"
#include "file/ioctl_codes.h"
#include "file/posix_dir.h"
#include "support/TemporaryFolder.h"

namespace {

using namespace FileTest;
using UninstallerTest::ReadFile;
using UninstallerTest::TemporaryFolder;

// "seconds.milliseconds" of the modification and access times, as stat(1)
// prints them.
std::string StatTimes(const std::string& path) { return Shell("stat -c '%.3Y %.3X' " + Quoted(path)); }

// Uppercase digits after a lowercase "0x". The longest 32-bit result takes 2 + 8 characters and
// the closing zero, well within 16.
std::string Hex(unsigned code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", code);
  return text;
}

// The tests send a code through IOCTL, then compare the error left in the object and the fields of
// the request with what the system itself reports.
class ControlCodesTest : public ::testing::Test {
 protected:
  // The file is written directly and then opened through the directory under test, so the returned
  // object is the one whose codes are checked.
  std::unique_ptr<rio_file> Open(const std::string& name, const std::string& content = "") {
    folder.Write(name, content);
    std::unique_ptr<rio_file> file(dir.OpenIO(W(name).c_str(), true));
    EXPECT_TRUE(file) << name;
    return file;
  }

  TemporaryFolder folder;
  posix_dir dir{folder.Path()};
};

TEST_F(ControlCodesTest, TimesToTheMillisecond) {
  // Times are milliseconds since 1970. The negative case matters because nanoseconds in a timespec
  // cannot be negative: -1500 has to become second -2 plus 500000000 ns, which stat shows as
  // -1.500.
  struct Case {
    i64 modification, access;
    const char* shown;  // stat -c '%.3Y %.3X'
  } cases[] = {
      {1500, 2750, "1.500 2.750"},
      {1700000000123, 1700000001999, "1700000000.123 1700000001.999"},
      {-1500, 1, "-1.500 0.001"},
  };
  std::cout << "code | modification | access | stat -c '%.3Y %.3X'\n";
  for (const Case& c : cases) {
    std::unique_ptr<rio_file> file = Open("by-file");
    // 99 sits between the two times that are checked and must show up in neither of them.
    ioctl_file_times byFile{{IoctlCode("SFTM")}, c.modification, 99, c.access};
    file->IOCTL(byFile);
    EXPECT_EQ(file->GetError().GetCode(), 0u);
    EXPECT_EQ(StatTimes(folder.File("by-file")), c.shown);
    std::cout << "SFTM | " << c.modification << " | " << c.access << " | " << StatTimes(folder.File("by-file")) << "\n";

    folder.Write("by-name", "");
    // Kept in a variable because the request holds only a pointer to its characters.
    const Common::String name = W("by-name");
    ioctl_entry_times byName{{IoctlCode("STME")}, name.c_str(), c.modification, 99, c.access};
    dir.IOCTL(byName);
    EXPECT_EQ(dir.GetError().GetCode(), 0u);
    EXPECT_EQ(StatTimes(folder.File("by-name")), c.shown);
    std::cout << "STME | " << c.modification << " | " << c.access << " | " << StatTimes(folder.File("by-name")) << "\n";
  }
}

TEST_F(ControlCodesTest, EntryTimesRefuseLinksAndMissingEntries) {
  folder.Write("target", "x");
  ASSERT_EQ(symlink("target", folder.File("link").c_str()), 0);
  // stat does not follow links unless told to, so this records the link's own times. With the
  // target's times taken as well, a change to either one is noticed.
  const std::string linkBefore = Shell("stat -c '%.3Y %.3X' " + Quoted(folder.File("link")));
  const std::string targetBefore = StatTimes(folder.File("target"));
  const Common::String link = W("link"), missing = W("missing");

  ioctl_entry_times request{{IoctlCode("STME")}, link.c_str(), 1000, 0, 1000};
  dir.IOCTL(request);
  Common::Error taken = dir.GetError();
  EXPECT_EQ(taken.GetCode(), FileErrors::kUnsupported);
  // The refusal of a link carries no path, while the missing entry below is reported with its full
  // path.
  EXPECT_EQ(PathOf(taken), "(none)");
  EXPECT_EQ(Shell("stat -c '%.3Y %.3X' " + Quoted(folder.File("link"))), linkBefore);
  EXPECT_EQ(StatTimes(folder.File("target")), targetBefore);

  // Only the name changes; the rest of the request is used again.
  request.name = missing.c_str();
  dir.IOCTL(request);
  taken = dir.GetError();
  EXPECT_EQ(taken.GetCode(), FileErrors::kNotFound);
  EXPECT_EQ(PathOf(taken), folder.File("missing"));
}

TEST_F(ControlCodesTest, FileSystemTypeAsFindmntSeesIt) {
  struct Case {
    std::string path;
  } cases[] = {{folder.Path()}, {"/"}, {"/proc"}, {"/dev/shm"}};
  for (const Case& c : cases) {
    struct stat st;
    // Not every system has each of these mounts, so an absent one is passed over.
    if (stat(c.path.c_str(), &st) != 0) continue;
    posix_dir folderDir(c.path);
    ioctl_fs_type request{{IoctlCode("GFST")}, {}};
    // Filled with a value no name contains, so the zero checked at index 63 can only come from the
    // call itself.
    std::fill(std::begin(request.name), std::end(request.name), 0xFFFF);
    folderDir.IOCTL(request);
    ASSERT_EQ(folderDir.GetError().GetCode(), 0u) << c.path;
    // The last line: the mount on top when several are stacked.
    const std::string expected = Shell("findmnt -n -o FSTYPE -T " + Quoted(c.path) + " | tail -n 1");
    EXPECT_EQ(N(request.name), expected) << c.path;
    EXPECT_EQ(request.name[63], 0) << c.path;  // zero-filled to the end
    std::cout << "GFST " << c.path << " = " << N(request.name) << ", findmnt: " << expected << "\n";
  }
  // A directory runs its codes whatever is pending, and success clears it.
  dir.OpenSpecialDir(static_cast<file_type>(150));
  ioctl_fs_type request{{IoctlCode("GFST")}, {}};
  dir.IOCTL(request);
  EXPECT_EQ(dir.GetError().GetCode(), 0u);
  EXPECT_FALSE(N(request.name).empty());

  // The object can be built on a folder that does not exist; the failure shows when the code runs.
  posix_dir missing(folder.File("missing"));
  missing.IOCTL(request);
  Common::Error taken = missing.GetError();
  EXPECT_EQ(taken.GetCode(), FileErrors::kNotFound);
  EXPECT_EQ(PathOf(taken), folder.File("missing"));
}

// GSYP succeeds for folders not created yet, by taking the device numbers of the closest existing
// parent: "missing/deeper/still" climbs three levels to the test folder.
TEST_F(ControlCodesTest, SystemPathOfMissingFoldersIsTheNearestParents) {
  struct stat parent;
  ASSERT_EQ(stat(folder.Path().c_str(), &parent), 0);
  struct stat root;
  ASSERT_EQ(stat("/", &root), 0);
  struct Case {
    std::string path;
    dev_t device;
  } cases[] = {
      {folder.Path(), parent.st_dev},
      {folder.File("missing/deeper/still"), parent.st_dev},
      {"/", root.st_dev},
      {"/no-such-folder-here/x", root.st_dev},
  };
  for (const Case& c : cases) {
    posix_dir target(c.path);
    // The numbers start at 0xFFFFFFFF so that a field left unwritten would not match a real
    // device.
    ioctl_system_path request{{IoctlCode("GSYP")}, 0, 0, nullptr, 0xFFFFFFFF, 0xFFFFFFFF};
    target.IOCTL(request);
    EXPECT_EQ(target.GetError().GetCode(), 0u) << c.path;
    EXPECT_EQ(request.fullPath, target.FullPath()) << c.path;
    EXPECT_EQ(request.major, major(c.device)) << c.path;
    EXPECT_EQ(request.minor, minor(c.device)) << c.path;
    std::cout << "GSYP " << c.path << " = " << N(request.fullPath) << " on " << request.major << ":" << request.minor
              << "\n";
  }
  // A path through a file: ENOTDIR also climbs.
  folder.Write("file", "x");
  posix_dir throughFile(folder.File("file/below"));
  ioctl_system_path request{{IoctlCode("GSYP")}, 0, 0, nullptr, 0, 0};
  throughFile.IOCTL(request);
  EXPECT_EQ(throughFile.GetError().GetCode(), 0u);
  EXPECT_EQ(request.minor, minor(parent.st_dev));
}

// The 512-byte sector of `offset` in the file, from FIEMAP.
i64 SectorFromFiemap(int fd, i64 offset) {
  // The extent array has no room of its own inside struct fiemap, so the buffer adds space for one
  // entry and is aligned for the cast. Zeroing it clears the reserved fields that go to the
  // kernel.
  alignas(struct fiemap) unsigned char buffer[sizeof(struct fiemap) + sizeof(struct fiemap_extent)] = {};
  auto* map = reinterpret_cast<struct fiemap*>(buffer);
  map->fm_start = static_cast<__u64>(offset);
  map->fm_length = 1;
  // Has the file written out first; data still waiting in memory may have no place on disk yet.
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = 1;
  // A hole has no mapped extent and gives -1, as does a failed call.
  if (ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) return -1;
  const auto& extent = map->fm_extents[0];
  // Moves from the start of the extent to the offset, then converts to sectors: with the extent at
  // logical 0 and physical 1048576, offset 1536 gives 1050112 / 512 = 2051.
  return static_cast<i64>((extent.fe_physical + (static_cast<__u64>(offset) - extent.fe_logical)) / 512);
}

TEST_F(ControlCodesTest, SectorsWherePermitted) {
  // A block of data, a hole of four blocks, another block.
  std::string content(4096, 'a');
  content += std::string(4 * 4096, '\0');
  content += std::string(4096, 'b');
  std::unique_ptr<rio_file> file = Open("sectors");
  file->Write(content.data(), 4096);
  // Seeking over the zeros without writing them leaves the hole, from byte 4096 up to 20480.
  file->Seek(5 * 4096);
  file->Write(content.data() + 5 * 4096, 4096);
  file->Flush();
  ASSERT_EQ(file->GetError().GetCode(), 0u);
  // A second descriptor lets the expected values come straight from the kernel, independent of the
  // object under test.
  int fd = open(folder.File("sectors").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  const std::string type = Shell("findmnt -n -o FSTYPE -T " + Quoted(folder.Path()));
  // The flag starts as true so that the later check can see a successful call clear it.
  ioctl_get_sector request{{IoctlCode("GSEC")}, 0, 0, true};
  file->Seek(0);
  file->IOCTL(request);
  const unsigned code = file->GetError().GetCode();
  // Mapping blocks needs root and an ext file system here. Elsewhere the code must answer with
  // kUnsupported, and the skip also leaves out the tmpfs part below. The descriptor is closed
  // first because GTEST_SKIP returns.
  if (!IsRoot() || (type != "ext4" && type != "ext3" && type != "ext2")) {
    close(fd);
    EXPECT_EQ(code, FileErrors::kUnsupported);
    GTEST_SKIP() << "block mapping needs root on an ext file system (here: " << type << ")";
  }
  ASSERT_EQ(code, 0u);
  std::cout << "GSEC on " << type << " | offset | first sector | count | FIEMAP sector\n";
  int blockSize = 0;
  ASSERT_EQ(ioctl(fd, FIGETBSZ, &blockSize), 0);
  const i64 perBlock = blockSize / 512;
  // The start of a block, a sector inside it, a place in the hole and the last byte of the file.
  const i64 offsets[] = {0, 1536, 2 * 4096 + 100, 5 * 4096 + 4095};
  for (i64 offset : offsets) {
    const struct {
      i64 offset;
      // Counts the sectors from the offset to the end of its block. With 8 per block, offset 1536
      // is in sector 3 and leaves 8 - 3 = 5; the last byte, 24575, is in sector 47 and leaves 1.
      u64 count;
    } c = {offset, static_cast<u64>(perBlock - (offset / 512) % perBlock)};
    file->Seek(c.offset);
    request = {{IoctlCode("GSEC")}, 0, 0, true};
    file->IOCTL(request);
    EXPECT_EQ(file->GetError().GetCode(), 0u);
    // In the hole the first sector is -1, yet the count is still that of the block.
    const bool hole = c.offset >= 4096 && c.offset < 5 * 4096;
    const i64 expected = hole ? -1 : SectorFromFiemap(fd, c.offset);
    EXPECT_EQ(request.firstSector, expected) << c.offset;
    EXPECT_EQ(request.sectorCount, c.count) << c.offset;
    EXPECT_FALSE(request.flag);
    std::cout << "GSEC | " << c.offset << " | " << request.firstSector << " | " << request.sectorCount << " | "
              << expected << "\n";
  }
  close(fd);

  // tmpfs does not map blocks.
  posix_dir shm("/dev/shm");
  // This file lies outside the temporary folder, so its name carries the process id to keep
  // parallel runs apart, and it is removed by hand below. If it cannot be created, the check is
  // left out.
  std::unique_ptr<rio_file> onTmpfs(shm.Create(W("korvane-gsec-" + std::to_string(getpid())).c_str(), true, nullptr));
  if (onTmpfs) {
    request = {{IoctlCode("GSEC")}, 0, 0, false};
    onTmpfs->IOCTL(request);
    EXPECT_EQ(onTmpfs->GetError().GetCode(), FileErrors::kUnsupported);
    shm.Remove(W("korvane-gsec-" + std::to_string(getpid())).c_str());
  }
}

TEST_F(ControlCodesTest, FileCodesTable) {
  std::unique_ptr<rio_file> file = Open("codes", "0123456789");
  std::cout << "code | case | outcome\n";
  auto row = [&](const char* code, const char* what, const std::string& outcome) {
    std::cout << code << " | " << what << " | " << outcome << "\n";
  };

  ioctl_pread pread{{IoctlCode("PRED")}, nullptr};
  file->IOCTL(pread);
  EXPECT_EQ(file->GetError().GetCode(), 0u);
  // PRED hands out another interface of the same object, not a new one, so there is nothing extra
  // to free and the pointer is good only as long as the file.
  EXPECT_EQ(pread.file, dynamic_cast<pread_file*>(file.get()));
  // One byte more than is read; it stays zero and ends the text for the comparison.
  char three[4] = {};
  std::size_t got = 0;
  EXPECT_EQ(pread.file->Pread(three, 7, 3, got).GetCode(), 0u);
  EXPECT_STREQ(three, "789");
  row("PRED", "the file's positional read", std::string("reads \"") + three + "\"");

  // Both results start at -7, a value neither outcome produces, so it is visible which of them the
  // call wrote.
  ioctl_raw raw{{IoctlCode("UIOC")}, FIONREAD, nullptr, -7, -7};
  int waiting = -1;
  raw.data = &waiting;
  // FIONREAD on a regular file counts the bytes from the position to the end: 10 - 4 = 6.
  file->Seek(4);
  file->IOCTL(raw);
  EXPECT_EQ(raw.result, 0);
  EXPECT_EQ(raw.errorNumber, -7);  // written only on failure
  EXPECT_EQ(waiting, 6);
  row("UIOC", "FIONREAD at 4", "result 0, 6 bytes");
  // A terminal request on a regular file is a certain way to get ENOTTY.
  raw = {{IoctlCode("UIOC")}, static_cast<std::int32_t>(TIOCGWINSZ), &waiting, -7, -7};
  file->IOCTL(raw);
  EXPECT_EQ(raw.result, -1);
  EXPECT_EQ(raw.errorNumber, ENOTTY);
  EXPECT_EQ(file->GetError().GetCode(), 0u);  // never the pending error
  row("UIOC", "TIOCGWINSZ on a file", "result -1, errno ENOTTY, no pending error");

  // Starts at 0xFFFF to prove that the 0 was written by the call.
  ioctl_mac_flags flags{{IoctlCode("GMUF")}, 0xFFFF};
  file->IOCTL(flags);
  EXPECT_EQ(file->GetError().GetCode(), 0u);
  EXPECT_EQ(flags.flags, 0u);
  row("GMUF", "any file", "0");
  flags = {{IoctlCode("SMUF")}, 0};
  file->IOCTL(flags);
  EXPECT_EQ(file->GetError().GetCode(), 0u);
  row("SMUF", "0", "success");
  // Setting 0 succeeds because it asks for nothing; any real flag, here 2, is refused with ENOTSUP
  // as the reason.
  flags = {{IoctlCode("SMUF")}, 2};
  file->IOCTL(flags);
  Common::Error taken = file->GetError();
  EXPECT_EQ(taken.GetCode(), FileErrors::kUnsupported);
  EXPECT_EQ(ReasonErrno(taken), ENOTSUP);
  row("SMUF", "2", Hex(taken.GetCode()) + ", ENOTSUP");

  ioctl_argument append{IoctlCode("SAMI")};
  file->IOCTL(append);
  EXPECT_EQ(file->GetError().GetCode(), 0u);
  // After SAMI the position no longer decides where a write lands: "ab" goes behind the ten digits
  // although the file was moved to 0.
  file->Seek(0);
  file->Write("ab", 2);
  EXPECT_EQ(ReadFile(folder.File("codes")), "0123456789ab");
  row("SAMI", "then a write at 0", "appended: 0123456789ab");

  ioctl_argument unknown{IoctlCode("GUFL")};
  file->IOCTL(unknown);
  EXPECT_EQ(file->GetError().GetCode(), FileErrors::kUnsupported);
  dir.IOCTL(unknown);
  EXPECT_EQ(dir.GetError().GetCode(), FileErrors::kUnsupported);
  // Bit 32 is set above a valid code, so a comparison cut down to 32 bits would wrongly accept it
  // as GFST.
  ioctl_argument upper{IoctlCode("GFST") | (1ull << 32)};  // all 64 bits must match
  dir.IOCTL(upper);
  EXPECT_EQ(dir.GetError().GetCode(), FileErrors::kUnsupported);
  row("GUFL", "file and directory", "0x4000E");
}

TEST_F(ControlCodesTest, PendingErrorRules) {
  // A file with an error pending does nothing at all, not even "PRED".
  std::unique_ptr<rio_file> file = Open("pending", "x");
  // An impossible position leaves kSeekError pending, which the next calls run into.
  file->Seek(-1);
  ioctl_pread pread{{IoctlCode("PRED")}, nullptr};
  file->IOCTL(pread);
  EXPECT_EQ(pread.file, nullptr);
  ioctl_argument unknown{IoctlCode("ZZZZ")};
  file->IOCTL(unknown);
  EXPECT_EQ(file->GetError().GetCode(), FileErrors::kSeekError);  // kept, not replaced
  // Reading the error above also cleared it, so the same request now gets through.
  file->IOCTL(pread);
  EXPECT_NE(pread.file, nullptr);
  std::cout << "posix_file with 0x40005 pending: PRED untouched, unknown code keeps 0x40005\n";

  // A directory always runs and reports its own outcome.
  dir.OpenSpecialDir(static_cast<file_type>(150));
  ioctl_system_path path{{IoctlCode("GSYP")}, 0, 0, nullptr, 0, 0};
  dir.IOCTL(path);
  EXPECT_EQ(dir.GetError().GetCode(), 0u);
  // The pointer started as null, so this shows that the code really ran despite the pending error.
  EXPECT_NE(path.fullPath, nullptr);
  // The successful call cleared the error, so it is set up again for the unknown code.
  dir.OpenSpecialDir(static_cast<file_type>(150));
  dir.IOCTL(unknown);
  EXPECT_EQ(dir.GetError().GetCode(), FileErrors::kUnsupported);
  std::cout << "posix_dir with 0x4000E pending: GSYP runs and clears it\n";
}

}  // namespace
