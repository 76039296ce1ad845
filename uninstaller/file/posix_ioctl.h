#pragma once
// What the control-code handlers of POSIX files and folders share: the typed
// view of a request, the entry of a dispatch table and the time conversion.
#include <cstdint>
#include <ctime>

#include "file/ioctl_argument.h"

namespace PosixIoctl {

// The request as the record of its code (file/ioctl_codes.h); the caller has
// matched the code.
template <typename Record>
Record& As(ioctl_argument& request) {
  return static_cast<Record&>(request);
}

// One entry of a dispatch table: a code and the member that answers it.
template <typename Handler>
struct CodeHandler {
  std::uint64_t code;
  Handler handler;
};

// Milliseconds as a timespec, rounding toward the past so that times before
// 1970 stay valid (the nanoseconds are never negative).
inline struct timespec TimeSpecOf(std::int64_t milliseconds) {
  std::int64_t seconds = milliseconds / 1000;
  std::int64_t rest = milliseconds % 1000;
  if (rest < 0) {
    --seconds;
    rest += 1000;
  }
  return {static_cast<time_t>(seconds), static_cast<long>(rest * 1000000)};
}

}  // namespace PosixIoctl
