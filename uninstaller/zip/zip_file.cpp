/*
 * Reads a zip archive through the directory and file interfaces. OpenZipFile() finds the end
 * record, loads the central directory into memory and checks that its entries fit; lookups and
 * listings then walk that copy. Opening a member compares its central header with the local one,
 * and reading delivers stored or inflated bytes in forward order. Directory objects and open
 * members share one zip_file_state and its single file position, so they lock the mutex and seek
 * before reading. Iterators and identifiers hold bare pointers into the directory, so one of the
 * sharing objects must outlive them.
 */
#include "zip/zip_file.h"

#include <zlib.h>

#include <cstring>
#include <utility>

#include "core/Mutex.h"
#include "file/FileErrors.h"

namespace {

constexpr u32 kEndSignature = 0x06054b50;
constexpr u32 kLocalSignature = 0x04034b50;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kInputBufferSize = 32768;
constexpr std::size_t kSearchBlock = 1024;
constexpr i64 kMaxSearchLimit = 65517;  // the longest comment an end record may carry
constexpr unsigned kStored = 0, kDeflated = 8;
constexpr u32 kDataDescriptorFlag = 1u << 3;

u32 Get16(const unsigned char* p) { return p[0] | (p[1] << 8); }
// The top byte is widened before the shift, since as an int it could be shifted into the sign bit.
u32 Get32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

// Fields of a central directory header.
struct CentralHeader {
  // Points into the directory buffer and owns nothing. The accessors check no bounds; they rely on
  // DirectoryFits() having passed.
  const unsigned char* p;
  u32 method() const { return Get16(p + 10); }
  u32 crc() const { return Get32(p + 16); }
  u32 compressedSize() const { return Get32(p + 20); }
  u32 size() const { return Get32(p + 24); }
  u32 nameLength() const { return Get16(p + 28); }
  // Name, extra field and comment follow the fixed part: lengths of 9, 28 and 0 put the next
  // header 46 + 9 + 28 = 83 bytes further on.
  u32 recordLength() const { return kCentralHeaderSize + nameLength() + Get16(p + 30) + Get16(p + 32); }
  u32 localOffset() const { return Get32(p + 42); }
  const unsigned char* name() const { return p + kCentralHeaderSize; }
};

// Applied to the name asked for, where a backslash stands for the slash. Letters outside ASCII
// keep their case.
u16 FoldForCompare(u16 unit) {
  if (unit == '\\') return '/';
  return unit >= 'a' && unit <= 'z' ? static_cast<u16>(unit - 'a' + 'A') : unit;
}

// A read failure of the archive file: 0x40001 with the file's own error as
// its reason, taken out of the file so that it does not stick to it.
Common::Error ReadError(Common::LineTag tag, ri_file& file) {
  Common::Error error = FileErrors::Make(tag, FileErrors::kReadError);
  error.AddReason(file.GetError());
  return error;
}

}  // namespace

// What the directory objects, iterators' owners and member files share.
struct zip_file_state {
  explicit zip_file_state(std::unique_ptr<ri_file> archive) : file(std::move(archive)) {}

  // A seek and the read that follows it must happen under one lock, or another member could move
  // the file position in between.
  Mutex mutex;
  std::unique_ptr<ri_file> file PT_GUARDED_BY(mutex);  // positioned and read under mutex
  i64 baseOffset = 0;                                  // bytes in front of the archive
  u32 entryCount = 0;
  u32 directorySize = 0;
  std::unique_ptr<unsigned char[]> directory;  // read-only once the archive is open
};

namespace {

// Identifies an entry by the address of its header. The count goes with it so that GetIterator(id)
// can resume a listing there and still stop at the last entry.
class zip_identifier : public file_identifier {
 public:
  zip_identifier(const unsigned char* header, u32 count) : header(header), count(count) {}
  file_identifier* Clone() const override { return new zip_identifier(header, count); }

  const unsigned char* header;
  u32 count;  // entries from this one to the last
};

// Walks the central directory by stepping over record lengths. It can start on an entry without a
// check, since Open() refuses an archive with none.
class zip_iterator : public i_dir::iterator {
 public:
  zip_iterator(const unsigned char* header, u32 count) : header_(header), count_(count) { BuildName(); }

  void Next() override {
    if (HasError()) return;
    // count_ includes the current entry and stays at 1 on the last one, so header_ remains inside
    // the directory. The end shows as a pending kEndOfFile.
    if (count_ <= 1) {
      error = FileErrors::Make(COMMON_LINE_TAG("Next"), FileErrors::kEndOfFile);
      return;
    }
    header_ += CentralHeader{header_}.recordLength();
    --count_;
    BuildName();
  }
  file_identifier* GetIdentifier() override { return new zip_identifier(header_, count_); }
  const u16* FileName() override { return name_.c_str(); }
  u64 Size() override { return CentralHeader{header_}.size(); }
  u64 SizeOnDisk() override { return CentralHeader{header_}.compressedSize(); }
  file_type FileType() override { return static_cast<file_type>(0); }

  const unsigned char* header() const { return header_; }
  u32 count() const { return count_; }

 private:
  void BuildName() {
    const CentralHeader h{header_};
    // Each name byte becomes one 16-bit unit; no character set is converted.
    name_.assign(h.name(), h.name() + h.nameLength());
  }

  const unsigned char* header_;
  u32 count_;
  Common::String name_;
};

// One open member.
class file_in_zip : public si_file {
 public:
  // A failure is left pending on the object, so the creator has to look at the error before using
  // the file. Inflate is set up after the local header has passed.
  file_in_zip(std::shared_ptr<zip_file_state> state, const unsigned char* header)
      : state_(std::move(state)), header_{header} {
    compressedLeft_ = header_.compressedSize();
    left_ = header_.size();
    if (!CheckLocalHeader()) return;
    if (header_.method() == kDeflated) SetUpInflate();
  }
  ~file_in_zip() override {
    // SetUpInflate() clears stream_ when initialization fails, so a stream found here has been
    // initialized.
    if (stream_) inflateEnd(stream_.get());
  }

  // Delivers at most n bytes and may return fewer. The CRC is compared on the call after the last
  // byte, so a caller has to read on until got is 0 to learn whether the data was intact.
  void Read(void* buffer, std::size_t n, std::size_t& got) override {
    got = 0;
    if (n == 0 || HasError()) return;
    MutexGuard lock(state_->mutex);
    // An empty member comes here on its first read with crc_ still 0, which is the CRC-32 of no
    // data.
    if (left_ == 0) {
      if (crc_ != header_.crc()) error = FileErrors::Make(COMMON_LINE_TAG("Read"), FileErrors::kCorrupted);
      return;
    }
    // left_ has 32 bits, so want and got fit the casts below, and left_ cannot drop below zero.
    const std::size_t want = n < left_ ? n : left_;
    got = stream_ ? Inflate(buffer, want) : ReadStored(buffer, want);
    if (HasError()) {
      got = 0;
      return;
    }
    // No bytes while some are still due means that the data ended early or that inflate could not
    // go on.
    if (got == 0) {
      error = FileErrors::Make(COMMON_LINE_TAG("Read"), FileErrors::kCorrupted);
      return;
    }
    left_ -= static_cast<u32>(got);
    crc_ = static_cast<u32>(crc32(crc_, static_cast<const Bytef*>(buffer), static_cast<uInt>(got)));
  }
  using i_file::Read;

  void Rewind() override {
    // Reading goes forward only. The error left here also makes later reads return nothing.
    if (!HasError()) error = FileErrors::Make(COMMON_LINE_TAG("Rewind"), FileErrors::kUnsupported);
  }
  i64 Size() override { return header_.size(); }

 private:
  // Checks the local header against the central one and finds the data.
  bool CheckLocalHeader() {
    const u32 method = header_.method();
    // An unsupported method is refused before the archive file is touched.
    if (method != kStored && method != kDeflated) {
      error = FileErrors::Make(COMMON_LINE_TAG("file_in_zip"), FileErrors::kUnsupported);
      return false;
    }
    MutexGuard lock(state_->mutex);
    ri_file& file = *state_->file;
    // Offsets in the directory count from the start of the archive, so bytes in front of it have
    // to be added.
    const u64 localOffset = header_.localOffset() + static_cast<u64>(state_->baseOffset);
    unsigned char local[kLocalHeaderSize];
    file.Seek(static_cast<i64>(localOffset));
    file.Read(local, sizeof local);
    if (file.HasError()) {
      error = ReadError(COMMON_LINE_TAG("file_in_zip"), file);
      return false;
    }
    // With this flag the CRC and sizes follow the data, and the local fields need not hold them.
    // Just the signature and the method are compared then.
    const bool descriptor = Get16(local + 6) & kDataDescriptorFlag;
    const bool matches =
        Get32(local) == kLocalSignature && Get16(local + 8) == method &&
        (descriptor || (Get32(local + 14) == header_.crc() && Get32(local + 18) == header_.compressedSize() &&
                        Get32(local + 22) == header_.size()));
    if (!matches) {
      error = FileErrors::Make(COMMON_LINE_TAG("file_in_zip"), FileErrors::kCorrupted);
      return false;
    }
    // The lengths come from the local header, because its extra field may differ from the one in
    // the directory. A header at 700 with lengths 9 and 28 puts the data at 700 + 30 + 9 + 28 =
    // 767.
    position_ = localOffset + kLocalHeaderSize + Get16(local + 26) + Get16(local + 28);
    return true;
  }

  void SetUpInflate() {
    input_.reset(new (std::nothrow) unsigned char[kInputBufferSize]);
    stream_.reset(new (std::nothrow) z_stream{});
    // Negative window bits select raw deflate data without the zlib header and trailer, which is
    // the form zip uses. A failed initialization is reported as kOutOfMemory too.
    if (!input_ || !stream_ || inflateInit2(stream_.get(), -MAX_WBITS) != Z_OK) {
      stream_.reset();
      error = FileErrors::Make(COMMON_LINE_TAG("file_in_zip"), FileErrors::kOutOfMemory);
    }
  }

  // Makes one read and advances by the bytes that came, so the next call continues after a short
  // one. If the stored bytes run out before left_ does, it returns 0 and Read() reports
  // kCorrupted.
  std::size_t ReadStored(void* buffer, std::size_t want) REQUIRES(state_->mutex) {
    ri_file& file = *state_->file;
    const std::size_t ask = want < compressedLeft_ ? want : compressedLeft_;
    if (ask == 0) return 0;
    std::size_t got = 0;
    file.Seek(static_cast<i64>(position_));
    file.Read(buffer, ask, got);
    if (file.HasError()) {
      error = ReadError(COMMON_LINE_TAG("Read"), file);
      return 0;
    }
    position_ += got;
    compressedLeft_ -= static_cast<u32>(got);
    return got;
  }

  // Fills the buffer as far as the stream allows. Input not yet used stays in input_ for the next
  // call, so position_ may run ahead of what has been decoded.
  std::size_t Inflate(void* buffer, std::size_t want) REQUIRES(state_->mutex) {
    ri_file& file = *state_->file;
    stream_->next_out = static_cast<Bytef*>(buffer);
    stream_->avail_out = static_cast<uInt>(want);
    while (stream_->avail_out > 0) {
      if (stream_->avail_in == 0 && compressedLeft_ > 0) {
        // A member of 100000 compressed bytes is read in three pieces of 32768 and one of 1696.
        const std::size_t piece = compressedLeft_ < kInputBufferSize ? compressedLeft_ : kInputBufferSize;
        file.Seek(static_cast<i64>(position_));
        file.Read(input_.get(), piece);
        if (file.HasError()) {
          error = ReadError(COMMON_LINE_TAG("Read"), file);
          return 0;
        }
        position_ += piece;
        compressedLeft_ -= static_cast<u32>(piece);
        stream_->next_in = input_.get();
        stream_->avail_in = static_cast<uInt>(piece);
      }
      // The end of the stream, damaged data and missing input all leave the loop. Bytes produced
      // before that are still delivered; if more are due, the next call gets 0 and Read() reports
      // kCorrupted.
      if (inflate(stream_.get(), Z_SYNC_FLUSH) != Z_OK) break;
    }
    return want - stream_->avail_out;
  }

  std::shared_ptr<zip_file_state> state_;
  CentralHeader header_;
  std::unique_ptr<z_stream> stream_;  // null for a stored member
  std::unique_ptr<unsigned char[]> input_;
  u64 position_ = 0;  // of the next compressed byte in the archive file
  u32 crc_ = 0;
  u32 compressedLeft_ = 0;
  u32 left_ = 0;  // uncompressed bytes not yet delivered
};

// Presents the archive as one flat folder whose members are found by their full path. A null
// result leaves its reason in error, and a successful open or lookup resets it.
class zip_file_impl : public si_dir {
 public:
  explicit zip_file_impl(std::shared_ptr<zip_file_state> state) : state_(std::move(state)) {}
  // Opens the archive; the outcome is left pending here.
  void Open();

  si_file* OpenI(const u16* name, bool share) override {
    // A failed lookup has already set error, so null is just passed on.
    std::unique_ptr<i_dir::iterator> it(GetIterator(name));
    return it ? OpenI(it.get(), share) : nullptr;
  }
  si_file* OpenI(i_dir::iterator* entry, bool) override {
    auto* it = dynamic_cast<zip_iterator*>(entry);
    // The entry must come from this same archive, because its header is used with this object's
    // file.
    if (!it || it->HasError()) return Fail(COMMON_LINE_TAG("OpenI"), FileErrors::kOpenError);
    error = Common::Success;
    // The result is not null even when the constructor failed; its error is then pending on the
    // new file.
    return new file_in_zip(state_, it->header());
  }
  si_file* OpenI(const file_identifier* id, bool) override {
    auto* zid = dynamic_cast<const zip_identifier*>(id);
    if (!zid) return Fail(COMMON_LINE_TAG("OpenI"), FileErrors::kOpenError);
    error = Common::Success;
    return new file_in_zip(state_, zid->header);
  }
  i_dir* OpenDir(const u16* name) override {
    if (name && name[0] == '.' && name[1] == 0) return Copy();
    return Fail(COMMON_LINE_TAG("OpenDir"), FileErrors::kUnsupported);
  }
  i_dir* OpenDir(i_dir::iterator*) override { return Fail(COMMON_LINE_TAG("OpenDir"), FileErrors::kUnsupported); }
  i_dir* OpenDir(const file_identifier*) override { return Fail(COMMON_LINE_TAG("OpenDir"), FileErrors::kUnsupported); }
  // The whole path is the member's name: name is left as it is.
  i_dir* OpenDirOfFile(const u16*&) override { return Copy(); }

  i_dir::iterator* GetIterator() override {
    if (!state_->directory) return Fail(COMMON_LINE_TAG("GetIterator"), FileErrors::kCorrupted);
    error = Common::Success;
    return new zip_iterator(state_->directory.get(), state_->entryCount);
  }
  i_dir::iterator* GetIterator(const u16* name) override {
    std::unique_ptr<i_dir::iterator> it(GetIterator());
    if (!it) return nullptr;
    // The first match wins when a name occurs twice. A name that is not found leaves the
    // iterator's kEndOfFile as the error.
    for (; !it->HasError(); it->Next()) {
      if (NamesMatch(name, it->FileName())) return it.release();
    }
    error = it->GetError();
    return nullptr;
  }
  i_dir::iterator* GetIterator(const file_identifier* id) override {
    auto* zid = dynamic_cast<const zip_identifier*>(id);
    if (!zid) return Fail(COMMON_LINE_TAG("GetIterator"), FileErrors::kNotFound);
    error = Common::Success;
    return new zip_iterator(zid->header, zid->count);
  }
  i_dir::iterator* GetSelfIterator() override {
    return Fail(COMMON_LINE_TAG("GetSelfIterator"), FileErrors::kUnsupported);
  }
  // Two objects on one archive count as different folders.
  int CompareDir(i_dir* other) override { return other == this ? 0 : 2; }
  int CompareIDs(const file_identifier* a, const file_identifier* b) override {
    auto* za = dynamic_cast<const zip_identifier*>(a);
    auto* zb = dynamic_cast<const zip_identifier*>(b);
    return za && zb && za->header == zb->header && za->count == zb->count ? 0 : 1;
  }

 private:
  // Returning nullptr_t lets one helper serve functions with different pointer types.
  std::nullptr_t Fail(Common::LineTag tag, unsigned code) {
    error = FileErrors::Make(tag, code);
    return nullptr;
  }
  // A second directory object on the archive; the pending error moves to it.
  zip_file_impl* Copy() {
    auto* copy = new zip_file_impl(state_);
    copy->error = std::move(error);
    error = Common::Success;
    return copy;
  }
  static bool NamesMatch(const u16* asked, const u16* member) {
    if (!asked) return false;
    for (; *asked && *member; ++asked, ++member) {
      // ASCII case is ignored on both sides: asked "docs\a.txt" finds the member "Docs/A.TXT".
      if (FoldForCompare(*asked) != (*member >= 'a' && *member <= 'z' ? *member - 'a' + 'A' : *member)) return false;
    }
    // Both must end together, or a name would match a longer one that begins with it.
    return *asked == 0 && *member == 0;
  }
  i64 SearchCentralDir(ri_file& file, Common::Error& outcome);
  bool DirectoryFits() const;

  std::shared_ptr<zip_file_state> state_;
};

// The position of the end record, searched backwards from the end of the
// file in overlapping blocks; 0 when not found.
i64 zip_file_impl::SearchCentralDir(ri_file& file, Common::Error& outcome) {
  const i64 size = file.Size();
  // An end record without a comment starts at size - 22 and its signature ends at size - 18, so
  // the search begins there.
  const i64 base = size > 18 ? size - 18 : 0;
  // The limit of base - 1 keeps position 0 out of the search, which leaves 0 free to mean not
  // found.
  const i64 limit = base > 0 ? (base - 1 < kMaxSearchLimit ? base - 1 : kMaxSearchLimit) : 0;
  outcome = FileErrors::Make(COMMON_LINE_TAG("SearchCentralDir"), FileErrors::kCorrupted);
  // This also keeps length at 5 or more, so length - 4 below cannot wrap.
  if (limit < 5) return 0;
  unsigned char block[kSearchBlock];
  i64 distance = 4;
  i64 unclamped = 0;
  do {
    // A full step goes back 1020 bytes but reads 1024, so a signature across a block border lies
    // whole in one of the blocks. For size 2000, base is 1982 and limit 1981: the blocks start at
    // 958 and then at 1.
    unclamped = distance + (kSearchBlock - 4);
    distance = unclamped < limit ? unclamped : limit;
    const std::size_t length =
        static_cast<std::size_t>(distance < static_cast<i64>(kSearchBlock) ? distance : kSearchBlock);
    file.Seek(base - distance);
    file.Read(block, length);
    if (file.HasError()) {
      outcome = ReadError(COMMON_LINE_TAG("SearchCentralDir"), file);
      return 0;
    }
    // Going backwards finds the signature nearest the end of the file. The first offset tried is
    // length - 4, the last with four bytes left.
    for (std::size_t offset = length - 4 + 1; offset-- > 0;) {
      if (Get32(block + offset) == kEndSignature) {
        outcome = Common::Success;
        return base - distance + static_cast<i64>(offset);
      }
    }
  } while (unclamped < limit);
  return 0;
}

// Every entry the end record counts lies whole inside the directory read.
bool zip_file_impl::DirectoryFits() const {
  std::size_t offset = 0;
  for (u32 i = 0; i < state_->entryCount; ++i) {
    // offset stays within directorySize, so the subtraction cannot wrap. The fixed part must fit
    // before its length fields are read.
    if (state_->directorySize - offset < kCentralHeaderSize) return false;
    const u32 length = CentralHeader{state_->directory.get() + offset}.recordLength();
    if (state_->directorySize - offset < length) return false;
    offset += length;
  }
  return true;
}

void zip_file_impl::Open() {
  // Nobody else has the state yet; the lock costs nothing and keeps the rule
  // for the file simple.
  MutexGuard lock(state_->mutex);
  ri_file& file = *state_->file;
  const i64 end = SearchCentralDir(file, error);
  if (HasError()) return;
  unsigned char record[kEndRecordSize];
  file.Seek(end);
  file.Read(record, sizeof record);
  if (file.HasError()) {
    error = ReadError(COMMON_LINE_TAG("zip_file_impl"), file);
    return;
  }
  const u32 total = Get16(record + 10);
  const u32 directorySize = Get32(record + 12);
  const u64 directoryOffset = Get32(record + 16);
  // Archives split over several disks and empty ones are refused. The sum is taken in 64 bits so
  // that it cannot wrap, and keeping it within end makes baseOffset zero or more.
  if (Get16(record + 4) != 0 || Get16(record + 6) != 0 || Get16(record + 8) != total || total == 0 ||
      directoryOffset + directorySize > static_cast<u64>(end)) {
    error = FileErrors::Make(COMMON_LINE_TAG("zip_file_impl"), FileErrors::kCorrupted);
    return;
  }
  // The directory is taken to end where the end record starts. With end 5000, size 300 and a
  // recorded offset of 4000, the archive begins at 700 and its directory at 4700.
  state_->baseOffset = end - directorySize - static_cast<i64>(directoryOffset);
  state_->entryCount = total;
  state_->directorySize = directorySize;
  state_->directory.reset(new (std::nothrow) unsigned char[directorySize]);
  if (!state_->directory) {
    error = FileErrors::Make(COMMON_LINE_TAG("zip_file_impl"), FileErrors::kOutOfMemory);
    return;
  }
  file.Seek(end - directorySize);
  file.Read(state_->directory.get(), directorySize);
  if (file.HasError()) {
    state_->directory.reset();
    error = ReadError(COMMON_LINE_TAG("zip_file_impl"), file);
    return;
  }
  if (!DirectoryFits()) {
    // GetIterator() takes a null directory as unusable, so one that failed the check must not
    // stay.
    state_->directory.reset();
    error = FileErrors::Make(COMMON_LINE_TAG("zip_file_impl"), FileErrors::kCorrupted);
  }
}

}  // namespace

// Takes over the file; the caller owns the returned directory object.
i_dir* OpenZipFile(std::unique_ptr<ri_file> file) {
  if (!file) return nullptr;
  auto archive = std::make_unique<zip_file_impl>(std::make_shared<zip_file_state>(std::move(file)));
  archive->Open();
  // The pending error is destroyed with the archive object, so the caller sees just null.
  if (archive->HasError()) return nullptr;
  return archive.release();
}
