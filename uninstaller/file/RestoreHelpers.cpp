/*
 * Rebuilds a file, folder, link or node from a sequence of backup chunks. DoRestore pulls chunks
 * from the source and passes them to ProcessChunk, which creates the entry through
 * EasyFileRestorer as soon as its kind is known and writes contents at once. Attributes, times,
 * owner and permissions are only collected and are applied in FinalSteps. The restorer holds the
 * pending error that the steps share; if it is still set when the restorer is destroyed, a created
 * entry other than a folder is removed.
 */
#include "file/RestoreHelpers.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/StringConversion.h"
#include "file/BsdFlags.h"
#include "file/FileErrors.h"
#include "file/ioctl_codes.h"
#include "file/posix_file.h"

namespace RestoreHelpers {
namespace {

using Common::Error;

// Also the step between cancel tests and the largest run of zeros that RestorePlainStream turns
// into one hole.
constexpr std::size_t kBlockSize = 16384;
// The longest chunk 6 a backup writes: a link text of 65535 units.
constexpr u32 kMaxPosixRecord = 24 + 2 * 65535;

// Builds the value byte by byte, so neither the host's byte order nor alignment matters; the
// caller must supply sizeof(T) bytes. 34 12 gives 0x1234.
template <typename T>
T LittleEndian(const unsigned char* bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return static_cast<T>(value);
}

bool Canceled(backup_callback* callback) { return callback && callback->IsCanceled(); }

Error Corrupted(Common::LineTag tag) { return FileErrors::Make(tag, FileErrors::kCorrupted); }

// Exact read; a shortfall or failure leaves the reader's error in `failure`.
bool ReadAll(i_file* in, void* buffer, std::size_t n, Error& failure) {
  // The Read without a count treats a shortfall as an error; the form with `got` reports how much
  // arrived and lets the caller decide.
  in->Read(buffer, n);
  if (!in->HasError()) return true;
  failure = in->GetError();
  return false;
}

// The pending error of a file, success when none.
Error TakeError(file_object* file) { return file->HasError() ? file->GetError() : Common::Success; }

}  // namespace

// EasyFileRestorer

EasyFileRestorer::EasyFileRestorer(ro_dir* dir, const u16* name) : dir_(dir), name_(name) {}

// The file is closed before it is removed. While `type_` is still kNothing this restorer has
// created nothing, so whatever stands at the name is left alone; folders are kept even after an
// error.
EasyFileRestorer::~EasyFileRestorer() {
  file_.reset();
  if (type_ != kNothing && type_ != FILE_TYPE_DIRECTORY && HasError()) {
    dir_->Remove(name_);  // its own outcome is not reported
  }
}

// Guards against chunks that disagree on the kind: after a folder was made from the attributes, a
// symbolic link record is Corrupted. It is also true when the entry already exists with that kind,
// so callers test Created() as well.
bool EasyFileRestorer::MayCreate(file_type type) {
  if (type_ == kNothing || type_ == type) return true;
  error_ = Corrupted(COMMON_LINE_TAG("MayCreate"));
  return false;
}

// Moves the directory's pending error into `error_`, with a `tolerated` code counting as success
// and 0 tolerating none. It overwrites an earlier error, so callers check HasError() before the
// operation.
bool EasyFileRestorer::ProceedError(u32 tolerated) {
  Error pending = dir_->GetError();
  if (pending.GetCode() == 0 || (tolerated != 0 && pending.GetCode() == tolerated)) {
    error_ = Common::Success;
    return true;
  }
  error_ = std::move(pending);
  return false;
}

void EasyFileRestorer::CreateFile() {
  // Mode 0644 as with no attributes, but never through a link at the name,
  // symbolic or hard. Departs from the documented restore, which writes into
  // whatever file the name opens: an existing file with more than one link
  // is refused (nothing is created, so nothing is removed either) rather
  // than written through to its other names.
  static const file_access_internals kNoFollow = {FILE_ACCESS_NO_FOLLOW | FILE_ACCESS_SINGLE_LINK, 0644};
  file_.reset(dir_->CreateO(name_, false, &kNoFollow));
  // The kind is set only on success, so the destructor never removes a file this restorer failed
  // to create.
  if (ProceedError(0)) type_ = FILE_TYPE_REGULAR;
}

// A real folder already at the name is accepted and restored into.
void EasyFileRestorer::CreateDir() {
  dir_->CreateDir(name_, nullptr);
  // Fetched before IsRealFolder, which sends its own request to the directory and may set
  // `error_`; the assignments below then put this error in place.
  Error pending = dir_->GetError();
  if (pending.GetCode() == FileErrors::kAlreadyExists && !IsRealFolder()) {
    // A link, a file or a node at the name: nothing is applied to it and
    // nothing lands behind it; it stays as it is (the kind stays unset).
    error_ = std::move(pending);
    return;
  }
  if (pending.GetCode() != 0 && pending.GetCode() != FileErrors::kAlreadyExists) {
    error_ = std::move(pending);
    return;
  }
  error_ = Common::Success;
  type_ = FILE_TYPE_DIRECTORY;
}

bool EasyFileRestorer::IsRealFolder() {
  std::string path;
  if (!EntryPath(path)) return false;
  struct stat info {};
  // lstat, because stat would follow a symbolic link to a folder and report it as a folder.
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The name is appended without a separator, so the path the directory reports must end in one. On
// failure the error is left in `error_` and `path` is unchanged.
bool EasyFileRestorer::EntryPath(std::string& path) {
  ioctl_system_path request{{IoctlCode("GSYP")}, 0, 0, nullptr, 0, 0};
  dir_->IOCTL(request);
  if (dir_->HasError()) {
    error_ = dir_->GetError();
    return false;
  }
  Common::String fullPath = request.fullPath ? request.fullPath : Common::String();
  fullPath += name_;
  Common::ConvertToUtf8(path, fullPath.c_str(), fullPath.size());
  return true;
}

void EasyFileRestorer::CreateNode(file_type type, u32 mode, u32 major, u32 minor) {
  dir_->CreateDeviceNode(name_, type, mode, major, minor);
  if (ProceedError(0)) type_ = type;
}

void EasyFileRestorer::CreateLink(const u16* target) {
  dir_->CreateSymLink(name_, target, FILE_TYPE_SYMLINK, nullptr);
  if (ProceedError(0)) type_ = FILE_TYPE_SYMLINK;
}

// Missing times are filled in order: with modification 0, creation 500 and access 0, both
// modification and access become 500.
void EasyFileRestorer::SetTimes(i64 modification, i64 creation, i64 access) {
  if (HasError()) return;
  if (modification == 0) modification = creation;
  if (access == 0) access = modification;
  // A regular file is still open and takes its times through the file object; other kinds have
  // none and are addressed by name through the directory.
  if (file_) {
    ioctl_file_times request{{IoctlCode("SFTM")}, modification, creation, access};
    file_->IOCTL(request);
    error_ = TakeError(file_.get());
    return;
  }
  ioctl_entry_times request{{IoctlCode("STME")}, name_, modification, creation, access};
  dir_->IOCTL(request);
  ProceedError(FileErrors::kUnsupported);  // a link keeps its times
}

void EasyFileRestorer::SetMacFlags(u32 flags) {
  std::string path;
  if (!EntryPath(path)) return;
  if (BsdFlags::SetOnPath(path.c_str(), flags) == 0) {
    error_ = Common::Success;
  } else {
    error_ = posix_file::ConvertErrorCode(COMMON_LINE_TAG("SetMacFlags"), FileErrors::kRestoreError,
                                          FileErrors::TextOf(FileErrors::kRestoreError), path.c_str(), nullptr);
  }
}

// CommonRestoreChunkProcessor

CommonRestoreChunkProcessor::CommonRestoreChunkProcessor(ro_dir* dir, const u16* name) : restorer_(dir, name) {}

// Records the error in the restorer as well as returning it, so that the destructor removes a
// half-restored entry.
Error CommonRestoreChunkProcessor::Fail(Error error) {
  restorer_.SetError(error);
  return error;
}

bool CommonRestoreChunkProcessor::ReadExact(i_file* in, void* buffer, std::size_t n, Error& failure) {
  return ReadAll(in, buffer, n, failure);
}

// Without a callback the answer is 0, which FinalSteps treats as a failure.
u32 CommonRestoreChunkProcessor::Ask4SecurityWriting(const restore_file_params& params) {
  if (!params.callback) return 0;
  Error question = FileErrors::Make(COMMON_LINE_TAG("Ask4SecurityWriting"), FileErrors::kSecurityWriteError);
  static const u16 kEmpty[1] = {0};
  return params.callback->QuerySecurityWriting(question, kEmpty);
}

// The loop tests the restorer too, because several steps return success and leave their failure
// there. A null source counts as one without chunks and leads straight to FinalSteps.
Error CommonRestoreChunkProcessor::DoRestore(const restore_file_params& params) {
  while (!restorer_.HasError()) {
    if (Canceled(params.callback)) {
      return Fail(FileErrors::Make(COMMON_LINE_TAG("DoRestore"), FileErrors::kCanceled));
    }
    std::uint8_t type = 0;
    std::unique_ptr<i_file> chunk(params.source ? params.source->NextChunk(type) : nullptr);
    if (!chunk) break;
    Error result = ProcessChunk(type, chunk, params);
    if (result.GetCode()) return Fail(result);
  }
  if (restorer_.HasError()) return restorer_.Pending();
  return FinalSteps(params);
}

Error CommonRestoreChunkProcessor::FinalSteps(const restore_file_params& params) {
  // No chunk created anything, so the entry becomes an empty regular file.
  if (!restorer_.Created()) {
    restorer_.CreateFile();
    if (restorer_.HasError()) return restorer_.Pending();
  }
  ro_dir* dir = restorer_.Dir();
  // 0xFFFFFFFF means that there are no attributes to set.
  if (attributes_ != 0xFFFFFFFF && !restorer_.HasError()) {
    dir->SetDOSAttributes(restorer_.Name(), attributes_);
    restorer_.ProceedError(FileErrors::kUnsupported);
  }
  // Set only now, because writing the contents would change the modification time again. When both
  // are 0 the entry keeps the times it got on creation.
  if (modification_ != 0 || creation_ != 0) restorer_.SetTimes(modification_, creation_, 0);
  // The record's size includes its 20 fixed bytes, so a smaller value means there is no owner or
  // permissions to apply.
  if (posix_.size >= 20) {
    if (!restorer_.HasError()) {
      // Owner before permissions: on Linux a change of owner can clear the set-user-ID and
      // set-group-ID bits, which the permissions then put back.
      dir->SetUnixOwner(restorer_.Name(), posix_.owner, posix_.group);
      restorer_.ProceedError(FileErrors::kUnsupported);
    }
    if (!restorer_.HasError()) {
      dir->SetUnixPermissions(restorer_.Name(), posix_.permissions);
      restorer_.ProceedError(FileErrors::kUnsupported);
    }
    // Answer 2 drops the error and keeps the entry as restored so far; answer 0 leaves the error
    // pending, so the destructor removes the entry unless it is a folder.
    if (restorer_.HasError()) {
      const u32 answer = Ask4SecurityWriting(params);
      if (answer == 2) {
        restorer_.SetError(Common::Success);
        return Common::Success;
      }
      if (answer == 0) return restorer_.Pending();
    }
  }
  if (bsdFlags_ != 0) restorer_.SetMacFlags(bsdFlags_);
  return restorer_.Pending();
}

Error CommonRestoreChunkProcessor::ProcessChunk(std::uint8_t type, std::unique_ptr<i_file>& chunk,
                                                const restore_file_params& params) {
  Error failure;
  switch (type) {
    case BACKUP_CHUNK_ATTRIBUTES: {
      unsigned char word[4];
      if (!ReadExact(chunk.get(), word, sizeof word, failure)) return Fail(failure);
      attributes_ = LittleEndian<u32>(word);
      // Bit 0x10 marks a folder. A failure here or a conflict of kinds is not returned; it waits
      // in the restorer, where DoRestore finds it.
      if ((attributes_ & 0x10) && restorer_.MayCreate(FILE_TYPE_DIRECTORY) && !restorer_.Created()) {
        restorer_.CreateDir();
      }
      return Common::Success;
    }
    case BACKUP_CHUNK_WINDOWS_STREAM:
    case BACKUP_CHUNK_CONTENTS: return RestoreContents(type, chunk, params);
    case BACKUP_CHUNK_UNDEFINED:
      // This chunk carries nothing to create an entry from, so it is accepted only after another
      // chunk has made one.
      if (!restorer_.Created())
        return Fail(FileErrors::Make(COMMON_LINE_TAG("ProcessChunk"), FileErrors::kUnsupported));
      return Common::Success;
    case BACKUP_CHUNK_TIMES: {
      if (params.flags & RESTORE_IGNORE_TIMES) return Common::Success;
      unsigned char times[16];
      if (!ReadExact(chunk.get(), times, sizeof times, failure)) return Fail(failure);
      modification_ = LittleEndian<i64>(times);
      creation_ = LittleEndian<i64>(times + 8);
      return Common::Success;
    }
    case BACKUP_CHUNK_POSIX: return RestorePosixInfo(chunk.get());
    default: return Common::Success;
  }
}

Error CommonRestoreChunkProcessor::RestoreContents(std::uint8_t type, std::unique_ptr<i_file>& chunk,
                                                   const restore_file_params& params) {
  if (!restorer_.Created()) {
    restorer_.CreateFile();
    // Success only means that the chunk was handled; the loop in DoRestore stops on the restorer's
    // error.
    if (restorer_.HasError()) return Common::Success;  // the failure waits in the restorer
  }
  ro_file* file = restorer_.File();
  if (!file) return Common::Success;  // not a regular file
  if (type == BACKUP_CHUNK_CONTENTS) {
    restorer_.SetError(RestorePlainStream(chunk.get(), file, LLONG_MAX, params.callback));
  } else {
    // Takes the chunk away from the caller, so `chunk` is null afterwards and overriding classes
    // must test it.
    std::unique_ptr<i_file> reader = std::move(chunk);
    restorer_.SetError(RestoreWindowsStream(reader.get(), file, params.callback));
  }
  if (!restorer_.HasError()) {
    // Flushing first brings out write errors that show up late, so they still fail the restore.
    file->Flush();
    restorer_.SetError(TakeError(file));
  }
  return Common::Success;
}

// Reads five 32-bit fields, then whatever the size field counts beyond them: a device record has
// size 28, that is 20 fixed bytes and 8 for major and minor.
Error CommonRestoreChunkProcessor::RestorePosixInfo(i_file* in) {
  Error failure;
  unsigned char fixed[20];
  if (!ReadExact(in, fixed, sizeof fixed, failure)) return Fail(failure);
  posix_.size = LittleEndian<u32>(fixed);
  posix_.type = LittleEndian<u32>(fixed + 4);
  posix_.owner = LittleEndian<u32>(fixed + 8);
  posix_.group = LittleEndian<u32>(fixed + 12);
  posix_.permissions = LittleEndian<u32>(fixed + 16);
  // Checked before the allocation below. The limit of 131094 is 20 fixed bytes, a 2-byte length,
  // 131070 bytes of text and a 2-byte zero.
  if (posix_.size > kMaxPosixRecord) return Fail(Corrupted(COMMON_LINE_TAG("ProcessChunk")));
  std::vector<unsigned char> extra(posix_.size > 20 ? posix_.size - 20 : 0);
  if (!extra.empty() && !ReadExact(in, extra.data(), extra.size(), failure)) return Fail(failure);

  const auto type = static_cast<file_type>(posix_.type);
  switch (posix_.type) {
    case FILE_TYPE_REGULAR:
    case FILE_TYPE_DATA:
      // Creates only when no earlier chunk did; a file that already exists is kept, and another
      // kind is recorded as Corrupted.
      if (restorer_.MayCreate(FILE_TYPE_REGULAR) && !restorer_.Created()) restorer_.CreateFile();
      break;
    case FILE_TYPE_CHAR_DEVICE:
    case FILE_TYPE_BLOCK_DEVICE:
      if (extra.size() < 8) return Fail(Corrupted(COMMON_LINE_TAG("ProcessChunk")));
      if (restorer_.MayCreate(type) && !restorer_.Created()) {
        restorer_.CreateNode(type, posix_.permissions, LittleEndian<u32>(extra.data()),
                             LittleEndian<u32>(extra.data() + 4));
      }
      break;
    case FILE_TYPE_FIFO:
    case FILE_TYPE_SOCKET:
      if (restorer_.MayCreate(type) && !restorer_.Created()) restorer_.CreateNode(type, posix_.permissions, 0, 0);
      break;
    case FILE_TYPE_SYMLINK: {
      // A 16-bit length n, then n non-zero units and the zero unit.
      if (extra.size() < 4) return Fail(Corrupted(COMMON_LINE_TAG("ProcessChunk")));
      const std::size_t n = LittleEndian<std::uint16_t>(extra.data());
      // For the target "ab" n is 2, so 2 + 2 * 3 = 8 bytes are needed. This must come before the
      // copy loop, which reads n + 1 units.
      if (extra.size() < 2 + 2 * (n + 1)) return Fail(Corrupted(COMMON_LINE_TAG("ProcessChunk")));
      std::vector<u16> target(n + 1);
      for (std::size_t i = 0; i <= n; ++i) target[i] = LittleEndian<std::uint16_t>(extra.data() + 2 + 2 * i);
      // CreateLink gets a bare pointer, so the text must end in a zero, and a zero inside would
      // silently shorten the target.
      if (target[n] != 0 || std::find(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(n), 0) !=
                                target.begin() + static_cast<std::ptrdiff_t>(n)) {
        return Fail(Corrupted(COMMON_LINE_TAG("ProcessChunk")));
      }
      if (restorer_.MayCreate(FILE_TYPE_SYMLINK) && !restorer_.Created()) restorer_.CreateLink(target.data());
      break;
    }
    case FILE_TYPE_DIRECTORY:
      if (restorer_.MayCreate(FILE_TYPE_DIRECTORY) && !restorer_.Created()) restorer_.CreateDir();
      break;
    default:
      // An unknown kind becomes a regular file only when nothing exists yet. Created() is tested
      // first, so an entry of another kind is not reported as a conflict.
      if (!restorer_.Created() && restorer_.MayCreate(FILE_TYPE_REGULAR)) restorer_.CreateFile();
      break;
  }
  return Common::Success;
}

// Streams

Error RestorePlainStream(i_file* in, ro_file* out, long long size, backup_callback* callback) {
  auto tag = COMMON_LINE_TAG("RestorePlainStream");
  std::vector<unsigned char> block(kBlockSize);
  long long done = 0;
  bool lastWasHole = false;
  // RestoreContents passes LLONG_MAX as the size, so there the end of the input ends the loop.
  while (done < size) {
    if (Canceled(callback)) return FileErrors::Make(tag, FileErrors::kCanceled);
    std::size_t got = 0;
    in->Read(block.data(), static_cast<std::size_t>(std::min<long long>(size - done, kBlockSize)), got);
    if (in->HasError()) return in->GetError();
    if (got == 0) {
      // After two blocks of 16384 bytes, the second all zeros, the position is 32768 but only
      // 16384 bytes were written. Stepping back to 32767 and writing one zero makes the length
      // 32768.
      if (done > 0 && lastWasHole) {
        // The file ends at its full length even when it ends in a hole.
        out->SeekRel(-1);
        const unsigned char zero = 0;
        out->Write(&zero, 1);
      }
      return Common::Success;
    }
    if (Canceled(callback)) return FileErrors::Make(tag, FileErrors::kCanceled);
    // Tests only the bytes just read, since the rest of the block may hold data from the read
    // before.
    lastWasHole = std::all_of(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got),
                              [](unsigned char byte) { return byte == 0; });
    if (lastWasHole) {
      // Skipping forward leaves a gap that reads back as zeros, so blocks of zeros need no write.
      out->SeekRel(static_cast<i64>(got));
    } else {
      out->Write(block.data(), got);
    }
    if (out->HasError()) return out->GetError();
    done += static_cast<long long>(got);
    // Progress counts skipped zeros too, unlike RestoreWindowsStream, which counts only the bytes
    // it writes.
    if (callback) callback->OnProgress(done);
  }
  return Common::Success;
}

Error RestoreWindowsStream(i_file* in, ro_file* out, backup_callback* callback) {
  auto tag = COMMON_LINE_TAG("RestoreWindowsStream");
  constexpr u32 kBackupData = 1, kBackupSparseBlock = 9;
  std::vector<unsigned char> block(kBlockSize);
  // `position` is where the output stands and `end` is where the last block ends; they part only
  // when an empty block moves `end` alone.
  i64 position = 0, end = 0, written = 0;
  Error failure;
  // Exact reads of `count` bytes in blocks, each behind a cancel test; with
  // `copy`, each block is also written out.
  auto move = [&](std::uint64_t count, bool copy) -> bool {
    while (count > 0) {
      if (Canceled(callback)) {
        failure = FileErrors::Make(tag, FileErrors::kCanceled);
        return false;
      }
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, kBlockSize));
      if (!ReadAll(in, block.data(), n, failure)) return false;
      count -= n;
      // Without `copy` the bytes are read and dropped, which is how unwanted streams are passed
      // over.
      if (!copy) continue;
      if (Canceled(callback)) {
        failure = FileErrors::Make(tag, FileErrors::kCanceled);
        return false;
      }
      out->Write(block.data(), n);
      if (out->HasError()) {
        failure = out->GetError();
        return false;
      }
      written += static_cast<i64>(n);
      if (callback) callback->OnProgress(written);
    }
    return true;
  };
  for (;;) {
    unsigned char header[20];
    std::size_t got = 0;
    in->Read(header, sizeof header, got);
    if (in->HasError()) return in->GetError();
    if (got == 0) break;
    // The input may end only between streams; a partial header means it was cut off.
    if (got != sizeof header) return FileErrors::Make(tag, FileErrors::kEndOfFile);
    const u32 id = LittleEndian<u32>(header);
    const i64 size = LittleEndian<i64>(header + 8);
    const u32 nameSize = LittleEndian<u32>(header + 16);
    // Streams of other kinds and named ones are skipped, name first and then data. A negative size
    // turns into a huge count, so skipping it runs into the end of the input and fails.
    if ((id != kBackupData && id != kBackupSparseBlock) || nameSize != 0) {
      if (!move(nameSize, false) || !move(static_cast<std::uint64_t>(size), false)) return failure;
      continue;
    }
    i64 offset = 0, length = size;
    if (id == kBackupSparseBlock) {
      // The size of a sparse block includes the 8-byte offset in front of its data: size 4104 with
      // offset 65536 puts 4096 bytes at 65536 and moves `end` to 69632.
      if (size < 8) return FileErrors::Make(tag, FileErrors::kCorrupted);
      unsigned char start[8];
      if (!ReadAll(in, start, sizeof start, failure)) return failure;
      offset = LittleEndian<i64>(start);
      length = size - 8;
    }
    // Blocks must come in rising order without overlap, as the output only moves forward; a plain
    // data stream has offset 0 and so can't follow stored bytes. The negative length is ruled out
    // first, because the subtraction would overflow with it.
    if (offset < end || length < 0 || offset > INT64_MAX - length) return FileErrors::Make(tag, FileErrors::kCorrupted);
    end = offset + length;
    if (length == 0) continue;
    if (offset > position) {
      out->SeekRel(offset - position);  // a hole
      if (out->HasError()) return out->GetError();
    }
    if (!move(static_cast<std::uint64_t>(length), true)) return failure;
    position = end;
  }
  // With `position` 4096 and `end` 10000 the seek is 5903 bytes, to 9999, and the single zero
  // written there makes the length 10000.
  if (end > position) {  // a last empty block sets the file's length
    out->SeekRel(end - position - 1);
    const unsigned char zero = 0;
    out->Write(&zero, 1);
    if (out->HasError()) return out->GetError();
  }
  return Common::Success;
}

}  // namespace RestoreHelpers
