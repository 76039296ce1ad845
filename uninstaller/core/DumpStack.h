// Stack dumps: one formatted line per frame of the calling thread, handed to
// a callback. Any thread may call it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Common {

struct DumpStackParam {
  uint32_t reserved;    // not used on this platform
  uint32_t frameCount;  // frames to capture at most
  // Called once per frame from the innermost (index 0 is DumpStack itself);
  // false stops the dump.
  bool (*callback)(unsigned index, const char* line, void* context);
  void* context;
};

// Captures up to frameCount return addresses and calls the callback for
// each. A frame whose symbol is known is laid out in three columns: the
// frame (index, image, address), the demangled name (or the raw name
// followed by "()" when it does not demangle) and the offset; any other
// frame as the system's line. Lines are cut at 4095 bytes. The callback's
// last answer; false when no frame could be captured.
bool DumpStack(const DumpStackParam& param);

// Test seam: symbol lines in the C library's form
// ("image(symbol+offset) [address]") used in place of the captured stack;
// null goes back to the captured stack. The vector must outlive its use.
void SetStackSymbolLinesForTest(const std::vector<std::string>* lines);

}  // namespace Common
