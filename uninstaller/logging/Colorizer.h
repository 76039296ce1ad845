// Terminal colour sequences: written by the console backend, recognised (and
// removed) by the log event.
#pragma once

#include <cstdio>

namespace Logging {

// Writes colour sequences to standard error (true) or standard output
// (false) when that stream is a terminal; otherwise writes nothing. Belongs
// to the one call that made it.
class Colorizer {
 public:
  explicit Colorizer(bool toStderr);
  ~Colorizer();
  Colorizer(const Colorizer&) = delete;
  Colorizer& operator=(const Colorizer&) = delete;

  // Writes seq, or the reset sequence when seq is null.
  void Escape(const char* seq);

  // Reads one colour sequence ESC '[' n (';' n)* 'm' at p: attribute 0 to 8,
  // foreground 30 to 37, background 40 to 47 (attr 0, fg and bg -1 when not
  // given). On success p moves past the 'm'; a sequence that ends right after
  // ESC '[' or after a ';' succeeds without moving p. False for anything
  // else.
  static bool ParseSequence(const char*& p, int& attr, int& fg, int& bg);

 private:
  FILE* stream_;  // null when the stream is not a terminal
};

}  // namespace Logging
