#pragma once
// An output file that collects everything written into memory.
#include <vector>

#include "file/file.h"

template <typename T>
class buf_ofile : public o_file {
 public:
  using o_file::Write;
  // Appends all n bytes, even while an error is pending; never fails.
  void Write(const void* buffer, std::size_t n, std::size_t& written) override {
    const T* begin = static_cast<const T*>(buffer);
    data_.insert(data_.end(), begin, begin + n / sizeof(T));
    written = n;
  }
  const std::vector<T>& Data() const { return data_; }

 private:
  std::vector<T> data_;
};
