/*
 * Collects language names from environment variables in order of preference, with AddLanguage
 * cutting and filtering each item.
 */
#include "resources/PreferredLanguages.h"

#include <cstdlib>

namespace Common {
namespace {

void AddLanguage(std::vector<std::string>& out, std::string item) {
  item = item.substr(0, item.find_first_of(".@"));
  if (item.empty() || item == "C" || item == "POSIX") return;
  out.push_back(std::move(item));
}

}  // namespace

std::vector<std::string> PreferredLanguages() {
  std::vector<std::string> out;
  if (const char* list = secure_getenv("LANGUAGE")) {
    const std::string text = list;
    for (std::size_t start = 0; start <= text.size();) {
      std::size_t end = text.find(':', start);
      if (end == std::string::npos) end = text.size();
      AddLanguage(out, text.substr(start, end - start));
      start = end + 1;
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = secure_getenv(name);
    if (value && *value) {
      // The first non-empty variable ends the search even when AddLanguage drops its value: with
      // LC_ALL=C, LANG is not looked at.
      AddLanguage(out, value);
      break;
    }
  }
  return out;
}

}  // namespace Common
