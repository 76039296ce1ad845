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

  // Recursive: a subscriber called under it may open localised files and
  // subscribe others.
  Mutex mutex;
  std::vector<std::string> locales GUARDED_BY(mutex);
  std::vector<void (*)()> subscribers GUARDED_BY(mutex);
  unsigned callsInProgress GUARDED_BY(mutex) = 0;  // subscriber calls made by Subscribe
};

}  // namespace Common
