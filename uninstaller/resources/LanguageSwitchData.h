#pragma once
// The process-wide locale state: the locale list (fixed once built) and the
// language subscribers. Created on first use, never destroyed (exit
// handlers unsubscribe through it).
#include <string>
#include <vector>

#include "core/Mutex.h"

namespace Common {

struct LanguageSwitchData {
  static LanguageSwitchData& GetInstance();
  // Detects the locales once.
  LanguageSwitchData();

  std::vector<std::string> locales;  // protected by mutex
  // Recursive: a subscriber called under it may open localised files and
  // subscribe others.
  Mutex mutex;
  std::vector<void (*)()> subscribers;  // protected by mutex
  unsigned callsInProgress = 0;         // protected by mutex: subscriber calls made by Subscribe
};

}  // namespace Common
