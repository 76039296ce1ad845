#include "core/ExePath.h"

#include <unistd.h>

#include <cstring>
#include <mutex>

namespace {

// Filled once by FillExePath (or by the test seam), then only read.
char exePath[4096];
std::once_flag exePathOnce;

void FillExePath() {
  const ssize_t n = readlink("/proc/self/exe", exePath, sizeof exePath);
  // A path that fills the buffer may have been cut: report none instead of
  // the name of another file.
  exePath[(n > 0 && static_cast<size_t>(n) < sizeof exePath) ? n : 0] = '\0';
}

// Length of the valid UTF-8 sequence at text[0..length), 0 when it is not one.
size_t SequenceLength(const unsigned char* text, size_t length, char32_t& codePoint) {
  static const struct {
    unsigned char mask, lead;
    size_t size;
    char32_t minimum;
  } kForms[] = {{0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};
  for (const auto& form : kForms) {
    if ((text[0] & form.mask) != form.lead) continue;
    if (length < form.size) return 0;
    char32_t value = text[0] & static_cast<unsigned char>(~form.mask);
    for (size_t i = 1; i < form.size; ++i) {
      if ((text[i] & 0xC0) != 0x80) return 0;
      value = (value << 6) | (text[i] & 0x3F);
    }
    const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    if (value < form.minimum || value > 0x10FFFF || surrogate) return 0;
    codePoint = value;
    return form.size;
  }
  return 0;
}

}  // namespace

const char* DoGetExeFullPath() {
  std::call_once(exePathOnce, FillExePath);
  return exePath;
}

namespace Common {

String GetModulePath() {
  const auto* text = reinterpret_cast<const unsigned char*>(DoGetExeFullPath());
  const size_t length = std::strlen(reinterpret_cast<const char*>(text));
  String path;
  path.reserve(length);
  for (size_t i = 0; i < length;) {
    char32_t codePoint = text[i];
    const size_t size = text[i] < 0x80 ? 1 : SequenceLength(text + i, length - i, codePoint);
    if (size == 0) {
      path.push_back(text[i++]);  // not UTF-8: the byte's own value
      continue;
    }
    i += size;
    if (codePoint < 0x10000) {
      path.push_back(static_cast<unsigned short>(codePoint));
    } else {
      codePoint -= 0x10000;
      path.push_back(static_cast<unsigned short>(0xD800 | (codePoint >> 10)));
      path.push_back(static_cast<unsigned short>(0xDC00 | (codePoint & 0x3FF)));
    }
  }
  return path;
}

void SetExeFullPathForTest(const char* path) {
  std::call_once(exePathOnce, FillExePath);
  const size_t length = std::strlen(path);
  if (length >= sizeof exePath) return;
  std::memcpy(exePath, path, length + 1);
}

}  // namespace Common
