#pragma once
// A sequential input file over bytes in memory (not copied: they must
// outlive the file). Lets the XML readers parse a buffer, e.g. for fuzzing.
#include <cstring>

#include "file/file.h"

class memory_file : public si_file {
 public:
  memory_file(const void* data, std::size_t size) : data_(static_cast<const unsigned char*>(data)), size_(size) {}

  void Read(void* buffer, std::size_t n, std::size_t& got) override {
    got = 0;
    if (HasError()) return;
    got = n < size_ - position_ ? n : size_ - position_;
    if (got) std::memcpy(buffer, data_ + position_, got);
    position_ += got;
  }
  using i_file::Read;
  void Rewind() override { position_ = 0; }
  i64 Size() override { return static_cast<i64>(size_); }

 private:
  const unsigned char* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};
