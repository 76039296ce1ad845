#pragma once
// The one-file restore: rebuilds a directory entry from the chunks of the
// backup (file/BackupHelpers.h), read from a chunk source. The entry is
// created with the kind the chunks name (later chunks must agree, else
// 0x4000D), contents are written with all-zero blocks left as holes, and then
// attributes, times, owner and permissions are applied. A failed restore
// removes what it created, unless it is a folder.
#include <cstdint>
#include <memory>
#include <string>

#include "file/dir.h"
#include "file/file_backup_stream.h"

namespace RestoreHelpers {

// The entry being restored: its kind once created, the open regular file,
// and the restore's pending error. Removes a created entry other than a
// folder when destroyed with an error pending.
class EasyFileRestorer {
 public:
  // `dir` and `name` stay the caller's and must outlive the restorer.
  EasyFileRestorer(ro_dir* dir, const u16* name);
  ~EasyFileRestorer();
  EasyFileRestorer(const EasyFileRestorer&) = delete;
  EasyFileRestorer& operator=(const EasyFileRestorer&) = delete;

  // True when nothing is created yet or the entry has this kind; otherwise
  // the error becomes 0x4000D.
  bool MayCreate(file_type type);
  // Takes the directory's pending error: none, or the tolerated code (0
  // tolerates nothing), makes the error success and answers true; any other
  // becomes the error.
  bool ProceedError(u32 tolerated);
  // A modification time of 0 takes the creation time, an access time of 0 the
  // modification time. Through the open file, else by name (a link keeps its
  // times without failing the restore). Nothing while an error is pending.
  void SetTimes(i64 modification, i64 creation, i64 access);
  // BSD flags on the entry itself; Linux has none (0x4000E for any flag).
  void SetMacFlags(u32 flags);

  // Creation steps; each fixes the entry's kind when it succeeds. A regular
  // file is never created through a link standing at the name, and an
  // existing file with more than one link is refused (0x4000A). An existing
  // entry is taken as the folder only when it is a real folder (not a link
  // to one); anything else fails with 0x40013 and is left as it is.
  void CreateFile();
  void CreateDir();
  void CreateNode(file_type type, u32 mode, u32 major, u32 minor);
  void CreateLink(const u16* target);

  bool Created() const { return type_ != kNothing; }
  ro_file* File() { return file_.get(); }
  ro_dir* Dir() { return dir_; }
  const u16* Name() const { return name_; }
  const Common::Error& Pending() const { return error_; }
  bool HasError() const { return error_.GetCode() != 0; }
  void SetError(Common::Error error) { error_ = std::move(error); }

 private:
  static constexpr std::int64_t kNothing = -1;

  // True when the entry at the name is a folder itself (lstat); a failing
  // "GSYP" becomes the error.
  bool IsRealFolder();
  // The entry's full path in UTF-8 ("GSYP" of the directory and the name);
  // false, with the directory's error taken as the restorer's, when "GSYP"
  // fails.
  bool EntryPath(std::string& path);

  std::int64_t type_ = kNothing;  // the created kind, kNothing before
  ro_dir* dir_;
  const u16* name_;
  std::unique_ptr<ro_file> file_;  // the created regular file
  Common::Error error_;
};

class RestoreChunkProcessor {
 public:
  virtual ~RestoreChunkProcessor() = default;
  // One chunk; may take the reader out of `chunk`.
  virtual Common::Error ProcessChunk(std::uint8_t type, std::unique_ptr<i_file>& chunk,
                                     const restore_file_params& params) = 0;
  // Every chunk of the source, then the final steps.
  virtual Common::Error DoRestore(const restore_file_params& params) = 0;
};

// Chunks 1 to 6.
class CommonRestoreChunkProcessor : public RestoreChunkProcessor {
 public:
  CommonRestoreChunkProcessor(ro_dir* dir, const u16* name);
  Common::Error ProcessChunk(std::uint8_t type, std::unique_ptr<i_file>& chunk,
                             const restore_file_params& params) override;
  Common::Error DoRestore(const restore_file_params& params) override;
  // 0 without a callback, else the callback's answer to 0x40023.
  u32 Ask4SecurityWriting(const restore_file_params& params);

 protected:
  // The fixed part of chunk 6.
  struct PosixInfo {
    u32 size = 0;  // 0 until the chunk arrives
    u32 type = 0;
    u32 owner = 0;
    u32 group = 0;
    u32 permissions = 0;
  };

  // Sets `error` as the restorer's error and returns it.
  Common::Error Fail(Common::Error error);
  // Exact read; a shortfall or failure is the reader's error.
  static bool ReadExact(i_file* in, void* buffer, std::size_t n, Common::Error& failure);

  i64 modification_ = 0;
  i64 creation_ = 0;
  u32 attributes_ = 0xFFFFFFFF;  // until chunk 1 arrives
  u32 bsdFlags_ = 0;
  PosixInfo posix_;
  EasyFileRestorer restorer_;

 private:
  Common::Error RestoreContents(std::uint8_t type, std::unique_ptr<i_file>& chunk, const restore_file_params& params);
  Common::Error RestorePosixInfo(i_file* in);
  Common::Error FinalSteps(const restore_file_params& params);
};

// Copies up to `size` bytes from `in` to `out`; all-zero blocks of 16384
// bytes become holes. A chunk shorter than `size` ends the copy.
Common::Error RestorePlainStream(i_file* in, ro_file* out, long long size, backup_callback* callback);
// Writes the data and sparse blocks of a Windows BackupRead stream into
// `out`; other and named streams are skipped.
Common::Error RestoreWindowsStream(i_file* in, ro_file* out, backup_callback* callback);

}  // namespace RestoreHelpers
