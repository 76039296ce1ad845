/*
 * Checks the zip directory and member classes against archives made by the zip tool and, for
 * damage, against copies with single bytes or fields changed. The fixture fills a temporary folder
 * with generated files, Make runs a shell command there, and ExpectMembersLikeUnzip compares each
 * member with what unzip gives. Errors are expected in two places: a damaged directory makes Open
 * return null, while a damaged member opens and reports its error when it is read.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "ZipTestHelpers.h"
#include "file/FileErrors.h"
#include "support/TemporaryFolder.h"

using namespace ZipTest;

namespace {

// Compressible bytes of a given size: words from a small list, some noise.
std::string Content(std::size_t size, unsigned seed) {
  // Uses % on the generator's own output instead of a distribution, so a size and seed give the
  // same bytes with any standard library. The loop can overshoot by part of a word, which resize
  // cuts off.
  static const char* kWords[] = {"alpha ", "beta ", "gamma\n", "delta ", "\x01\x02\xff", "epsilon "};
  std::mt19937 random(seed);
  std::string out;
  while (out.size() < size) {
    out += kWords[random() % 6];
    if (random() % 7 == 0) out += static_cast<char>(random());
  }
  out.resize(size);
  return out;
}

// Zip fields are little-endian: 60000 is 0xEA60 and is stored as 60 EA. The value must fit 16
// bits, as higher ones are lost in the second cast.
void Put16(std::string& bytes, std::size_t at, unsigned value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>(value >> 8);
}
unsigned Get16(const std::string& bytes, std::size_t at) {
  // Without the unsigned char casts, a byte of 0x80 or more would be sign-extended where char is
  // signed and spoil the upper bits.
  return static_cast<unsigned char>(bytes[at]) | (static_cast<unsigned char>(bytes[at + 1]) << 8);
}

class ZipFile : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.Write("a.txt", Content(200000, 1));
    folder_.Write("b.bin", Content(70000, 2));
    folder_.Write("empty", "");
    ASSERT_TRUE(ZipTest::Run(folder_.Path(), "mkdir -p Sub && cp b.bin Sub/c.dat"));
  }

  // Makes an archive by a command in the folder; returns its path.
  std::string Make(const std::string& name, const std::string& command) {
    EXPECT_TRUE(ZipTest::Run(folder_.Path(), command)) << command;
    return folder_.File(name);
  }

  // Every member equal to `unzip -p`, read in one call and in 1-byte steps.
  void ExpectMembersLikeUnzip(const std::string& archive) {
    std::unique_ptr<i_dir> dir = Open(archive);
    ASSERT_TRUE(dir) << archive;
    std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
    ASSERT_TRUE(it);
    int members = 0;
    // Running off the last entry sets an error, which ends the loop; the check after it makes sure
    // that this was kEndOfFile and not a real failure.
    for (; !it->HasError(); it->Next()) {
      const std::string name = N(it->FileName());
      SCOPED_TRACE(name);
      if (!name.empty() && name.back() == '/') continue;
      const std::string expected = Output(folder_.Path(), "unzip -p '" + archive + "' '" + name + "'");
      EXPECT_EQ(it->Size(), expected.size());
      // 1 << 20 is more than the largest member's 200000 bytes, so one call can return it all; a
      // step of 1 puts a call boundary at each byte.
      for (std::size_t step : {std::size_t(1) << 20, std::size_t(1)}) {
        std::unique_ptr<si_file> member(dir->OpenI(it.get(), false));
        ASSERT_TRUE(member);
        EXPECT_EQ(member->Size(), static_cast<i64>(expected.size()));
        unsigned code = 1;
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print up to 200000 bytes twice.
        EXPECT_TRUE(ReadAll(*member, step, code) == expected) << "step " << step;
        EXPECT_EQ(code, 0u);
      }
      ++members;
    }
    EXPECT_EQ(it->GetError().GetCode(), FileErrors::kEndOfFile);
    // Catches an iterator that ends at once, with which the loop would have compared nothing.
    EXPECT_GE(members, 3);
  }

  UninstallerTest::TemporaryFolder folder_;
};

TEST_F(ZipFile, StoredAndDeflatedMembersReadLikeUnzip) {
  ExpectMembersLikeUnzip(Make("stored.zip", "zip -q -0 -r stored.zip a.txt b.bin empty Sub"));
  ExpectMembersLikeUnzip(Make("deflated.zip", "zip -q -9 -r deflated.zip a.txt b.bin empty Sub"));
}

TEST_F(ZipFile, PrependedBytesPipeAndDataDescriptor) {
  Make("plain.zip", "zip -q plain.zip a.txt b.bin empty");
  // cat leaves the offsets recorded in the archive as they were, so each is 5000 too small for the
  // joined file, and the reader has to make up for the difference.
  folder_.Write("stub", Content(5000, 3));
  ExpectMembersLikeUnzip(Make("prepended.zip", "cat stub plain.zip > prepended.zip"));
  // Written to a pipe, zip can't seek back: sizes and CRC follow the data.
  const std::string piped = Make("piped.zip", "zip -q - a.txt b.bin empty | cat > piped.zip");
  const std::string bytes = ReadFile(piped);
  ASSERT_EQ(bytes.compare(0, 4, "PK\x03\x04"), 0);
  // Offset 6 of a local header holds the flags, and 8 is the bit for a data descriptor.
  EXPECT_TRUE(Get16(bytes, 6) & 8) << "no data descriptor flag";
  ExpectMembersLikeUnzip(piped);
}

TEST_F(ZipFile, StreamedFromStandardInputHasZip64Records) {
  const std::string archive = Make("stdin.zip", "zip -q stdin.zip - < a.txt");
  // zip64 end records stand between the directory and the end record, so
  // the directory found relative to the end record is not one: refused.
  EXPECT_EQ(Open(archive), nullptr);
  // Without them the archive opens, and the member's zip64 local header
  // (sizes 0xFFFFFFFF, no data descriptor) doesn't match its central one.
  std::string bytes = ReadFile(archive);
  // rfind searches from the end, where these records stand, so a like run of bytes in the
  // compressed data isn't met first. Erasing up to the end record removes the zip64 record and its
  // locator together.
  const std::size_t zip64 = bytes.rfind("PK\x06\x06");
  const std::size_t end = bytes.rfind("PK\x05\x06");
  ASSERT_NE(zip64, std::string::npos);
  bytes.erase(zip64, end - zip64);
  std::unique_ptr<i_dir> dir = Open(folder_.Write("stripped.zip", bytes));
  ASSERT_TRUE(dir);
  std::unique_ptr<si_file> member(dir->OpenI(W("-").c_str(), false));
  ASSERT_TRUE(member);
  unsigned code = 0;
  EXPECT_EQ(ReadAll(*member, 4096, code), "");
  EXPECT_EQ(code, FileErrors::kCorrupted);
}

TEST_F(ZipFile, Bzip2MemberReadsNothing) {
  const std::string archive = Make("bz.zip", "zip -q -Z bzip2 bz.zip a.txt");
  std::unique_ptr<i_dir> dir = Open(archive);
  ASSERT_TRUE(dir);
  // An unsupported method doesn't keep the member from opening; the error comes with reading, and
  // no bytes are given.
  std::unique_ptr<si_file> member(dir->OpenI(W("a.txt").c_str(), false));
  ASSERT_TRUE(member);
  unsigned code = 0;
  EXPECT_EQ(ReadAll(*member, 4096, code), "");
  EXPECT_EQ(code, FileErrors::kUnsupported);
}

TEST_F(ZipFile, CommentLengths) {
  const std::string bytes = ReadFile(Make("c.zip", "zip -q c.zip b.bin"));
  struct CommentCase {
    std::size_t length;
    bool opens;
  };
  // The end record takes 22 bytes and has to start within the last 65535 bytes of the archive: a
  // comment of 65513 just meets that, and one byte more makes 65536 and is refused.
  for (const CommentCase c : {CommentCase{0, true}, {1000, true}, {65513, true}, {65514, false}, {65535, false}}) {
    SCOPED_TRACE(c.length);
    std::string commented = bytes;
    // An archive without a comment ends with its two-byte comment length.
    Put16(commented, commented.size() - 2, static_cast<unsigned>(c.length));
    commented += std::string(c.length, 'c');
    const std::string path = folder_.Write("commented.zip", commented);
    EXPECT_EQ(Open(path) != nullptr, c.opens);
    // zip adds the two files to the archive just written, which makes the three members the
    // comparison asks for.
    if (c.opens) ExpectMembersLikeUnzip(Make("commented.zip", "zip -q commented.zip a.txt empty"));
  }
}

TEST_F(ZipFile, LookupIterationAndDirectoryOperations) {
  std::unique_ptr<i_dir> dir = Open(Make("d.zip", "zip -q -r d.zip a.txt Sub"));
  ASSERT_TRUE(dir);
  // The first entry is there without Next.
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  ASSERT_TRUE(it);
  EXPECT_EQ(N(it->FileName()), "a.txt");
  EXPECT_EQ(it->Size(), 200000u);
  EXPECT_LT(it->SizeOnDisk(), it->Size());
  EXPECT_EQ(static_cast<int>(it->FileType()), 0);
  // Kept past Next to show that an identifier stays with its entry while the iterator moves on.
  std::unique_ptr<file_identifier> first(it->GetIdentifier());
  it->Next();
  EXPECT_EQ(N(it->FileName()), "Sub/");
  it->Next();
  EXPECT_EQ(N(it->FileName()), "Sub/c.dat");
  it->Next();
  EXPECT_EQ(it->GetError().GetCode(), FileErrors::kEndOfFile);

  struct LookupCase {
    const char* name;
    bool found;
  };
  // A lookup takes the whole stored path, ignores case and treats a backslash like a slash. "Sub"
  // isn't found because its entry is named "Sub/".
  for (const LookupCase c : {LookupCase{"a.txt", true},
                             {"A.TXT", true},
                             {"sub\\C.Dat", true},
                             {"Sub/c.dat", true},
                             {"a.tx", false},
                             {"a.txt2", false},
                             {"Sub", false},
                             {"", false}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<si_file> member(dir->OpenI(W(c.name).c_str(), false));
    EXPECT_EQ(member != nullptr, c.found);
    EXPECT_EQ(dir->GetError().GetCode(), c.found ? 0u : unsigned(FileErrors::kEndOfFile));
  }

  std::unique_ptr<si_file> byId(dir->OpenI(first.get(), false));
  ASSERT_TRUE(byId);
  EXPECT_EQ(byId->Size(), 200000);
  std::unique_ptr<i_dir::iterator> again(dir->GetIterator(first.get()));
  ASSERT_TRUE(again);
  std::unique_ptr<file_identifier> same(again->GetIdentifier());
  EXPECT_EQ(dir->CompareIDs(first.get(), same.get()), 0);
  again->Next();
  std::unique_ptr<file_identifier> other(again->GetIdentifier());
  EXPECT_EQ(dir->CompareIDs(first.get(), other.get()), 1);
  // The cast picks the overload, since a bare nullptr would fit those taking a name or an iterator
  // as well.
  EXPECT_EQ(dir->OpenI(static_cast<const file_identifier*>(nullptr), false), nullptr);
  EXPECT_EQ(dir->GetError().GetCode(), FileErrors::kOpenError);
  EXPECT_EQ(dir->GetIterator(static_cast<const file_identifier*>(nullptr)), nullptr);
  EXPECT_EQ(dir->GetError().GetCode(), FileErrors::kNotFound);

  std::unique_ptr<i_dir> self(dir->OpenDir(W(".").c_str()));
  ASSERT_TRUE(self);
  // An object compared with itself gives 0, with another object for the same directory 2.
  EXPECT_EQ(dir->CompareDir(dir.get()), 0);
  EXPECT_EQ(dir->CompareDir(self.get()), 2);
  EXPECT_EQ(dir->OpenDir(W("Sub").c_str()), nullptr);
  EXPECT_EQ(dir->GetError().GetCode(), FileErrors::kUnsupported);
  EXPECT_EQ(dir->GetSelfIterator(), nullptr);
  EXPECT_EQ(dir->GetError().GetCode(), FileErrors::kUnsupported);
  const u16* path = nullptr;
  Common::String whole = W("Sub/c.dat");
  path = whole.c_str();
  std::unique_ptr<i_dir> of(dir->OpenDirOfFile(path));
  ASSERT_TRUE(of);
  // The pointer comes back where it was, not moved past "Sub/", so the full path is still the name
  // to open in the directory returned.
  EXPECT_EQ(path, whole.c_str());
  dir.reset();  // members and other directory objects keep the archive open
  std::unique_ptr<si_file> member(of->OpenI(path, false));
  ASSERT_TRUE(member);
  // A refused Rewind doesn't spoil the member: the read below still gives the contents from the
  // first byte.
  member->Rewind();
  EXPECT_EQ(member->GetError().GetCode(), FileErrors::kUnsupported);
  unsigned code = 0;
  EXPECT_EQ(ReadAll(*member, 1000, code), ReadFile(folder_.File("Sub/c.dat")));
}

TEST_F(ZipFile, TwoMembersReadAlternately) {
  std::unique_ptr<i_dir> dir = Open(Make("two.zip", "zip -q two.zip a.txt b.bin"));
  ASSERT_TRUE(dir);
  std::unique_ptr<si_file> a(dir->OpenI(W("a.txt").c_str(), false));
  std::unique_ptr<si_file> b(dir->OpenI(W("b.bin").c_str(), false));
  ASSERT_TRUE(a && b);
  std::string readA, readB;
  char buffer[777];
  // Both counts start at 1 only to enter the loop. With full reads b ends after 211 calls and a
  // after 258, so b is read on past its end, which must give 0 bytes and no error.
  for (std::size_t gotA = 1, gotB = 1; gotA || gotB;) {
    a->Read(buffer, sizeof buffer, gotA);
    readA.append(buffer, gotA);
    b->Read(buffer, 333, gotB);
    readB.append(buffer, gotB);
  }
  EXPECT_TRUE(readA == ReadFile(folder_.File("a.txt")));
  EXPECT_TRUE(readB == ReadFile(folder_.File("b.bin")));
  EXPECT_EQ(a->GetError().GetCode(), 0u);
  EXPECT_EQ(b->GetError().GetCode(), 0u);
}

TEST_F(ZipFile, DamagedArchives) {
  const std::string stored = ReadFile(Make("s.zip", "zip -q -0 s.zip b.bin a.txt"));
  const std::string deflated = ReadFile(Make("f.zip", "zip -q -9 f.zip b.bin a.txt"));
  // The offsets added to end below are fields of the end record: 4 the disk number, 8 the entries
  // on this disk, 10 the entries in total. Both counts change together where a wrong total is
  // meant, since unequal counts are refused already.
  const std::size_t end = stored.rfind("PK\x05\x06");
  const std::size_t central = stored.find("PK\x01\x02");
  ASSERT_NE(end, std::string::npos);
  ASSERT_NE(central, std::string::npos);
  struct OpenCase {
    const char* label;
    std::string bytes;
  };
  auto with16 = [&](std::size_t at, unsigned value) {
    std::string bytes = stored;
    Put16(bytes, at, value);
    return bytes;
  };
  const OpenCase refused[] = {
      {"count 0",
       [&] {
         std::string b = with16(end + 8, 0);
         Put16(b, end + 10, 0);
         return b;
       }()},
      {"entries on this disk differ", with16(end + 8, 1)},
      {"disk number", with16(end + 4, 1)},
      {"one entry more than the directory holds",
       [&] {
         std::string b = with16(end + 8, 3);
         Put16(b, end + 10, 3);
         return b;
       }()},
      {"an entry's name running past the directory", with16(stored.rfind("PK\x01\x02") + 28, 60000)},
      {"not a zip archive", Content(100000, 9)},
      {"23 bytes", stored.substr(end, 22) + "x"},
      {"end record only", stored.substr(end)},
  };
  for (const OpenCase& c : refused) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Open(folder_.Write("bad.zip", c.bytes)), nullptr);
  }

  struct MemberCase {
    const char* label;
    std::string bytes;
    bool opens;  // the member object, with the error pending on reads
    unsigned code;
    bool allBytes;  // every byte arrives before the error
  };
  // b.bin is the first member, so its local header starts at 0 and byte 30 + 5 + 100 = 135 is
  // data. In the stored archive the changed byte passes through and only the CRC at the end tells;
  // in the deflated one decoding itself may fail earlier.
  std::string crc = stored;
  crc[30 + 5 + 100] ^= 0x55;  // a data byte of b.bin (local header 30 bytes, name 5 bytes)
  std::string crcDeflated = deflated;
  crcDeflated[30 + 5 + 40] ^= 0x55;
  std::string signature = stored;
  signature[0] = 'X';
  // The local header now says deflated while the central one still says stored.
  std::string method = stored;
  Put16(method, 8, 8);
  std::string size = stored;
  size[22] ^= 1;  // the local uncompressed size
  // With flag 8 set the sizes follow the data and the local ones aren't compared, so the same
  // changed size is accepted.
  std::string descriptorSize = size;
  Put16(descriptorSize, 6, Get16(descriptorSize, 6) | 8);
  const MemberCase members[] = {
      {"data byte changed", crc, true, FileErrors::kCorrupted, true},
      {"deflated data changed", crcDeflated, true, FileErrors::kCorrupted, false},
      {"local signature", signature, true, FileErrors::kCorrupted, false},
      {"local method", method, true, FileErrors::kCorrupted, false},
      {"local size", size, true, FileErrors::kCorrupted, false},
      {"local size ignored with a data descriptor", descriptorSize, true, 0, true},
  };
  const std::string expected = ReadFile(folder_.File("b.bin"));
  for (const MemberCase& c : members) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<i_dir> dir = Open(folder_.Write("bad.zip", c.bytes));
    ASSERT_TRUE(dir);
    std::unique_ptr<si_file> member(dir->OpenI(W("b.bin").c_str(), false));
    ASSERT_EQ(member != nullptr, c.opens);
    unsigned code = 0;
    const std::string bytes = ReadAll(*member, 4096, code);
    EXPECT_EQ(code, c.code);
    if (c.allBytes) {
      EXPECT_EQ(bytes.size(), expected.size());
    }
  }

  // Reading exactly Size() bytes never sees the CRC; the read after does.
  std::unique_ptr<i_dir> dir = Open(folder_.Write("bad.zip", crc));
  std::unique_ptr<si_file> member(dir->OpenI(W("b.bin").c_str(), false));
  std::string all(static_cast<std::size_t>(member->Size()), '\0');
  member->Read(all.data(), all.size());
  EXPECT_EQ(member->GetError().GetCode(), 0u);
  char one;
  // Starts at 1 so that the 0 expected below must come from the call.
  std::size_t got = 1;
  member->Read(&one, 1, got);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(member->GetError().GetCode(), FileErrors::kCorrupted);
}

}  // namespace
