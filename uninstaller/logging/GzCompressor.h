// Background compression of rotated plain log files (compression 2): each
// queued file is gzipped into a temporary file beside it, which then replaces
// it by a rename. One thread works through the queue and ends when it is
// empty; the next Schedule starts another.
#pragma once

#include <string>

namespace Logging {

// Every function may be called from any thread.
class GzCompressor {
 public:
  // Queues source for compression through temporary; false while the
  // compressor shuts down.
  static bool Schedule(const std::string& source, const std::string& temporary);
  // Refuses new work, finishes what is queued and ends the thread.
  static void Shutdown();
  // Returns once no queued or running compression works on a file whose
  // path starts with prefix.
  static void WaitFor(const std::string& prefix);

 private:
  static unsigned CompressorThread(void* argument);
};

}  // namespace Logging
