/*
 * Turns a failed assertion into a log line, a stack dump, a debugger stop or an abort, as a bit
 * mask chosen through the environment directs. AssertionFailed formats the text and hands it to
 * ProcessAssert, which acts on the mask. The mask and the log stream are read once, at the first
 * assertion, and shared from then on, so later changes to the environment have no effect.
 */
#include "core/Assert.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Debugger.h"
#include "core/DumpStack.h"

namespace {

enum AssertBit : uint64_t {
  kBreak = 1,
  kDebug = 2,
  kLog = 4,
  kEvent = 8,
  kMessageBox = 16,
  kAbort = 32,
  kStack = 64,
};

constexpr uint64_t kDefaultMode = kDebug | kLog | kEvent;
// All bits set means off, not everything on, so it must be tested before any single bit.
constexpr uint64_t kOff = ~uint64_t{0};
constexpr size_t kWordsLength = 127;
constexpr unsigned kFramesToDump = 32;
constexpr unsigned kOwnFrames = 2;  // DumpStack and ProcessAssert

struct AssertWord {
  const char* word;
  uint64_t bit;
};

constexpr AssertWord kWords[] = {
    {"break", kBreak},       {"debug", kDebug}, {"log", kLog},     {"event", kEvent},
    {"msgbox", kMessageBox}, {"abort", kAbort}, {"stack", kStack},
};

// The mode and the log target, read once.
struct ModeInitializer {
  ModeInitializer();

  void ReadTarget();
  bool ReadHexMode(const std::string& value);
  void ReadWords(const std::string& value);

  uint64_t mode = kDefaultMode;
  FILE* target = stderr;
};

ModeInitializer::ModeInitializer() {
  // secure_getenv yields null in a set-user-ID or similarly privileged process, which then keeps
  // the default mode and stderr.
  const char* value = secure_getenv("KORVANE_SAFE_ASSERT");
  if (value == nullptr || *value == 0) {
    return;
  }
  std::string text(value);
  if (!ReadHexMode(text)) {
    ReadWords(text);
  }
}

// A value holding "0x" anywhere: the rest after its first two characters, as
// a hexadecimal number that is not 0.
bool ModeInitializer::ReadHexMode(const std::string& value) {
  if (value.find("0x") == std::string::npos && value.find("0X") == std::string::npos) {
    return false;
  }
  // "0x25" leaves "25", that is 37: break, log and abort. More than 16 digits would not fit in 64
  // bits. A refused value such as "0x0" is then read as words, where it is unknown and switches
  // everything off.
  std::string rest = value.substr(2);
  if (rest.empty() || rest.size() > 16 || rest.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  uint64_t number = strtoull(rest.c_str(), nullptr, 16);
  if (number == 0) {
    return false;
  }
  mode = number;
  if ((mode & kLog) != 0) {
    ReadTarget();
  }
  return true;
}

void ModeInitializer::ReadWords(const std::string& value) {
  // The words replace the default mode: "log abort" gives 4 | 32 = 36, without debug or event. One
  // unknown word switches everything off, and later words cannot undo that. Matching is
  // case-sensitive.
  mode = 0;
  std::string words = value.substr(0, kWordsLength);
  size_t start = 0;
  while (start < words.size()) {
    size_t end = words.find(' ', start);
    if (end == std::string::npos) {
      end = words.size();
    }
    std::string word = words.substr(start, end - start);
    start = end + 1;
    if (word.empty() || mode == kOff) {
      continue;
    }
    uint64_t bit = kOff;
    for (const AssertWord& entry : kWords) {
      if (word == entry.word) {
        bit = entry.bit;
      }
    }
    mode = bit == kOff ? kOff : mode | bit;
    if (bit == kLog) {
      ReadTarget();
    }
  }
}

// A file target is opened for appending, close-on-exec and not readable
// beyond its owner's group; when it does not open the target stays as it
// was.
void ModeInitializer::ReadTarget() {
  // Reached only when the environment sets the log bit; the default mode logs to stderr whatever
  // this variable holds.
  const char* value = secure_getenv("KORVANE_SAFE_ASSERT_LOGFILE");
  if (value == nullptr) {
    return;
  }
  if (strcmp(value, "stdout") == 0) {
    target = stdout;
    return;
  }
  if (strcmp(value, "stderr") == 0) {
    target = stderr;
    return;
  }
  int fd = open(value, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    return;
  }
  FILE* file = fdopen(fd, "a");
  if (file == nullptr) {
    close(fd);
    return;
  }
  target = file;
}

const ModeInitializer& Mode() {
  static const ModeInitializer mode;
  return mode;
}

void Print(FILE* target, const char* line) {
  fprintf(target, "%s\n", line);
  // Flushed at once, since abort() need not write out buffered text.
  fflush(target);
}

bool PrintFrame(unsigned index, const char* line, void* context) {
  if (index >= kOwnFrames) {
    Print(static_cast<FILE*>(context), line);
  }
  return true;
}

}  // namespace

void AssertionFailed(const char* expression, const char* file, int line) {
  char message[540];
  // Null pointers are replaced because "%s" must not receive one; overlong text is cut to fit the
  // buffer.
  int n = snprintf(message, sizeof(message), "Assertion failed: %s, file %s, line %d",
                   expression != nullptr ? expression : "(null)", file != nullptr ? file : "(null)", line);
  ProcessAssert(expression, file, static_cast<unsigned>(line), n < 0 ? nullptr : message);
}

// Kept out of line so that its own stack frame exists for kOwnFrames to skip. Returns 0 only when
// assertions are off; an empty mask still gives 1.
__attribute__((noinline)) int ProcessAssert(const char* expression, const char* file, unsigned line,
                                            const char* message) {
  const ModeInitializer& settings = Mode();
  const uint64_t mode = settings.mode;
  if (mode == kOff) {
    return 0;
  }
  const bool log = (mode & kLog) != 0;
  if (message != nullptr && log) {
    Print(settings.target, message);
  }
  if ((mode & kStack) != 0 && (mode & (kDebug | kLog | kEvent)) != 0 && log) {
    Common::DumpStackParam param = {~0U, kFramesToDump, PrintFrame, settings.target};
    Common::DumpStack(param);
  }
  const bool stop = (expression != nullptr && (mode & kMessageBox) != 0) || (mode & kBreak) != 0;
  // Without a debugger, SIGTRAP would by default end the process.
  if (stop && Common::IsDebuggerAttached()) {
    raise(SIGTRAP);
  }
  if ((mode & kAbort) != 0) {
    abort();
  }
  return 1;
}
