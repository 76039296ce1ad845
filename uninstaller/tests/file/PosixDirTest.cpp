// POSIX directories: paths, folder objects, opening and creating files,
// changes, special folders and recursive creation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "FileTestHelpers.h"
#include "file/FileErrors.h"
#include "file/posix_dir.h"
#include "support/ScopedEnvironment.h"
#include "support/TemporaryFolder.h"

namespace {

using namespace FileTest;
using UninstallerTest::ScopedEnvironment;
using UninstallerTest::TemporaryFolder;

// Checks posix_dir from pure path handling up to changes on disk. The first tests join, compare
// and split fixed paths and touch no files; the PosixDirTest fixture gives each later test its own
// temporary folder with a posix_dir on it. Calls that open something return null on failure and
// the others return nothing, so the reason is read from the directory with GetError right after
// the call. Content and PathOfDir turn a file and an i_dir into strings that can be compared.
std::string Content(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string PathOfDir(i_dir* dir) {
  // Casting null gives null, so a failed open shows up as a mismatch with "(null)" and not as a
  // crash.
  auto* posix = dynamic_cast<posix_dir*>(dir);
  return posix ? posix->Path() : "(null)";
}

TEST(GetPosixPath, JoinsAndNormalises) {
  // In the first case ".." drops "lib", the empty part and "." are skipped and the trailing slash
  // goes, leaving /usr/bin/x. Surplus ".." stops at the root, an absolute path replaces the base,
  // and an empty base keeps the result relative.
  struct Case {
    const char* base;
    const char* path;
    const char* result;
  } cases[] = {
      {"/usr/lib", "../bin//./x/", "/usr/bin/x"},
      {"/a", "../../..", "/"},
      {"/a", "/b", "/b"},
      {"/", "x", "/x"},
      {"/", "..", "/"},
      {"/a/b", "", "/a/b"},
      {"/a/b", ".", "/a/b"},
      {"/a", "b/c", "/a/b/c"},
      {"", "a/b", "a/b"},
      {"a", "b", "a/b"},
      {"", "/", "/"},
  };
  for (const Case& c : cases) {
    // GetPosixPath rewrites its first argument in place, so each case works on a copy.
    std::string base = c.base;
    GetPosixPath(base, c.path);
    EXPECT_EQ(base, c.result) << c.base << " + " << c.path;
  }
}

TEST(PosixDir, ComparesFoldersByPath) {
  // 0 means the same folder, 1 that the other lies below mine, 2 anything else, including a
  // parent. "/ab" is not below "/a": the shared prefix has to end at a path separator, while the
  // root already ends in one.
  struct Case {
    const char* mine;
    const char* other;
    int result;
  } cases[] = {
      {"/a", "/ab", 2},  {"/a", "/a/b", 1}, {"/", "/a", 1}, {"/a", "/a", 0},
      {"/a/b", "/a", 2}, {"/a", "/b", 2},   {"/", "/", 0},
  };
  for (const Case& c : cases) {
    posix_dir mine(c.mine), other(c.other);
    EXPECT_EQ(mine.CompareDir(&other), c.result) << c.mine << " against " << c.other;
  }
  posix_dir root("/");
  EXPECT_EQ(root.CompareDir(nullptr), 2);
  EXPECT_EQ(root.CompareDir(&root), 0);
  std::unique_ptr<i_dir> up(root.OpenDir(W("..").c_str()));
  EXPECT_EQ(PathOfDir(up.get()), "/");
  EXPECT_EQ(root.CompareDir(up.get()), 0);
}

TEST(PosixDir, FolderOfAFileAndFullPath) {
  struct Case {
    const char* name;
    const char* folder;
    const char* rest;
  } cases[] = {
      {"a/b/c.txt", "/base/a/b", "c.txt"},
      {"c.txt", "/base", "c.txt"},
      {"/etc/hosts", "/etc", "hosts"},
      {"a/", "/base/a", ""},
  };
  posix_dir base("/base");
  for (const Case& c : cases) {
    Common::String name = W(c.name);
    const u16* cursor = name.c_str();
    // Moves cursor on to the last component while returning the folder before it: "a/b/c.txt"
    // gives /base/a/b and leaves "c.txt". A trailing slash leaves an empty rest.
    std::unique_ptr<i_dir> folder(base.OpenDirOfFile(cursor));
    EXPECT_EQ(PathOfDir(folder.get()), c.folder) << c.name;
    EXPECT_EQ(N(cursor), c.rest) << c.name;
  }
  const std::pair<const char*, const char*> fullPaths[] = {{"/tmp", "/tmp/"}, {"/", "/"}, {"/a/b", "/a/b/"}};
  for (const auto& [path, full] : fullPaths) {
    // FullPath ends in a slash; the root has one already and gets no second.
    posix_dir dir(path);
    EXPECT_EQ(N(dir.FullPath()), full);
    EXPECT_EQ(dir.FullPath(), dir.FullPath()) << "made once";
  }
}

class PosixDirTest : public ::testing::Test {
 protected:
  TemporaryFolder folder_;
  // Must follow folder_, whose path initialises it.
  posix_dir dir_{folder_.Path()};
};

TEST_F(PosixDirTest, MissingFilesAndFolders) {
  EXPECT_EQ(dir_.OpenI(W("missing").c_str(), true), nullptr);
  Common::Error error = dir_.GetError();
  EXPECT_EQ(error.GetCode(), 0x40011u);
  EXPECT_EQ(TextOf(error), "The specified file does not exist.");
  EXPECT_EQ(PathOf(error), folder_.File("missing"));
  EXPECT_EQ(ReasonErrno(error), ENOENT);

  // Creating a file does not create its parent folders, so the missing "no" fails the call.
  EXPECT_EQ(dir_.Create(W("no/such/file").c_str(), false, nullptr), nullptr);
  EXPECT_EQ(dir_.GetError().GetCode(), 0x40011u) << "ENOENT maps over the create code";

  EXPECT_EQ(dir_.GetIterator(W("missing").c_str()), nullptr);
  error = dir_.GetError();
  EXPECT_EQ(error.GetCode(), 0x40011u);
  EXPECT_EQ(PathOf(error), folder_.File("missing"));
}

TEST_F(PosixDirTest, CreateMakesAndEmptiesFiles) {
  std::unique_ptr<rio_file> created(dir_.Create(W("new").c_str(), false, nullptr));
  ASSERT_NE(created, nullptr);
  EXPECT_TRUE(dir_.GetError().IsSuccess());
  struct stat st;
  ASSERT_EQ(stat(folder_.File("new").c_str(), &st), 0);
  // The mask drops the file type bits. 0644 is what a null access argument gives.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  created.reset();

  folder_.Write("old", "content");
  std::unique_ptr<rio_file> emptied(dir_.Create(W("old").c_str(), false, nullptr));
  ASSERT_NE(emptied, nullptr);
  EXPECT_EQ(emptied->Size(), 0);
  // Closes the old file before the next round; reset alone would release it only after the new
  // Create had run.
  emptied.reset();
  folder_.Write("old", "content");
  emptied.reset(dir_.Create(W("old").c_str(), true, nullptr));
  EXPECT_EQ(emptied->Size(), 0) << "shared: O_TRUNC passed on";

  // The second member is the mode the new file ends up with.
  const file_access_internals mode600{0, 0600};
  std::unique_ptr<rio_file> privateFile(dir_.Create(W("private").c_str(), true, &mode600));
  ASSERT_EQ(stat(folder_.File("private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(PosixDirTest, WholeFileLocksBetweenTwoObjects) {
  folder_.Write("data", "content");
  // Passing false asks for unshared use: a whole-file lock that lasts as long as the returned
  // object.
  std::unique_ptr<rio_file> holder(dir_.OpenIO(W("data").c_str(), false));
  ASSERT_NE(holder, nullptr);

  // Both objects live in one process and still conflict, so the lock belongs to the open file, not
  // to the process as a classic fcntl lock would.
  posix_dir other(folder_.Path());
  EXPECT_EQ(other.OpenIO(W("data").c_str(), false), nullptr);
  Common::Error error = other.GetError();
  EXPECT_EQ(error.GetCode(), 0x40017u);
  EXPECT_EQ(TextOf(error), "Failed to lock the file.");
  EXPECT_EQ(ReasonErrno(error), EAGAIN);
  EXPECT_EQ(other.OpenI(W("data").c_str(), false), nullptr) << "a shared lock conflicts too";

  EXPECT_EQ(other.Create(W("data").c_str(), false, nullptr), nullptr);
  EXPECT_EQ(other.GetError().GetCode(), 0x40017u);
  // Create has to get the lock before it empties the file. Truncating as part of the open would
  // destroy the holder's data even though the call is refused.
  EXPECT_EQ(Content(folder_.File("data")), "content") << "neither opened nor emptied";

  std::unique_ptr<rio_file> shared(other.OpenIO(W("data").c_str(), true));
  EXPECT_NE(shared, nullptr) << "shared access takes no whole-file lock";

  holder.reset();
  std::unique_ptr<rio_file> next(other.OpenIO(W("data").c_str(), false));
  EXPECT_NE(next, nullptr) << "the lock went with its holder";
}

TEST_F(PosixDirTest, SharedWholeFileLocksAdmitEachOther) {
  folder_.Write("data", "content");
  // Unshared reading takes a shared lock, so readers coexist, while OpenIO wants an exclusive one
  // and is refused as long as they are open.
  std::unique_ptr<si_file> first(dir_.OpenI(W("data").c_str(), false));
  std::unique_ptr<si_file> second(dir_.OpenI(W("data").c_str(), false));
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(dir_.OpenIO(W("data").c_str(), false), nullptr);
  EXPECT_EQ(dir_.GetError().GetCode(), 0x40017u);
}

TEST_F(PosixDirTest, RemoveRenameAndFolders) {
  folder_.Write("a", "x");
  dir_.Rename(W("a").c_str(), W("b").c_str());
  EXPECT_TRUE(dir_.GetError().IsSuccess());
  // "a" has already become "b", so the source is missing. A rename error names both paths, under
  // path1 and path2.
  dir_.Rename(W("a").c_str(), W("c").c_str());
  Common::Error error = dir_.GetError();
  EXPECT_EQ(error.GetCode(), 0x40011u);
  EXPECT_STREQ(error.GetAString("path1"), folder_.File("a").c_str());
  EXPECT_STREQ(error.GetAString("path2"), folder_.File("c").c_str());

  dir_.Remove(W("b").c_str());
  EXPECT_TRUE(dir_.GetError().IsSuccess());
  dir_.Remove(W("b").c_str());
  EXPECT_EQ(dir_.GetError().GetCode(), 0x40011u);

  dir_.CreateDir(W("sub").c_str(), nullptr);
  EXPECT_TRUE(dir_.GetError().IsSuccess());
  struct stat st;
  ASSERT_EQ(stat(folder_.File("sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  dir_.CreateDir(W("sub").c_str(), nullptr);
  error = dir_.GetError();
  EXPECT_EQ(error.GetCode(), 0x40013u);
  EXPECT_EQ(TextOf(error), "The file or folder already exists.");
  // Leaves its failure pending on purpose, so that the RemoveDir below has something to reset.
  dir_.Remove(W("missing").c_str());
  dir_.RemoveDir(W("sub").c_str());
  EXPECT_TRUE(dir_.GetError().IsSuccess()) << "a success resets the last failure";
  dir_.RemoveDir(W("sub").c_str());
  EXPECT_EQ(dir_.GetError().GetCode(), 0x40011u);

  posix_dir root("/");
  // "." joins to the root itself, which exists.
  root.CreateDir(W(".").c_str(), nullptr);
  EXPECT_EQ(root.GetError().GetCode(), 0x40013u);
}

TEST_F(PosixDirTest, SpecialFolders) {
  // Moves the system-wide folders, selectors 143, 149 and 156 below, under the temporary folder.
  // Those under HOME are not affected. The setting belongs to no object, so it is put back at the
  // end.
  SetSpecialFolderRootForTest(folder_.Path());
  ScopedEnvironment environment;
  environment.Set("HOME", "/home/someone");
  struct Case {
    u32 selector;
    std::string path;
  } cases[] = {
      {143, folder_.Path() + "/Library/Application Support"},
      {144, "/home/someone/Library/Application Support"},
      {145, "/home/someone/Library/Application Support"},
      {149, folder_.Path() + "/tmp"},
      {156, folder_.Path() + "/var/log"},
  };
  // Plants an error that must survive the loop: opening a special folder does not reset the
  // pending error on success, unlike the changing calls.
  dir_.Remove(W("missing").c_str());
  for (const Case& c : cases) {
    std::unique_ptr<i_dir> special(dir_.OpenSpecialDir(static_cast<file_type>(c.selector)));
    EXPECT_EQ(PathOfDir(special.get()), c.path) << c.selector;
  }
  EXPECT_EQ(dir_.GetError().GetCode(), 0x40011u) << "success leaves the pending error alone";

  EXPECT_EQ(dir_.OpenSpecialDir(static_cast<file_type>(150)), nullptr);
  EXPECT_EQ(dir_.GetError().GetCode(), 0x4000Eu);

  // A relative HOME is refused outright; only a missing one falls back to the password entry.
  environment.Set("HOME", "relative/home");
  EXPECT_EQ(dir_.OpenSpecialDir(FILE_TYPE_USER_APP_DATA), nullptr);
  EXPECT_EQ(dir_.GetError().GetCode(), 0x40007u);

  environment.Unset("HOME");
  std::unique_ptr<i_dir> fromPasswd(dir_.OpenSpecialDir(FILE_TYPE_USER_APP_DATA));
  ASSERT_NE(fromPasswd, nullptr) << "the password entry's home";
  // The real home depends on who runs the test, so only its shape is checked.
  EXPECT_TRUE(PathOfDir(fromPasswd.get()).ends_with("/Library/Application Support"));
  EXPECT_TRUE(PathOfDir(fromPasswd.get()).starts_with("/"));
  SetSpecialFolderRootForTest("");
}

TEST_F(PosixDirTest, CreateDirRecursive) {
  std::unique_ptr<i_dir> existing(dir_.OpenDir(W(".").c_str()));
  auto* existingDir = dynamic_cast<rio_dir*>(existing.get());
  // The folder is already there, which counts as success here, although CreateDir reports 0x40013
  // for the same situation.
  CreateDirRecursive(existingDir, nullptr);
  EXPECT_TRUE(existingDir->GetError().IsSuccess());

  std::unique_ptr<i_dir> deep(dir_.OpenDir(W("one/two/three").c_str()));
  auto* deepDir = dynamic_cast<rio_dir*>(deep.get());
  // The first attempt at "three" fails for want of its parents. That error has to be gone once
  // they have been made and the folder exists.
  CreateDirRecursive(deepDir, nullptr);
  EXPECT_TRUE(deepDir->GetError().IsSuccess());
  struct stat st;
  EXPECT_EQ(stat(folder_.File("one/two/three").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
