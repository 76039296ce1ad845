/*
 * Appends tagged values to a byte vector and reads them back from a borrowed range. The stream
 * holds no field names or counts, so a reader must ask for the values in the order they were
 * written. Each read checks the tag, then the bytes left, and only then moves the position.
 */
#include "logging/Serializer.h"

#include <cstring>

#include "logging/ByteOrder.h"

namespace Logging {

void Serializer::WriteTag(const char* tag) { data_.insert(data_.end(), tag, tag + 4); }

void Serializer::WriteRaw(uint32_t value) {
  uint8_t bytes[4];
  WriteLittleEndian(bytes, value);
  data_.insert(data_.end(), bytes, bytes + 4);
}

void Serializer::WriteDword(uint32_t value) {
  WriteTag(Tag::DwordSignature);
  WriteRaw(value);
}

void Serializer::WriteBool(bool value) {
  WriteTag(Tag::BoolSignature);
  data_.push_back(value ? 1 : 0);
}

void Serializer::WriteString(const std::string& value) {
  WriteTag(Tag::StringSignature);
  // The length carries no tag of its own: "ab" takes 4 + 4 + 2 = 10 bytes.
  WriteRaw(static_cast<uint32_t>(value.size()));
  data_.insert(data_.end(), value.begin(), value.end());
}

void Deserializer::Need(size_t count) const {
  // position_ never passes length_, so the subtraction can't wrap, whereas position_ + count
  // could.
  if (length_ - position_ < count) throw static_cast<uint64_t>(position_);
}

void Deserializer::CheckType(const char* tag) {
  Need(4);
  if (memcmp(data_ + position_, tag, 4) != 0) throw static_cast<uint64_t>(position_);
  position_ += 4;
}

uint32_t Deserializer::ReadRaw() {
  Need(4);
  uint32_t value = ReadLittleEndian(data_ + position_);
  position_ += 4;
  return value;
}

uint32_t Deserializer::ReadDword() {
  CheckType(Tag::DwordSignature);
  return ReadRaw();
}

bool Deserializer::ReadBool() {
  CheckType(Tag::BoolSignature);
  Need(1);
  return data_[position_++] != 0;
}

std::string Deserializer::ReadString() {
  CheckType(Tag::StringSignature);
  uint32_t size = ReadRaw();
  // Checked before the string is built, so a huge length throws instead of allocating.
  Need(size);
  std::string value(reinterpret_cast<const char*>(data_ + position_), size);
  position_ += size;
  return value;
}

}  // namespace Logging
