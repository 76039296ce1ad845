#pragma once

namespace Common {

// Levels of reported events, from the least to the most severe.
enum EventLevel {
  EventLevelDebug = 1,
  EventLevelInformation = 2,
  EventLevelWarning = 3,
  EventLevelError = 4,
  EventLevelCriticalError = 5,
};

}  // namespace Common
