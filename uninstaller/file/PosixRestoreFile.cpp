/*
 * Restores one entry of a directory from its backup chunks on a POSIX system. PosixRestoreFile
 * checks the name, asks the directory for its full path and hands control to DoRestore of the base
 * class, which calls ProcessChunk for each chunk. The override lets the base class handle a chunk
 * first, then sets extended attributes at once but only remembers BSD flags, which the base class
 * applies in its final steps.
 */
#include "file/PosixRestoreFile.h"

#include <sys/xattr.h>

#include <cstring>
#include <string>
#include <vector>

#include "file/FileErrors.h"
#include "file/file_names.h"
#include "file/ioctl_codes.h"
#include "file/posix_file.h"

namespace {

using Common::Error;

// Bounds of what a backup writes and Linux allows.
constexpr std::uint16_t kMaxAttributeName = 256;  // with its zero byte
// Both limits are checked before the buffers are allocated, so a damaged length can't ask for a
// huge block.
constexpr std::uint64_t kMaxAttributeValue = 65536;
const char kMacAcl[] = "com.apple.system.Security";
const char kRootless[] = "com.apple.rootless";

// The name is appended to the directory's path, so "a/b" or ".." would lead to an entry elsewhere.
// Names such as ".a" and "..." pass.
bool OnePathComponent(const u16* name) {
  if (!name || !*name) return false;
  for (const u16* c = name; *c; ++c) {
    if (*c == u'/') return false;
  }
  const bool dot = name[0] == u'.' && name[1] == 0;
  const bool dotDot = name[0] == u'.' && name[1] == u'.' && name[2] == 0;
  return !dot && !dotDot;
}

class PosixRestoreChunkProcessor : public RestoreHelpers::CommonRestoreChunkProcessor {
 public:
  // `name_` keeps the pointer, not a copy, so the caller's name must outlive the processor.
  PosixRestoreChunkProcessor(ro_dir* dir, const u16* name) : CommonRestoreChunkProcessor(dir, name), name_(name) {}

  // The directory's full path, ending in "/".
  void SetDirectoryPath(const u16* path) { directory_ = path; }

  Error ProcessChunk(std::uint8_t type, std::unique_ptr<i_file>& chunk, const restore_file_params& params) override {
    if (directory_.empty()) return FileErrors::Make(COMMON_LINE_TAG("ProcessChunk"), FileErrors::kReadError);
    Error result = CommonRestoreChunkProcessor::ProcessChunk(type, chunk, params);
    // The base class moves a Windows stream chunk out of `chunk`, which is why it can be null here
    // without an error.
    if (result.GetCode() || !chunk) return result;
    if (type == BACKUP_CHUNK_XATTRS) return RestoreAttributes(chunk.get());
    if (type == BACKUP_CHUNK_BSD_FLAGS) {
      unsigned char flags[4];
      Error ignored;
      // A chunk 10 that is too short is ignored, and the flags stay as they were.
      if (ReadExact(chunk.get(), flags, sizeof flags, ignored)) {
        bsdFlags_ = u32{flags[0]} | u32{flags[1]} << 8 | u32{flags[2]} << 16 | u32{flags[3]} << 24;
      }
    }
    // Chunk 9 (a Mac ACL as text) and chunk 8: nothing to apply here.
    return Common::Success;
  }

 private:
  // Empty when the conversion fails; setting an attribute on an empty path then fails as well.
  std::string Path() const {
    std::unique_ptr<char[]> path(ConvertFileNameToASCII((directory_ + name_).c_str()));
    return path ? path.get() : std::string();
  }

  // Records of a 16-bit name length (with its zero), a 64-bit value length,
  // the name and the value, until the chunk ends.
  Error RestoreAttributes(i_file* in) {
    auto tag = COMMON_LINE_TAG("ProcessChunk");
    const std::string path = Path();
    for (;;) {
      unsigned char header[10];
      std::size_t got = 0;
      in->Read(header, sizeof header, got);
      if (in->HasError()) return in->GetError();
      // The chunk may end only between records: no bytes is the normal end, 1 to 9 bytes are a
      // cut-off header.
      if (got == 0) return Common::Success;
      if (got != sizeof header) return FileErrors::Make(tag, FileErrors::kEndOfFile);
      const std::uint16_t nameLength = static_cast<std::uint16_t>(header[0] | header[1] << 8);
      std::uint64_t valueLength = 0;
      for (int i = 0; i < 8; ++i) valueLength |= std::uint64_t{header[2 + i]} << (8 * i);
      if (nameLength > kMaxAttributeName || valueLength > kMaxAttributeValue) {
        return FileErrors::Make(tag, FileErrors::kCorrupted);
      }
      // One byte more than the record gives, so strcmp and lsetxattr find a zero even if the
      // stored name has none.
      std::vector<char> name(nameLength + 1u, 0);
      std::vector<char> value(static_cast<std::size_t>(valueLength));
      Error failure;
      if (!ReadExact(in, name.data(), nameLength, failure)) return failure;
      if (!value.empty() && !ReadExact(in, value.data(), value.size(), failure)) return failure;
      if (std::strcmp(name.data(), kMacAcl) == 0) continue;  // Mac ACLs do not exist here
      // The entry must exist by now; a backup writes chunk 7 after the common chunks that create
      // it. Flags 0 create the attribute or replace an existing one. The first failure ends the
      // loop, and attributes already set stay.
      if (lsetxattr(path.c_str(), name.data(), value.data(), value.size(), 0) != 0 &&
          std::strcmp(name.data(), kRootless) != 0) {
        return posix_file::ConvertErrorCode(tag, FileErrors::kWriteError, FileErrors::TextOf(FileErrors::kWriteError),
                                            path.c_str(), name.data());
      }
    }
  }

  Common::String directory_;
  const u16* name_;
};

}  // namespace

Error PosixRestoreFile(ro_dir* dir, const unsigned short* name, const restore_file_params& params) {
  if (!OnePathComponent(name)) return FileErrors::Make(COMMON_LINE_TAG("PosixRestoreFile"), FileErrors::kOpenError);
  PosixRestoreChunkProcessor processor(dir, name);
  ioctl_system_path request{{IoctlCode("GSYP")}, 0, 0, nullptr, 0, 0};
  dir->IOCTL(request);
  // A failing "GSYP" leaves its error on the directory and every chunk fails.
  if (!dir->HasError() && request.fullPath) processor.SetDirectoryPath(request.fullPath);
  return processor.DoRestore(params);
}
