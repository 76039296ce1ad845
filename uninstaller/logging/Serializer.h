// The tagged byte stream in which channel records travel between processes:
// every value is a four-byte tag and the value, integers little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Logging {

namespace Tag {
constexpr char DwordSignature[5] = "dwrd";
constexpr char BoolSignature[5] = "bool";
constexpr char StringSignature[5] = "str ";
}  // namespace Tag

// A growable byte buffer.
class Serializer {
 public:
  void WriteDword(uint32_t value);
  void WriteBool(bool value);
  void WriteString(const std::string& value);

  const std::vector<uint8_t>& Data() const { return data_; }

 private:
  void WriteTag(const char* tag);
  void WriteRaw(uint32_t value);

  std::vector<uint8_t> data_;
};

// Reads values from a byte range (not owned). A reader that meets a tag
// other than the expected one throws, as uint64_t, the position where that
// tag began; one that meets the end of the range throws the current
// position. Nothing is read past the range.
class Deserializer {
 public:
  Deserializer(const void* data, size_t length) : data_(static_cast<const uint8_t*>(data)), length_(length) {}

  void CheckType(const char* tag);
  uint32_t ReadDword();
  bool ReadBool();
  std::string ReadString();

  size_t Position() const { return position_; }

 private:
  uint32_t ReadRaw();
  void Need(size_t count) const;

  const uint8_t* data_;
  size_t length_;
  size_t position_ = 0;
};

}  // namespace Logging
