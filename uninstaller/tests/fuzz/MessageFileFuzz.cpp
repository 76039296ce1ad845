#include <cstring>
#include <string>
#include <vector>

#include "core/FormatMessage.h"
#include "core/MessageTable.h"
#include "core/MessageTexts.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/FuzzTargets.h"

namespace UninstallerFuzz {

namespace {

#define UNINSTALLER_FUZZ_SKIP(id, offset, text)
#define UNINSTALLER_FUZZ_OFFSET(id, offset, text) offset,
constexpr unsigned kWideIds[] = {KORVANE_MESSAGE_TEXTS(UNINSTALLER_FUZZ_OFFSET, UNINSTALLER_FUZZ_SKIP)};
#undef UNINSTALLER_FUZZ_SKIP
#undef UNINSTALLER_FUZZ_OFFSET

// Fills a message text's placeholders as callers do: texts, a count, a size.
void Format(const unsigned short* markup) {
  Fdisk::FormatMessage message(markup);
  const Common::String name = {u'f', u'i', u'l', u'e'};
  message << name << 3 << 1536 << name << -7;
}

}  // namespace

void FuzzMessageFile(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == '{') {
    // A message text: UTF-16 units from byte pairs, ended by a zero unit.
    std::vector<unsigned short> markup(size / 2 + 1, 0);
    std::memcpy(markup.data(), data, size / 2 * 2);
    Format(markup.data());
    return;
  }
  // The table as the loader takes it: a copy of its own, at an aligned address.
  std::vector<unsigned char> table(data, data + size);
  if (!Common::IsUsableMessageTable(table.data(), static_cast<unsigned>(table.size()))) return;
  for (unsigned id : kWideIds) {
    std::uint32_t distance = 0;
    std::memcpy(&distance, table.data() + id, sizeof distance);
    Format(reinterpret_cast<const unsigned short*>(table.data() + id + distance));
  }
}

Seeds FuzzMessageFileSeeds() {
  const std::string builtIn(reinterpret_cast<const char*>(DefaultTexts), DefaultTextsSize);
  auto wide = [](const std::string& text) {
    std::string out;
    for (char c : text) out += std::string{c, '\0'};
    return out;
  };
  return {
      builtIn,
      builtIn.substr(0, 1024),
      wide("{0} of {1}: {2,bytesize,1} {3,choice,0#none|1#one|1<many {3}} {4,currency,2} {5,unknown} {x"),
      wide("{1,choice,{0}#{0,simple}|3<{2,bytesize,12}}{0,bytesize,-1}{4,choice,-7#m|0<p}"),
  };
}

}  // namespace UninstallerFuzz
