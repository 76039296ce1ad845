// Log files of a root process against other local users: no other user can
// open them (and so hold a lock that silences them), a link planted in place
// of a log is never followed, and no log is kept in a folder another user
// can change. Each rule holds for every kind of channel that writes files.
// The tests act as root and drop to another user in child processes.
#include "logging/LogFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/LoggingManager.h"
#include "support/ChildProcess.h"
#include "support/OtherUser.h"
#include "support/TemporaryFolder.h"

namespace Logging {
namespace {

using UninstallerTest::Exists;
using UninstallerTest::kOtherUid;
using UninstallerTest::ReadFile;
using UninstallerTest::TemporaryFolder;

// The channels that write files, and the file each writes first.
enum class Writer { File, RewrittenFile, SharedFile, TextScope, GzipScope, FileFolder };

struct WriterCase {
  Writer writer;
  const char* what;
  const char* file;
};

const WriterCase kWriters[] = {
    {Writer::File, "file", "app.log"},
    {Writer::RewrittenFile, "file, append off", "app.log"},
    {Writer::SharedFile, "shared file", "app.log"},
    {Writer::TextScope, "log scope", "app.0.log"},
    {Writer::GzipScope, "gzip log scope", "app.0.log.gz"},
    {Writer::FileFolder, "file folder", "app.log"},
};

// Tunes channel "app" of manager to write into folder.
uint32_t Tune(LoggingManager& manager, Writer writer, const std::string& folder) {
  switch (writer) {
    case Writer::File:
    case Writer::RewrittenFile: {
      FileConfig config;
      config.file = folder + "/app.log";
      config.append = writer == Writer::File;
      return manager.TuneChannel("app", config);
    }
    case Writer::SharedFile: {
      SharedFileConfig config;
      config.file = folder + "/app.log";
      return manager.TuneChannel("app", config);
    }
    case Writer::TextScope:
    case Writer::GzipScope: {
      LogScopeConfig config;
      config.folder = folder;
      config.prefix = "app";
      config.compress = writer == Writer::GzipScope ? LogScopeConfig::CompressGzip : LogScopeConfig::CompressNone;
      return manager.TuneChannel("app", config);
    }
    case Writer::FileFolder: {
      FileFolderConfig config;
      config.folder = folder;
      config.file = "app.log";
      config.maxAge = kNoLimit;
      return manager.TuneChannel("app", config);
    }
  }
  return 1;
}

// Two events, on disk when this returns.
void LogTwice(LoggingManager& manager) {
  for (const char* text : {"first", "second"}) {
    manager.Log("app", ERROR_TRACE, nullptr, text, nullptr, false);
  }
  manager.FlushBuffers();
}

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class LogFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string unavailable = UninstallerTest::OtherUserUnavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  }
};

TEST_F(LogFilesTest, RootLogsCannotBeOpenedByAnotherUser) {
  for (const WriterCase& c : kWriters) {
    for (bool existing : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (existing ? ", file there before" : ", new file"));
      TemporaryFolder folder;
      // Others may enter the folder: only the file's own mode keeps them out.
      ASSERT_EQ(chmod(folder.Path().c_str(), 0755), 0);
      const std::string path = folder.File(c.file);
      if (existing) {
        folder.Write(c.file, "");
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
      }
      LoggingManager manager;
      ASSERT_EQ(Tune(manager, c.writer, folder.Path()), 0u);
      LogTwice(manager);
      EXPECT_EQ(ModeOf(path), 0600u);
      // Whoever can open the file can hold a lock on it.
      auto other = UninstallerTest::RunInChild([&] {
        if (!UninstallerTest::BecomeOtherUser()) return 2;
        int fd = open(path.c_str(), O_RDONLY);
        if (fd == -1) return errno == EACCES ? 0 : 3;
        printf("uid %u opened %s\n", static_cast<unsigned>(getuid()), path.c_str());
        return 1;
      });
      EXPECT_EQ(other.exitCode, 0) << other.output;
      manager.RemoveAllChannels();
    }
  }
}

TEST_F(LogFilesTest, LinkInPlaceOfALogIsNotFollowed) {
  for (const WriterCase& c : kWriters) {
    for (bool targetExists : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (targetExists ? ", link to a file" : ", dangling link"));
      TemporaryFolder folder;
      TemporaryFolder elsewhere;
      const std::string target = elsewhere.File("victim");
      if (targetExists) elsewhere.Write("victim", "secret\n");
      ASSERT_EQ(symlink(target.c_str(), folder.File(c.file).c_str()), 0);
      LoggingManager manager;
      Tune(manager, c.writer, folder.Path());
      LogTwice(manager);
      manager.RemoveAllChannels();
      if (targetExists) {
        EXPECT_EQ(ReadFile(target), "secret\n");
      } else {
        EXPECT_FALSE(Exists(target));
      }
      struct stat info {};
      ASSERT_EQ(lstat(folder.File(c.file).c_str(), &info), 0);
      EXPECT_TRUE(S_ISLNK(info.st_mode));
    }
  }
}

// Folders a root process refuses for its logs, each made below base.
struct RefusedFolder {
  const char* what;
  std::string (*make)(const std::string& base);
};

std::string OwnedByOther(const std::string& base) {
  std::string folder = base + "/user";
  mkdir(folder.c_str(), 0755);
  chown(folder.c_str(), kOtherUid, kOtherUid);
  return folder;
}

std::string WritableByOthers(const std::string& base) {
  std::string folder = base + "/open";
  mkdir(folder.c_str(), 0755);
  chmod(folder.c_str(), 0777);
  return folder;
}

std::string BelowAGroupWritableFolder(const std::string& base) {
  std::string parent = base + "/group";
  mkdir(parent.c_str(), 0755);
  chmod(parent.c_str(), 0775);
  std::string folder = parent + "/logs";
  mkdir(folder.c_str(), 0755);
  return folder;
}

std::string ThroughALinkOfAnotherUser(const std::string& base) {
  std::string real = base + "/real";
  mkdir(real.c_str(), 0755);
  std::string link = base + "/link";
  symlink(real.c_str(), link.c_str());
  lchown(link.c_str(), kOtherUid, kOtherUid);
  return link;
}

const RefusedFolder kRefusedFolders[] = {
    {"owned by another user", OwnedByOther},
    {"writable by others", WritableByOthers},
    {"below a group-writable folder", BelowAGroupWritableFolder},
    {"through another user's link", ThroughALinkOfAnotherUser},
};

TEST_F(LogFilesTest, RootKeepsNoLogInAFolderOthersCanChange) {
  TemporaryFolder base;
  std::vector<std::string> folders;
  for (const RefusedFolder& refused : kRefusedFolders) {
    for (size_t k = 0; k < std::size(kWriters); ++k) {
      std::string sub = base.File(std::to_string(folders.size()));
      ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
      folders.push_back(refused.make(sub));
    }
  }
  // In a child, so its stderr can be read.
  auto result = UninstallerTest::RunInChild([&] {
    size_t i = 0;
    for (const RefusedFolder& refused : kRefusedFolders) {
      for (const WriterCase& c : kWriters) {
        const std::string& folder = folders[i++];
        LoggingManager manager;
        Tune(manager, c.writer, folder);
        LogTwice(manager);
        LogTwice(manager);
        manager.RemoveAllChannels();
        if (Exists(folder + "/" + c.file)) {
          printf("%s, %s: %s written\n", refused.what, c.what, c.file);
          return 1;
        }
      }
    }
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0) << result.output;
  // One line per channel, however often it was asked to write.
  EXPECT_EQ(Count(result.output, "log folder refused"), folders.size()) << result.output;
  EXPECT_NE(result.output.find("/user is not owned by root"), std::string::npos) << result.output;
}

TEST_F(LogFilesTest, FolderCheckFollowsEveryLinkOnTheWay) {
  TemporaryFolder base;
  const std::string& b = base.Path();
  ASSERT_EQ(mkdir((b + "/logs").c_str(), 0755), 0);
  ASSERT_EQ(symlink((b + "/logs").c_str(), (b + "/root-link").c_str()), 0);
  ASSERT_EQ(symlink("../logs", (b + "/logs/relative").c_str()), 0);
  ASSERT_EQ(mkdir((b + "/sticky").c_str(), 0755), 0);
  ASSERT_EQ(chmod((b + "/sticky").c_str(), 01777), 0);
  ASSERT_EQ(mkdir((b + "/sticky/logs").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((b + "/user").c_str(), 0755), 0);
  ASSERT_EQ(chown((b + "/user").c_str(), kOtherUid, kOtherUid), 0);
  ASSERT_EQ(mkdir((b + "/user/logs").c_str(), 0755), 0);
  ASSERT_EQ(symlink((b + "/user/logs").c_str(), (b + "/to-user").c_str()), 0);
  ASSERT_EQ(symlink((b + "/sticky").c_str(), (b + "/sticky/loop").c_str()), 0);
  ASSERT_EQ(symlink("loop2", (b + "/loop1").c_str()), 0);
  ASSERT_EQ(symlink("loop1", (b + "/loop2").c_str()), 0);
  struct Case {
    std::string folder;
    bool allowed;
    std::string fault;  // part of why, when refused
  };
  const Case cases[] = {
      {b + "/logs", true, ""},
      {b + "/root-link", true, ""},
      {b + "/logs/relative/./relative", true, ""},
      {b + "/sticky/logs", true, ""},
      {b + "/sticky", false, b + "/sticky is writable by group or others"},
      {b + "/user/logs", false, b + "/user is not owned by root"},
      {b + "/to-user", false, b + "/user is not owned by root"},
      {b + "/sticky/loop", false, b + "/sticky is writable by group or others"},
      {b + "/sticky/loop/../logs/..", true, ""},
      {b + "/missing", false, b + "/missing: "},
      {b + "/loop1", false, "too many links"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(CheckLogFolder(c.folder, why), c.allowed) << c.folder << ": " << why;
    if (!c.allowed) {
      EXPECT_NE(why.find(c.fault), std::string::npos) << c.folder << ": " << why;
    }
  }
}

// Another user holding a file open with shared locks of both kinds, flock
// and a record lock (as anyone who could read an old world-readable log
// may), until destroyed.
class ForeignHolder {
 public:
  explicit ForeignHolder(const std::string& path) {
    int ready[2];
    int release[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) return;
    child_ = std::make_unique<UninstallerTest::Child>([&] {
      close(ready[0]);
      close(release[1]);  // so that the parent's close ends the read below
      char byte = 0;
      if (UninstallerTest::BecomeOtherUser()) {
        int fd = open(path.c_str(), O_RDONLY);
        struct flock record {};
        record.l_type = F_RDLCK;
        record.l_whence = SEEK_SET;
        if (fd != -1 && flock(fd, LOCK_SH) == 0 && fcntl(fd, F_OFD_SETLK, &record) == 0) byte = 1;
      }
      if (write(ready[1], &byte, 1) == 1) (void)!read(release[0], &byte, 1);
      return 0;
    });
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char byte = 0;
    // The child answers at once; a child that died closes its end.
    held_ = child_->Started() && read(ready[0], &byte, 1) == 1 && byte == 1;
    close(ready[0]);
  }
  ~ForeignHolder() {
    if (release_ != -1) close(release_);
    if (child_) child_->Wait();
  }
  bool Held() const { return held_; }

 private:
  std::unique_ptr<UninstallerTest::Child> child_;
  int release_ = -1;
  bool held_ = false;
};

// The rotated file a channel keeps beside its first one, "" for none.
std::string RotatedFile(Writer writer) {
  switch (writer) {
    case Writer::File:
    case Writer::RewrittenFile:
    case Writer::SharedFile: return "app.log.bak";
    case Writer::TextScope: return "app.1.log";
    case Writer::GzipScope: return "app.1.log.gz";
    case Writer::FileFolder: return "";
  }
  return "";
}

// A log left by an older version (0644) and held open by another user, or
// one that another user owns: a root writer sets it aside as ".foreign"
// and writes a new file of its own, 0600 from its creation, so every line
// lands; the channel's rotated files that are not root's 0600 are set aside
// the same way.
TEST_F(LogFilesTest, ForeignLogsAreSetAsideNotReused) {
  struct Left {
    const char* what;
    uid_t owner;
    mode_t mode;
    bool held;
  };
  const Left kLeft[] = {
      {"root's 0644, held open by another user", 0, 0644, true},
      {"another user's 0600", kOtherUid, 0600, false},
  };
  for (const WriterCase& c : kWriters) {
    for (const Left& left : kLeft) {
      SCOPED_TRACE(std::string(c.what) + ", " + left.what);
      TemporaryFolder folder;
      ASSERT_EQ(chmod(folder.Path().c_str(), 0755), 0);
      const std::string path = folder.File(c.file);
      folder.Write(c.file, "old\n");
      ASSERT_EQ(chown(path.c_str(), left.owner, left.owner), 0);
      ASSERT_EQ(chmod(path.c_str(), left.mode), 0);
      const std::string rotated = RotatedFile(c.writer);
      if (!rotated.empty()) {
        folder.Write(rotated, "old rotated\n");
        ASSERT_EQ(chmod(folder.File(rotated).c_str(), 0644), 0);
      }
      struct stat old {};
      ASSERT_EQ(stat(path.c_str(), &old), 0);
      ForeignHolder holder(path);
      if (left.held) {
        ASSERT_TRUE(holder.Held());
      }
      LoggingManager manager;
      ASSERT_EQ(Tune(manager, c.writer, folder.Path()), 0u);
      LogTwice(manager);

      struct stat now {};
      ASSERT_EQ(lstat(path.c_str(), &now), 0);
      EXPECT_NE(now.st_ino, old.st_ino) << "the old file was written in place";
      EXPECT_EQ(now.st_uid, 0u);
      EXPECT_EQ(now.st_mode & 07777, 0600u);
      EXPECT_EQ(ReadFile(path + ".foreign"), "old\n");
      std::string text;
      EXPECT_EQ(manager.ReadLog("app", 0, text, 0), 0u);
      EXPECT_NE(text.find("first"), std::string::npos) << text;
      EXPECT_NE(text.find("second"), std::string::npos) << text;
      EXPECT_EQ(text.find("old"), std::string::npos) << text;
      if (!rotated.empty()) {
        EXPECT_EQ(ReadFile(folder.File(rotated) + ".foreign"), "old rotated\n");
        EXPECT_TRUE(!Exists(folder.File(rotated)) || ModeOf(folder.File(rotated)) == 0600);
      }
      manager.RemoveAllChannels();
    }
  }
}

TEST_F(LogFilesTest, OtherUsersKeepTheirOwnFoldersAndModes) {
  TemporaryFolder base;
  ASSERT_EQ(chmod(base.Path().c_str(), 0755), 0);
  const std::string folder = OwnedByOther(base.Path());
  auto result = UninstallerTest::RunInChild([&] {
    if (!UninstallerTest::BecomeOtherUser()) return 2;
    umask(022);
    LoggingManager manager;
    if (Tune(manager, Writer::File, folder) != 0) return 3;
    LogTwice(manager);
    manager.RemoveAllChannels();
    const std::string path = folder + "/app.log";
    if (ReadFile(path).find("second") == std::string::npos) return 4;
    return ModeOf(path) == 0644 ? 0 : 5;
  });
  EXPECT_EQ(result.exitCode, 0) << result.output;
}

}  // namespace
}  // namespace Logging
