// The interfaces' shared rules: the pending-error protocol, the defaults,
// identifiers, the in-memory output file, the texts of the file layer's codes.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "FileTestHelpers.h"
#include "file/FileErrors.h"
#include "file/buf_ofile.h"
#include "file/file_names.h"
#include "file/ioctl_argument.h"
#include "file/posix_dir.h"
#include "file/the_identifier.h"
#include "support/TemporaryFolder.h"

namespace {

using namespace FileTest;
using UninstallerTest::TemporaryFolder;

// Checks the rules that file and directory objects share, mostly by provoking an error and
// collecting it with GetError(), which hands over the pending error and clears it. The fixture
// gives each test its own folder, a posix_dir on it and an open four-byte file, so failures and
// positions do not carry over. Order matters inside a test, because an error left uncollected
// changes what later reads and writes do. Other tests cover the in-memory file, identifiers and
// name conversion, and the last one, which needs no fixture, pairs error codes with their texts.
class FileInterfacesTest : public ::testing::Test {
 protected:
  // A file of four bytes opened read-write, and the folder it lies in.
  void SetUp() override {
    folder_.Write("four", "abcd");
    file_.reset(dir_.OpenIO(W("four").c_str(), true));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use file_
    // without checking it again.
    ASSERT_NE(file_, nullptr);
  }

  // The order of these members matters: dir_ is built from folder_.Path(), and destruction runs in
  // reverse, so the file is released before its folder.
  TemporaryFolder folder_;
  posix_dir dir_{folder_.Path()};
  std::unique_ptr<rio_file> file_;
};

// Each case runs steps on a fresh read-write file of four bytes; the code is
// that of the error the first GetError() collects afterwards.
TEST_F(FileInterfacesTest, PendingErrorProtocol) {
  struct Case {
    const char* what;
    std::function<void(rio_file&)> steps;
    unsigned code;
  };
  // The two-argument Read is the exact form, which treats a shortfall as an error: 10 bytes asked
  // of 4 leaves kEndOfFile, while 0 or exactly 4 leaves nothing pending.
  const Case cases[] = {
      {"nothing failed", [](rio_file&) {}, 0},
      {"exact read of 10 with 4 left",
       [](rio_file& f) {
         char b[10];
         f.Read(b, 10);
       },
       FileErrors::kEndOfFile},
      {"exact read of 0 bytes",
       [](rio_file& f) {
         char b[1];
         f.Read(b, 0);
       },
       0},
      {"exact read of all 4",
       [](rio_file& f) {
         char b[4];
         f.Read(b, 4);
       },
       0},
      {"a failing seek replaces even a pending error",
       [](rio_file& f) {
         char b[10];
         f.Read(b, 10);
         f.Seek(-1);
       },
       FileErrors::kSeekError},
      {"first failure kept: after a failed seek a short exact read adds nothing",
       [](rio_file& f) {
         f.Seek(-1);
         char b[10];
         // A read keeps the first failure where a failing seek overwrites it, so both orders of
         // the same two calls end in kSeekError.
         f.Read(b, 10);
       },
       FileErrors::kSeekError},
      {"file_object's IOCTL stores unsupported when nothing is pending",
       [](rio_file& f) {
         ioctl_argument request{IoctlCode("GUFL")};
         f.IOCTL(request);
       },
       FileErrors::kUnsupported},
      {"file_object's IOCTL keeps a pending failure",
       [](rio_file& f) {
         f.Seek(-1);
         ioctl_argument request{IoctlCode("GUFL")};
         f.IOCTL(request);
       },
       FileErrors::kSeekError},
  };
  for (const Case& c : cases) {
    // Each case opens its own object, which starts at offset 0 with nothing pending; file_ from
    // SetUp takes no part.
    std::unique_ptr<rio_file> file(dir_.OpenIO(W("four").c_str(), true));
    ASSERT_NE(file, nullptr) << c.what;
    c.steps(*file);
    EXPECT_EQ(file->GetError().GetCode(), c.code) << c.what;
    EXPECT_TRUE(file->GetError().IsSuccess()) << c.what << ": GetError clears";
  }
}

TEST_F(FileInterfacesTest, PendingFailureStopsReadsAndWritesUntilCollected) {
  file_->Seek(-1);
  char buffer[4] = {};
  // 99 cannot result from a request for 4 bytes, so the 0 below shows that the refused Read set
  // the count itself.
  std::size_t count = 99;
  file_->Read(buffer, 4, count);
  EXPECT_EQ(count, 0u);
  file_->Write("zz", 2, count);
  EXPECT_EQ(count, 0u);
  // This seek succeeds and moves to offset 1 but does not clear the earlier failure, which the
  // next line still collects.
  EXPECT_EQ(file_->Seek(1), 1) << "seeks run regardless";
  EXPECT_EQ(file_->GetError().GetCode(), FileErrors::kSeekError);
  file_->Read(buffer, 3, count);
  EXPECT_EQ(count, 3u);
  // Reading from offset 1 gives "bcd"; had the refused write of "zz" gone through at offset 0,
  // this would be "zcd".
  EXPECT_EQ(std::string(buffer, 3), "bcd");
}

// A file whose writes take at most two bytes, like a disk filling up.
class ShortWriter : public o_file {
 public:
  using o_file::Write;
  // Takes min(n, 2) bytes and sets no error, so the error seen by the test must come from the
  // exact Write built on this one. The using-declaration keeps that two-argument form visible,
  // which this override would otherwise hide.
  void Write(const void*, std::size_t n, std::size_t& written) override { written = n < 2 ? n : 2; }
};

TEST_F(FileInterfacesTest, ExactWriteReportsAShortfallAsAFullDisk) {
  ShortWriter writer;
  writer.Write("ab", 2);
  EXPECT_TRUE(writer.GetError().IsSuccess());
  writer.Write("abc", 3);
  Common::Error error = writer.GetError();
  EXPECT_EQ(error.GetCode(), FileErrors::kDiskFull);
  EXPECT_EQ(TextOf(error), "The disk is full.");
}

TEST_F(FileInterfacesTest, MemoryFileCollectsEverythingAndIgnoresErrors) {
  buf_ofile<char> memory;
  ioctl_argument request{IoctlCode("GUFL")};
  memory.IOCTL(request);  // leaves 0x4000E pending
  std::size_t written = 0;
  // An ordinary file would refuse this write while an error is pending; the memory file accepts
  // both forms of Write.
  memory.Write("hello ", 6, written);
  EXPECT_EQ(written, 6u);
  memory.Write("world", 5);
  memory.Flush();
  EXPECT_EQ(std::string(memory.Data().begin(), memory.Data().end()), "hello world");
  // The writes and the flush neither cleared nor replaced the error stored before them.
  EXPECT_EQ(memory.GetError().GetCode(), FileErrors::kUnsupported);
}

TEST_F(FileInterfacesTest, SizeKeepsThePosition) {
  // Offset 3 differs from both the start and the size of 4, so a Size() that moved the position
  // without restoring it would show.
  ASSERT_EQ(file_->Seek(3), 3);
  EXPECT_EQ(file_->Size(), 4);
  EXPECT_EQ(file_->SeekRel(0), 3);
  file_->Rewind();
  EXPECT_EQ(file_->SeekRel(0), 0);
}

TEST_F(FileInterfacesTest, DirectoryDefaultsReplaceAPendingError) {
  dir_.Remove(W("missing").c_str());
  // The qualified call bypasses virtual dispatch and runs the base class's default. The removal
  // before it leaves an error pending on purpose, so that collecting kUnsupported shows a
  // replacement.
  ASSERT_EQ(dir_.i_dir::OpenSpecialDir(FILE_TYPE_TEMP), nullptr);
  EXPECT_EQ(dir_.GetError().GetCode(), FileErrors::kUnsupported);

  dir_.Remove(W("missing").c_str());
  ioctl_argument request{IoctlCode("GUFL")};
  dir_.IOCTL(request);
  EXPECT_EQ(dir_.GetError().GetCode(), FileErrors::kUnsupported) << "i_dir's IOCTL replaces too";

  u16 label[4] = {'x', 'x', 'x', 'x'};
  dir_.GetVolumeLabel(label, 0);
  EXPECT_EQ(label[0], 'x') << "size 0 writes nothing";
  // The size counts the terminator: with room for one unit only the zero is written, and label[1]
  // stays 'x'.
  dir_.GetVolumeLabel(label, 1);
  EXPECT_EQ(label[0], 0);
  EXPECT_EQ(label[1], 'x');
  EXPECT_EQ(dir_.GetError().GetCode(), FileErrors::kUnsupported);

  i64 total = 1, free = 1, available = 1;
  dir_.i_dir::GetDriveSize(total, free, available);  // the default; posix_dir has its own
  EXPECT_EQ(total + free + available, 0);
  EXPECT_EQ(dir_.GetError().GetCode(), FileErrors::kUnsupported);
  EXPECT_EQ(dir_.i_dir::DriveType(), 137u);
  EXPECT_EQ(dir_.DriveType(), 131u);
}

TEST_F(FileInterfacesTest, ResolveSymLinksGivesTheFolderAgain) {
  auto [same, none] = dir_.ResolveSymLinks(nullptr, 0);
  // The pair holds raw pointers that the caller owns. They are wrapped before the first ASSERT,
  // which would otherwise leave the test without freeing them.
  std::unique_ptr<i_dir> sameOwner(same);
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(dir_.CompareDir(same), 0);

  // The size counts the terminating zero, 4 + 1 for "four"; that is what lets the data be read
  // back as a C string.
  the_identifier id(W("four").c_str(), "four", 5);
  auto [folder, clone] = dir_.ResolveSymLinks(&id, 0);
  std::unique_ptr<i_dir> folderOwner(folder);
  std::unique_ptr<file_identifier> cloneOwner(clone);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(dir_.CompareIDs(&id, clone), 0);
}

TEST_F(FileInterfacesTest, IdentifiersShareTheirRecord) {
  auto first = std::make_unique<the_identifier>(W("name").c_str(), "name", 5);
  std::unique_ptr<file_identifier> clone(first->Clone());
  // The original goes first, so the clone alone must keep the shared record alive for the reads
  // below.
  first.reset();
  auto* kept = static_cast<the_identifier*>(clone.get());
  EXPECT_EQ(N(kept->Name()), "name");
  EXPECT_STREQ(kept->Data(), "name");

  the_identifier emptyA(nullptr, nullptr, 0);
  std::unique_ptr<the_identifier> emptyB(new the_identifier(W("").c_str(), "ignored", 0));
  // Both sides are pointers to u16, so this compares addresses and not the characters.
  EXPECT_EQ(emptyA.Name(), emptyB->Name()) << "one static record";
  EXPECT_EQ(emptyA.Data(), nullptr);
  emptyB.reset();
  // With emptyB's release this makes four releases of the static record, none of which may free
  // it.
  for (int i = 0; i < 3; ++i) delete emptyA.Clone();
  EXPECT_EQ(N(emptyA.Name()), "") << "the static record outlives its users";

  // Data without a name is enough to get a record of its own.
  the_identifier dataOnly(nullptr, "x", 2);
  EXPECT_NE(dataOnly.Name(), emptyA.Name());
  EXPECT_STREQ(dataOnly.Data(), "x");
}

TEST_F(FileInterfacesTest, ExtendedFlagsAreNotAnswered) {
  // The starting 7 shows that the call resets its output even when it fails.
  u32 flags = 7;
  Common::Error error = GetExt2Flags(&dir_, W("four").c_str(), flags);
  EXPECT_EQ(error.GetCode(), FileErrors::kUnsupported);
  EXPECT_EQ(flags, 0u);
  // A missing file is reported as such, ahead of the general refusal.
  error = GetExt2Flags(&dir_, W("missing").c_str(), flags);
  EXPECT_EQ(error.GetCode(), FileErrors::kNotFound);
}

TEST_F(FileInterfacesTest, NameConversionsAndClock) {
  // W() does not fit here: it widens byte by byte and would turn the two bytes of é into two
  // units.
  const std::string utf8 = "caf\xC3\xA9-\xF0\x9F\x98\x80";  // é and an emoji (a surrogate pair)
  std::unique_ptr<u16[]> wide(ConvertFileNameFromASCII(utf8.c_str()));
  ASSERT_NE(wide, nullptr);
  // The emoji is U+1F600: less 0x10000 that is 0xF600, whose upper bits 0x3D give 0xD83D and whose
  // low ten bits 0x200 give 0xDE00.
  const u16 expected[] = {'c', 'a', 'f', 0xE9, '-', 0xD83D, 0xDE00, 0};
  EXPECT_EQ(Common::String(wide.get()), Common::String(expected));
  std::unique_ptr<char[]> back(ConvertFileNameToASCII(wide.get()));
  EXPECT_EQ(std::string(back.get()), utf8);
  // Only the case of "Ascii" differs from the function above: this one returns a Common::String,
  // that one an array the caller must delete[].
  EXPECT_EQ(ConvertFileNameFromAscii(utf8.c_str()), Common::String(expected));
  EXPECT_EQ(ConvertFileNameToASCII(nullptr), nullptr);

  i64 before = CurrentTime();
  EXPECT_GT(before, 1600000000000LL);
  // Equality is allowed because both readings can fall in the same tick.
  EXPECT_LE(before, CurrentTime());
}

TEST(FileErrorTexts, EveryCodeHasItsText) {
  // The codes are written as numbers, so a constant in FileErrors that changed its value would
  // show up here.
  const std::pair<unsigned, const char*> texts[] = {
      {0x40001, "Error occurred while reading the file."},
      {0x40002, "The end of the file has been reached."},
      {0x40003, "Error occurred while writing the file."},
      {0x40004, "The disk is full."},
      {0x40005, "Error occurred while searching in the file."},
      {0x40006, "Not enough memory to complete the operation."},
      {0x40007, "Error occurred while opening the file."},
      {0x40008, "Error occurred while deleting the file."},
      {0x40009, "Error occurred while renaming the file."},
      {0x4000A, "Error occurred while creating the file."},
      {0x4000B, "The drive is not ready."},
      {0x4000C, "The file is read-only."},
      {0x4000D, "The file is corrupted."},
      {0x4000E, "The operation is not supported."},
      {0x4000F, "Canceled."},
      {0x40011, "The specified file does not exist."},
      {0x40013, "The file or folder already exists."},
      {0x40014, "Access to the file is denied."},
      {0x40017, "Failed to lock the file."},
      {0x4001A, "Error occurred while recovering."},
      {0x40023, "Security error occurred while opening the file for writing."},
  };
  for (const auto& [code, text] : texts) {
    Common::Error error = FileErrors::Make(COMMON_LINE_TAG("Test"), code);
    EXPECT_EQ(error.GetCode(), code);
    EXPECT_EQ(TextOf(error), text) << std::hex << code;
  }
  // This is FileErrors' own TextOf, not the test helper: it takes a bare code and answers null
  // when it has no text for it.
  EXPECT_EQ(FileErrors::TextOf(0x40010), nullptr) << "not raised by this program";
}

}  // namespace
