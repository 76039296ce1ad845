/*
 * Wraps the POSIX calls for time, identity and directory listing, and adds two text helpers. The
 * functions share no state, so no order of calls is needed. Listing a folder passes each entry
 * through a file-type test and then the name filter before the callback sees it.
 */
#include "logging/Platform.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

namespace Logging {

uint32_t GetTimeInMillisec() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

void Sleep(unsigned ms) {
  // nanosleep rejects a nanosecond part of a full second, so 1500 ms becomes 1 s and 500000000 ns.
  timespec request{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  timespec remaining{};
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

unsigned long GetCurrentProcessId() { return static_cast<unsigned long>(getpid()); }

unsigned long long GetCurrentThreadId() { return static_cast<unsigned long long>(pthread_self()); }

const char* QualifiedFunction(const char* signature, int& length) {
  const char* paren = strchr(signature, '(');
  // Without a parenthesis the name runs to the end of the text; without a space it starts at the
  // signature's first character.
  if (!paren) paren = signature + strlen(signature);
  const char* start = paren;
  while (start > signature && start[-1] != ' ') --start;
  length = static_cast<int>(paren - start);
  return start;
}

std::string dword2str(unsigned value) { return std::to_string(value); }

void Split(const std::string& text, char separator, std::vector<std::string>& parts) {
  size_t begin = 0;
  // For "a;;b" the ranges are 0-1, 2-2 and 3-4; the empty one is skipped, and begin = 5 then ends
  // the loop.
  while (begin <= text.size()) {
    size_t end = text.find(separator, begin);
    if (end == std::string::npos) end = text.size();
    if (end > begin) parts.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
}

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

bool Matches(const char* name, const char* prefix, const char* extension) {
  if (prefix && strncmp(name, prefix, strlen(prefix)) != 0) return false;
  if (!extension) return true;
  // Only the last dot counts: "a.tar.gz" matches "gz" but not "tar.gz".
  const char* dot = strrchr(name, '.');
  return dot && strcmp(dot + 1, extension) == 0;
}

}  // namespace

void EnumerateFiles(const char* folder, const char* prefix, const char* extension, EnumerateCallback callback,
                    void* context) {
  std::string path = folder ? folder : "";
  if (!path.empty() && path.back() != '/') path += '/';
  std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
  if (!dir) return;
  while (dirent* entry = readdir(dir.get())) {
    std::string full = path + entry->d_name;
    struct stat status {};
    // Drops "." and "..", and also an entry that vanished after readdir returned it.
    if (stat(full.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    if (!Matches(entry->d_name, prefix, extension)) continue;
    if (!callback(full, entry->d_name, static_cast<unsigned long long>(status.st_mtime), context)) {
      break;
    }
  }
}

}  // namespace Logging
