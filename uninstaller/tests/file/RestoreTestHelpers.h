/*
 * Turns plain values into chunks, each a pair of type number and body, and sends them through a
 * posix_dir. Restore wraps a chunk list as a source, while Backup fills a target whose chunks can
 * be restored later. Both return the error that the directory holds after the request. The
 * builders compute the length fields from their arguments, so a test for a malformed record has to
 * spell out the wrong bytes itself.
 */
#pragma once
// Chunks built by hand, and "BKUP" and "RSTR" through a POSIX directory.
#include <string>
#include <utility>

#include "FileTestHelpers.h"
#include "file/ioctl_codes.h"
#include "file/posix_dir.h"
#include "support/MemoryChunks.h"

namespace FileTest {

using Chunks = UninstallerTest::MemoryChunkSource::Chunks;
using UninstallerTest::Le16;
using UninstallerTest::Le32;
using UninstallerTest::Le64;
using UninstallerTest::MemoryChunkSource;
using UninstallerTest::MemoryChunkTarget;
using UninstallerTest::RecordingCallback;

// "RSTR" of `name` in `dir`.
inline Common::Error Restore(posix_dir& dir, const std::string& name, const Chunks& chunks,
                             RecordingCallback* callback = nullptr, u32 flags = 0) {
  MemoryChunkSource source(chunks);
  restore_file_params params{&source, callback, flags};
  // Must outlive the IOCTL call, because the request holds only a pointer into this string.
  const Common::String wide = W(name);
  ioctl_restore request{{IoctlCode("RSTR")}, &params, wide.c_str()};
  dir.IOCTL(request);
  return dir.GetError();
}

inline Common::Error Backup(posix_dir& dir, file_identifier* id, MemoryChunkTarget& target) {
  backup_file_params params{&target, nullptr, 0};
  ioctl_backup request{{IoctlCode("BKUP")}, &params, id};
  dir.IOCTL(request);
  return dir.GetError();
}

inline std::pair<std::uint8_t, std::string> Attributes(u32 word) { return {1, Le32(word)}; }
inline std::pair<std::uint8_t, std::string> Times(i64 modification, i64 creation = 0) {
  return {5, Le64(static_cast<u64>(modification)) + Le64(static_cast<u64>(creation))};
}
inline std::pair<std::uint8_t, std::string> Posix(u32 type, u32 mode, const std::string& extra = "", u32 owner = 0,
                                                  u32 group = 0) {
  // The record length counts its own four bytes: five 32-bit fields make 20, plus the extra.
  return {6, Le32(static_cast<u32>(20 + extra.size())) + Le32(type) + Le32(owner) + Le32(group) + Le32(mode) + extra};
}
inline std::string LinkText(const std::string& text) {
  std::string out = Le16(static_cast<std::uint16_t>(text.size()));
  // The cast keeps a byte above 0x7F from being sign-extended into a unit such as 0xFFE9.
  for (char c : text) out += Le16(static_cast<unsigned char>(c));
  return out + Le16(0);
}
inline std::string Xattr(const std::string& name, const std::string& value) {
  return Le16(static_cast<std::uint16_t>(name.size() + 1)) + Le64(value.size()) + name + std::string(1, '\0') + value;
}
// One WIN32_STREAM_ID header and what follows it.
inline std::string WinStream(u32 id, const std::string& name, const std::string& data) {
  return Le32(id) + Le32(0) + Le64(data.size()) + Le32(static_cast<u32>(name.size())) + name + data;
}
// The stream size includes the 8-byte offset, so three bytes of data give a size of 11.
inline std::string Sparse(u64 offset, const std::string& data) { return WinStream(9, "", Le64(offset) + data); }

}  // namespace FileTest
