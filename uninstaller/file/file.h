#pragma once
// The file interfaces. A rio_file is at the same time an i_file, si_file,
// ri_file, o_file and ro_file, with one raccess_file/sized_file part and one
// file_object part.
//
// Read and Write may move fewer bytes than asked for without an error (end of
// file, full disk); the exact Read and Write turn a shortfall into an error.
// While an error is pending, implementations do nothing in Read, Write,
// Flush, Truncate and the lock operations (0 bytes), so the first failure of a
// sequence stays pending until GetError() takes it.
#include <cstddef>

#include "file/file_object.h"

class i_file : public virtual file_object {
 public:
  // Reads up to n bytes; `got` is how many arrived (0 at the end of the file).
  virtual void Read(void* buffer, std::size_t n, std::size_t& got) = 0;
  ~i_file() override = default;
  // Exact read: a shortfall with no error pending stores 0x40002 (end of file).
  void Read(void* buffer, std::size_t n);
};

class o_file : public virtual file_object {
 public:
  // Writes up to n bytes; `written` is how many were taken.
  virtual void Write(const void* buffer, std::size_t n, std::size_t& written) = 0;
  // Default: nothing.
  virtual void Flush();
  ~o_file() override = default;
  // Exact write: a shortfall with no error pending stores 0x40004 (disk full).
  void Write(const void* buffer, std::size_t n);
};

class sized_file : public virtual file_object {
 public:
  virtual void Rewind() = 0;
  virtual i64 Size() = 0;
  ~sized_file() override = default;
};

// Sequential input file.
class si_file : public i_file, public virtual sized_file {};

// Random-access file.
class raccess_file : public virtual sized_file {
 public:
  // Seek(0).
  void Rewind() override;
  // The end's offset; the position is the same afterwards.
  i64 Size() override;
  // Each returns the new position (0 after a failure).
  virtual i64 Seek(i64 position) = 0;
  virtual i64 SeekRel(i64 delta) = 0;
  virtual i64 SeekEnd(i64 delta) = 0;
  // Releases a range locked with exactly this offset and length.
  virtual void Unlock(i64 offset, i64 length) = 0;
};

// Random-access input file. Length 0 locks to the end of the file; `wait`
// waits for other holders instead of failing at once.
class ri_file : public si_file, public virtual raccess_file {
 public:
  virtual void LockShared(i64 offset, i64 length, bool wait) = 0;
};

// Random-access output file.
class ro_file : public o_file, public virtual raccess_file {
 public:
  virtual void Truncate(i64 size) = 0;
  virtual void LockExclusive(i64 offset, i64 length, bool wait) = 0;
};

// Read-write file.
class rio_file : public ri_file, public ro_file {
 public:
  using i_file::Read;
  using o_file::Write;
};

// Positional read that neither moves the file position nor looks at or sets
// the pending error: the outcome is the result.
class pread_file {
 public:
  virtual ~pread_file() = default;
  virtual Common::Error Pread(void* buffer, i64 offset, std::size_t n, std::size_t& got) = 0;
};
