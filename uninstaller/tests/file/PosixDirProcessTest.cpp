// POSIX directories against other processes: whole-file locks held by the
// parent seen from a forked child, rights of an unprivileged user, the
// process-wide working directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "FileTestHelpers.h"
#include "file/posix_dir.h"
#include "support/ChildProcess.h"
#include "support/TemporaryFolder.h"

namespace {

using namespace FileTest;
using UninstallerTest::RunInChild;
using UninstallerTest::TemporaryFolder;

// Runs posix_dir code in child processes to check what needs a second process or another user:
// locks held elsewhere, refused folder creation and the remembered working directory. Each child
// builds its own objects, prints pending errors or paths and returns an exit code, and the parent
// compares both. Children return 3 when a setup step fails, because a test failure recorded in a
// child's memory would be lost to the parent. Content reads a file back to show that a refused
// call left it alone.
std::string Content(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Prints the code and errno reason of a directory's pending error.
void Report(posix_dir& dir) {
  Common::Error error = dir.GetError();
  std::printf("%x/%d ", error.GetCode(), ReasonErrno(error));
  std::fflush(stdout);
}

TEST(PosixDirProcessTest, WholeFileLockRefusesAnotherProcessAtOnce) {
  TemporaryFolder folder;
  folder.Write("data", "content");
  posix_dir dir(folder.Path());
  std::unique_ptr<rio_file> holder(dir.OpenIO(W("data").c_str(), false));
  ASSERT_NE(holder, nullptr);

  auto child = RunInChild([&] {
    // The child opens the file afresh instead of using the holder copied by the fork, so its
    // request really competes with the parent's lock.
    posix_dir mine(folder.Path());
    std::unique_ptr<rio_file> io(mine.OpenIO(W("data").c_str(), false));
    Report(mine);
    std::unique_ptr<rio_file> created(mine.Create(W("data").c_str(), false, nullptr));
    Report(mine);
    std::unique_ptr<rio_file> shared(mine.OpenIO(W("data").c_str(), true));
    Report(mine);
    // Zero only if both unshared attempts were refused and the shared one succeeded.
    return io || created || !shared ? 1 : 0;
  });
  EXPECT_EQ(child.exitCode, 0);
  // 11 is EAGAIN in Linux numbering: the lock is refused at once, not waited for.
  EXPECT_EQ(child.output, "40017/11 40017/11 0/0 ");
  EXPECT_EQ(Content(folder.File("data")), "content");
}

TEST(PosixDirProcessTest, RecursiveCreationRefusedForAnUnprivilegedUser) {
  TemporaryFolder folder;
  // Lets the unprivileged user pass through to "ro", whose 0555 allows entering but not creating.
  ASSERT_EQ(chmod(folder.Path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(folder.File("ro").c_str(), 0555), 0);
  auto child = RunInChild([&] {
    // Root ignores permission bits, so the child gives up its rights. The group goes first, since
    // after setuid the process could no longer change it.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 3;
    // The parent exists but refuses: every ancestor up to the root is tried.
    posix_dir refused(folder.File("ro/one"));
    CreateDirRecursive(&refused, nullptr);
    Report(refused);
    // Missing parents: the folder keeps the error of its first attempt.
    posix_dir deep(folder.File("ro/one/two/three"));
    CreateDirRecursive(&deep, nullptr);
    Report(deep);
    return 0;
  });
  EXPECT_EQ(child.exitCode, 0);
  // 13 is EACCES from the read-only parent. 2 is ENOENT, because "two" did not exist when "three"
  // was first tried.
  EXPECT_EQ(child.output, "40014/13 40011/2 ");
  struct stat st;
  EXPECT_NE(stat(folder.File("ro/one").c_str(), &st), 0);
}

TEST(PosixDirProcessTest, WorkingDirectoryIsReadOnce) {
  TemporaryFolder folder;
  ASSERT_EQ(mkdir(folder.File("a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(folder.File("b").c_str(), 0700), 0);
  auto child = RunInChild([&] {
    if (chdir(folder.File("a").c_str()) != 0) return 3;
    std::unique_ptr<rio_dir> first(OpenOSFiles());
    if (chdir(folder.File("b").c_str()) != 0) return 3;
    std::unique_ptr<rio_dir> second(OpenOSFiles());
    std::printf("%s|%s", N(first->FullPath()).c_str(), N(second->FullPath()).c_str());
    std::fflush(stdout);
    return 0;
  });
  EXPECT_EQ(child.exitCode, 0);
  std::string a = folder.File("a") + "/";
  EXPECT_EQ(child.output, a + "|" + a);

  ASSERT_EQ(mkdir(folder.File("gone").c_str(), 0700), 0);
  // Needs a fresh child, since the working directory is kept for the life of a process once read.
  auto lost = RunInChild([&] {
    if (chdir(folder.File("gone").c_str()) != 0 || rmdir(folder.File("gone").c_str()) != 0) return 3;
    std::unique_ptr<rio_dir> dir(OpenOSFiles());
    std::printf("%s", N(dir->FullPath()).c_str());
    std::fflush(stdout);
    return 0;
  });
  EXPECT_EQ(lost.exitCode, 0);
  EXPECT_EQ(lost.output, "/") << "getcwd failed";
}

}  // namespace
