/*
 * Answers from a value that a test may set, and otherwise reads the process's status file afresh
 * on each call.
 */
#include "core/Debugger.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace Common {

namespace {

std::atomic<int> g_answer{-1};

bool TracerInStatus() {
  FILE* status = fopen("/proc/self/status", "re");
  if (status == nullptr) {
    return false;
  }
  char line[256];
  bool traced = false;
  while (fgets(line, sizeof(line), status) != nullptr) {
    static constexpr char kKey[] = "TracerPid:";
    if (strncmp(line, kKey, sizeof(kKey) - 1) == 0) {
      unsigned long pid = 0;
      // An untraced process has the number 0 here, so a number that parses is not enough; sscanf
      // skips the tab before it.
      traced = sscanf(line + sizeof(kKey) - 1, "%lu", &pid) == 1 && pid != 0;
      break;
    }
  }
  fclose(status);
  return traced;
}

}  // namespace

bool IsDebuggerAttached() {
  int answer = g_answer.load();
  return answer < 0 ? TracerInStatus() : answer != 0;
}

void SetDebuggerAttachedForTest(int answer) { g_answer.store(answer); }

}  // namespace Common
