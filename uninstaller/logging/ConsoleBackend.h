// Type 2: writes each event to standard output or standard error. On a
// terminal the line is coloured by level and colour sequences of the message
// pass; elsewhere plain text is written and those sequences are dropped.
//
// Threads: the manager calls HandleEvent under the backend's lock; the
// backend keeps no state between events.
#pragma once

#include "logging/Backend.h"

namespace Logging {

class ConsoleBackend : public BaseBackend<ConsoleConfig, 0x8001> {
 public:
  void HandleEvent(LogEvent& event) override;
  void BuildPropertyArray() override { properties_.clear(); }
};

}  // namespace Logging
