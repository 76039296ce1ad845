// One queued analytics event.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/String.h"

namespace Home::Analytics {

struct Event {
  std::int32_t event_id = 0;  // row id in the queue; 0 when not read from it
  std::string application;    // UTF-8, as all 8-bit fields
  std::string module;
  std::string version;
  std::string language;
  std::map<std::int32_t, std::string> params;  // custom dimensions by number
  std::int64_t time = 0;                       // persistent time point, ms
  std::string category;
  std::string action;
  Common::String details;  // the event's label
  std::uint64_t value = 0;
};

using EventList = std::vector<Event>;

}  // namespace Home::Analytics
