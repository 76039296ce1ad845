/*
 * Sends colour sequences to a terminal and picks them apart in text. The constructor settles once
 * whether the stream is a terminal; after that a null stream_ turns Escape and the destructor's
 * closing reset into no-ops, while ParseSequence is static and touches no stream.
 */
#include "logging/Colorizer.h"

#include <unistd.h>

namespace Logging {
namespace {

constexpr const char* kReset = "\033[0m";
// More digits than any valid number holds; stops overflow on long runs.
constexpr int kMaxDigits = 4;

}  // namespace

Colorizer::Colorizer(bool toStderr) : stream_(toStderr ? stderr : stdout) {
  if (!isatty(fileno(stream_))) stream_ = nullptr;
}

Colorizer::~Colorizer() {
  if (stream_) fputs(kReset, stream_);
}

void Colorizer::Escape(const char* seq) {
  if (stream_) fputs(seq ? seq : kReset, stream_);
}

bool Colorizer::ParseSequence(const char*& p, int& attr, int& fg, int& bg) {
  attr = 0;
  fg = -1;
  bg = -1;
  if (!p || p[0] != '\033' || p[1] != '[') return false;
  const char* q = p + 2;
  if (*q == '\0') return true;
  for (;;) {
    int value = 0;
    int digits = 0;
    for (; *q >= '0' && *q <= '9'; ++q) {
      if (++digits > kMaxDigits) return false;
      value = value * 10 + (*q - '0');
    }
    // A missing number counts as 0, so ESC[m yields attr 0, while ESC[1;31m gives attr 1 and fg
    // 31.
    if (value <= 8) {
      attr = value;
    } else if (value >= 30 && value <= 37) {
      fg = value;
    } else if (value >= 40 && value <= 47) {
      bg = value;
    } else {
      return false;
    }
    if (*q == 'm') {
      p = q + 1;
      return true;
    }
    if (*q != ';') return false;
    ++q;
    if (*q == '\0') return true;
  }
}

}  // namespace Logging
