// Directory iteration: the walk over a folder, the single-entry iterators and
// their attributes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "FileTestHelpers.h"
#include "file/FileErrors.h"
#include "file/posix_dir.h"
#include "file/the_identifier.h"
#include "support/TemporaryFolder.h"

namespace {

using namespace FileTest;
using UninstallerTest::TemporaryFolder;

// Fills a temporary folder, takes iterators from a posix_dir over it and checks names, attributes,
// link targets and the error that ends each walk. A walk advances with Next until HasError; the
// end of the folder is itself an error, so GetError tells a normal end from a failure.
// Single-entry iterators, made from a name, an identifier or the folder itself, answer the same
// questions about one entry. The caller owns every iterator, identifier and file it receives,
// hence the unique_ptr around each.
class PosixDirIteratorTest : public ::testing::Test {
 protected:
  // Lists the names an iterator over the folder walks through, and the code
  // that ends the walk.
  std::set<std::string> List(unsigned& endCode) {
    std::set<std::string> names;
    std::unique_ptr<i_dir::iterator> it(dir_.GetIterator());
    EXPECT_NE(it, nullptr);
    // Returns with endCode unwritten, so the caller's initial value stands.
    if (!it) return names;
    while (!it->HasError()) {
      names.insert(N(it->FileName()));
      it->Next();
    }
    endCode = it->GetError().GetCode();
    return names;
  }

  // The iterator over the folder standing on `name`.
  std::unique_ptr<i_dir::iterator> StandingOn(const std::string& name) {
    // The loop tests HasError before FileName, because the name is null once the walk has ended. A
    // name that is not there yields a non-null iterator with its end error pending.
    std::unique_ptr<i_dir::iterator> it(dir_.GetIterator());
    while (it && !it->HasError() && N(it->FileName()) != name) it->Next();
    return it;
  }

  TemporaryFolder folder_;
  // Declared after folder_, whose path it needs, and so destroyed before the folder goes.
  posix_dir dir_{folder_.Path()};
};

TEST_F(PosixDirIteratorTest, EmptyFolder) {
  std::unique_ptr<i_dir::iterator> it(dir_.GetIterator());
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->FileName(), nullptr);
  EXPECT_EQ(it->GetIdentifier(), nullptr);
  EXPECT_TRUE(it->IsHidden());
  // Taking the end-of-folder code first matters: Size then has no entry to ask about and leaves a
  // different error, checked two lines on.
  EXPECT_EQ(it->GetError().GetCode(), FileErrors::kEndOfFile);
  EXPECT_EQ(it->Size(), 0u) << "no entry to stat";
  EXPECT_EQ(it->GetError().GetCode(), FileErrors::kReadError);
}

TEST_F(PosixDirIteratorTest, ListsDotFilesButNotDotAndDotDot) {
  folder_.Write(".profile", "p");
  folder_.Write("visible", "v");
  ASSERT_EQ(mkdir(folder_.File("sub").c_str(), 0700), 0);
  unsigned end = 0;
  EXPECT_EQ(List(end), (std::set<std::string>{".profile", "sub", "visible"}));
  EXPECT_EQ(end, FileErrors::kEndOfFile);

  auto hidden = StandingOn(".profile");
  EXPECT_TRUE(hidden->IsHidden());
  auto shown = StandingOn("visible");
  EXPECT_FALSE(shown->IsHidden());
  EXPECT_EQ(shown->FileType(), FILE_TYPE_REGULAR);
  EXPECT_EQ(StandingOn("sub")->FileType(), FILE_TYPE_DIRECTORY);
}

TEST_F(PosixDirIteratorTest, Attributes) {
  folder_.Write("file", "12345");
  ASSERT_EQ(chmod(folder_.File("file").c_str(), 0644), 0);
  // The second value is 1 s + 999900000 ns = 1999.9 ms, which must be cut to 1999 and not rounded
  // to 2000.
  const struct timespec times[2] = {{3, 500000000}, {1, 999900000}};  // access, modification
  ASSERT_EQ(utimensat(AT_FDCWD, folder_.File("file").c_str(), times, 0), 0);
  auto it = StandingOn("file");
  EXPECT_EQ(it->Size(), 5u);
  EXPECT_EQ(it->ModificationTime(), 1999) << "1.9999 s reads 1999 ms";
  EXPECT_EQ(it->AccessTime(), 3500);
  // 0x81A4 is 0x8000, the regular-file type, plus 0x1A4, which is octal 0644.
  EXPECT_EQ(it->UnixPermissions(), 0x81A4u) << "type bits included";
  EXPECT_EQ(it->OwnerID(), getuid());
  EXPECT_EQ(it->GroupID(), getgid());
  EXPECT_EQ(it->HardLinkCount(), 1u);
  struct stat st;
  ASSERT_EQ(stat(folder_.File("file").c_str(), &st), 0);
  EXPECT_EQ(it->InodeId(), st.st_ino);
  // st_blocks counts units of 512 bytes, whatever the file system's own block size.
  EXPECT_EQ(it->SizeOnDisk(), static_cast<u64>(st.st_blocks) * 512);
  EXPECT_EQ(it->SymbolicLinkTarget(), nullptr);
  EXPECT_EQ(it->CreationTime(), 0);
  EXPECT_EQ(it->DisplayName(), it->FileName());
  // A null link target and a zero creation time are plain answers for this file, not failures.
  EXPECT_TRUE(it->GetError().IsSuccess());

  std::unique_ptr<file_identifier> id(it->GetIdentifier());
  auto* posixId = dynamic_cast<the_identifier*>(id.get());
  ASSERT_NE(posixId, nullptr);
  EXPECT_STREQ(posixId->Data(), "file");
  EXPECT_EQ(N(posixId->Name()), "file");
  // An identifier taken from one iterator leads back to the same entry through the directory, as
  // an iterator here and as an open file below.
  std::unique_ptr<i_dir::iterator> byId(dir_.GetIterator(id.get()));
  ASSERT_NE(byId, nullptr);
  EXPECT_EQ(byId->Size(), 5u);
  std::unique_ptr<si_file> opened(dir_.OpenI(id.get(), true));
  EXPECT_NE(opened, nullptr);
  std::unique_ptr<si_file> byIterator(dir_.OpenI(it.get(), true));
  EXPECT_NE(byIterator, nullptr);
}

TEST_F(PosixDirIteratorTest, SymbolicLinks) {
  folder_.Write("target", "0123456789");
  const std::string longText = "x/" + std::string(4092, 'y') + "z";  // 4095 bytes, the most a link holds
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"relative", "../x", "../x"},
      {"dangling", "does/not/exist", "does/not/exist"},
      {"sibling", "target", "target"},
      {"long", longText, longText},
  };
  for (const Case& c : cases) {
    // symlink stores its text without resolving it, so missing targets and a component far beyond
    // the usual name limit are accepted.
    ASSERT_EQ(symlink(c.text.c_str(), folder_.File(c.name).c_str()), 0) << c.name;
  }
  for (const Case& c : cases) {
    auto it = StandingOn(c.name);
    ASSERT_FALSE(it->HasError()) << c.name;
    EXPECT_EQ(it->FileType(), FILE_TYPE_SYMLINK) << c.name;
    // For "sibling" this is 6, the length of "target"; following the link would give the 10 bytes
    // of the file.
    EXPECT_EQ(it->Size(), c.text.size()) << c.name << ": the link's own size";
    const u16* target = it->SymbolicLinkTarget();
    EXPECT_EQ(N(target), c.expected) << c.name;
    EXPECT_EQ(it->SymbolicLinkTarget(), target) << "read once";
  }
}

TEST_F(PosixDirIteratorTest, EntryRemovedUnderTheIterator) {
  folder_.Write("gone", "x");
  auto it = StandingOn("gone");
  // The entry goes before any attribute is asked for, so Size is the first call to find it
  // missing. Each getter then has its own fallback value: 0, all bits set, 1 and hidden.
  ASSERT_EQ(unlink(folder_.File("gone").c_str()), 0);
  EXPECT_EQ(it->Size(), 0u);
  EXPECT_EQ(it->UnixPermissions(), 0xFFFFFFFFu);
  EXPECT_EQ(it->HardLinkCount(), 1u);
  EXPECT_TRUE(it->IsHidden());
  it->Next();
  EXPECT_EQ(N(it->FileName()), "gone") << "frozen until the error is taken";
  Common::Error error = it->GetError();
  EXPECT_EQ(error.GetCode(), 0x40011u);
  EXPECT_EQ(PathOf(error), folder_.File("gone"));
  // With the error taken Next moves again, and the folder held nothing else, so the walk ends
  // normally.
  it->Next();
  EXPECT_EQ(it->GetError().GetCode(), FileErrors::kEndOfFile);
}

TEST_F(PosixDirIteratorTest, SelfIterators) {
  posix_dir root("/");
  std::unique_ptr<i_dir::iterator> self(root.GetSelfIterator());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(N(self->FileName()), "/");
  EXPECT_FALSE(self->IsHidden());
  EXPECT_EQ(self->FileType(), FILE_TYPE_DIRECTORY);
  self->Next();
  EXPECT_EQ(self->GetError().GetCode(), FileErrors::kUnsupported) << "one entry only";

  folder_.Write("named", "abc");
  // Unlike the walking iterator in the test above, this one has its attributes from the start, so
  // a later unlink does not change its answers.
  std::unique_ptr<i_dir::iterator> named(dir_.GetIterator(W("named").c_str()));
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(N(named->FileName()), "named");
  EXPECT_EQ(named->Size(), 3u);
  ASSERT_EQ(unlink(folder_.File("named").c_str()), 0);
  EXPECT_EQ(named->Size(), 3u) << "answers from its one lstat";

  std::unique_ptr<i_dir::iterator> folderSelf(dir_.GetSelfIterator());
  ASSERT_NE(folderSelf, nullptr);
  EXPECT_EQ(folderSelf->FileType(), FILE_TYPE_DIRECTORY);
}

TEST_F(PosixDirIteratorTest, UnreadableFolder) {
  posix_dir missing(folder_.File("missing"));
  // With no iterator to hold the failure, it stays pending on the directory.
  EXPECT_EQ(missing.GetIterator(), nullptr);
  Common::Error error = missing.GetError();
  EXPECT_EQ(error.GetCode(), 0x40011u);
  EXPECT_EQ(PathOf(error), folder_.File("missing"));
}

}  // namespace
