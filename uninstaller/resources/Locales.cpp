// Locale codes, detection and the process's locale list.
#include <cstdlib>
#include <cstring>

#include "core/StringConversion.h"
#include "file/dir.h"
#include "resources/LanguageSwitchData.h"
#include "resources/PreferredLanguages.h"
#include "resources/ResourceApi.h"

namespace Common {
namespace {

struct LocaleMapping {
  const char* source;
  const char* supported;
};
// Rows match by prefix and the first match wins. Without a matching row a regional code shrinks to
// its language, so "zh_CN" gives "zh".
constexpr LocaleMapping kLocaleMapping[] = {
    {"zh_TW", "zh_TW"},   {"zh_HK", "zh_TW"}, {"zh_MO", "zh_TW"},
    {"zh_Hant", "zh_TW"}, {"en_UK", "en_UK"}, {"en_GB", "en_UK"},
};

struct Fallback {
  const char* locale;
  const char* fallback;
};
// Compared whole, unlike the prefixes above. No fallback here has a row of its own, so the
// recursion in AddLocales needs at most one extra round.
constexpr Fallback kFallbacks[] = {{"zh_TW", "zh"}, {"es", "es_ES"}, {"pt_BR", "pt"}};

constexpr std::size_t kMaxLocaleLength = 63;  // what a 64-byte buffer holds

std::string GetFallbackLocale(const std::string& locale) {
  for (const Fallback& row : kFallbacks) {
    if (locale == row.locale) return row.fallback;
  }
  return {};
}

// Dashes become underscores before the lookup, so "zh-Hant-TW" matches the row "zh_Hant" and gives
// "zh_TW". An item over 63 bytes is dropped, while one shorter than two bytes is kept as an empty
// string.
void AddMapped(std::vector<std::string>& raw, std::string item) {
  if (item.size() > kMaxLocaleLength) return;
  for (char& c : item) {
    if (c == '-') c = '_';
  }
  raw.push_back(ToSupportedLocale(item.c_str()));
}

// Every run of regional codes of one language is followed by the bare
// language.
std::vector<std::string> Group(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  // The language whose regional codes are being copied and whose bare code is still owed. The
  // input zh_TW, en_UK, de gives zh_TW, zh, en_UK, en, de.
  std::string pending;
  for (const std::string& item : raw) {
    if (item.size() != 2) {
      if (!pending.empty() && item.compare(0, 2, pending) == 0) {
        out.push_back(item);
        continue;
      }
      if (!pending.empty()) out.push_back(pending);
      pending = item.substr(0, 2);
      out.push_back(item);
    } else {
      // A bare code right after its own run comes out twice: zh_TW, zh gives zh_TW, zh, zh.
      // AddLocales drops the repeat.
      if (!pending.empty()) {
        out.push_back(pending);
        pending.clear();
      }
      out.push_back(item);
    }
  }
  if (!pending.empty()) out.push_back(pending);
  return out;
}

void AddLocales(std::vector<std::string>& list, const std::vector<std::string>& entries) {
  std::vector<std::string> fallbacks;
  for (const std::string& entry : entries) {
    bool present = false;
    for (const std::string& known : list) present = present || known == entry;
    if (present) continue;
    list.push_back(entry);
    std::string fallback = GetFallbackLocale(entry);
    if (!fallback.empty()) fallbacks.push_back(std::move(fallback));
  }
  // Fallbacks wait until the whole batch is in, so they rank below the detected locales: es, de
  // gives es, de, es_ES.
  if (!fallbacks.empty()) AddLocales(list, fallbacks);
}

}  // namespace

std::string ToSupportedLocale(const char* locale) {
  if (!locale || std::strlen(locale) < 2) return {};
  for (const LocaleMapping& row : kLocaleMapping) {
    if (std::strncmp(locale, row.source, std::strlen(row.source)) == 0) return row.supported;
  }
  return std::string(locale, 2);
}

std::vector<std::string> AutodetectLocales() {
  std::vector<std::string> raw;
  if (const char* list = secure_getenv("KORVANE_LANGUAGE_LIST")) {
    const std::string text = list;
    // The <= lets the piece after the last separator through, even an empty one. "de;fr" has
    // length 5, so start goes 0, 3, 6 and the loop ends.
    for (std::size_t start = 0; start <= text.size();) {
      std::size_t end = text.find(';', start);
      if (end == std::string::npos) end = text.size();
      AddMapped(raw, text.substr(start, end - start));
      start = end + 1;
    }
  }
  for (const std::string& language : PreferredLanguages()) AddMapped(raw, language);
  return Group(raw);
}

std::vector<std::string> MakeLocaleList(const std::vector<std::string>& detected) {
  bool usable = false;
  // One non-empty entry is enough to use the detected list whole, empty entries included;
  // OpenFileByLocale returns null for those.
  for (const std::string& entry : detected) usable = usable || !entry.empty();
  std::vector<std::string> list;
  AddLocales(list, usable ? detected : std::vector<std::string>{"en"});
  return list;
}

std::vector<std::string> GetLocaleList() {
  LanguageSwitchData& data = LanguageSwitchData::GetInstance();
  MutexGuard lock(data.mutex);
  return data.locales;
}

si_file* OpenFileByLocale(i_dir* dir, const char* name, const char* locale) {
  if (!dir || !name || !locale || !*locale) return nullptr;
  const std::string path = std::strcmp(locale, "en") == 0 ? std::string(name) : std::string(locale) + "/" + name;
  String wide;
  ConvertFromUtf8(wide, path.c_str());
  return dir->OpenI(wide.c_str(), false);
}

si_file* OpenLocalizedDataFile(i_dir* dir, const char* name, char* buffer, unsigned size) {
  auto report = [&](const std::string& locale) {
    if (!buffer || size == 0) return;
    // Keeps room for the terminating zero, so a longer code is cut: "zh_TW" with size 3 gives
    // "zh".
    const std::size_t n = locale.size() < size - 1 ? locale.size() : size - 1;
    std::memcpy(buffer, locale.data(), n);
    buffer[n] = '\0';
  };
  for (const std::string& locale : GetLocaleList()) {  // a copy: files open without the lock
    if (si_file* file = OpenFileByLocale(dir, name, locale.c_str())) {
      report(locale);
      return file;
    }
  }
  // Reported before the open, so buffer receives "en" even when the top level lacks the file and
  // null is returned.
  report("en");
  return OpenFileByLocale(dir, name, "en");
}

}  // namespace Common
