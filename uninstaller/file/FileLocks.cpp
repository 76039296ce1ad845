#include "file/FileLocks.h"

#include <sys/file.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "core/PlainMutex.h"
#include "file/FileObjPool.h"

namespace FileLocks {
namespace {

// Linux uses neither bit for open(2); they must never collide with a flag the
// kernel would honour.
static_assert(((O_SHLOCK | O_EXLOCK) &
               (O_ACCMODE | O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC | O_APPEND | O_NONBLOCK | O_DSYNC | O_DIRECT |
                O_LARGEFILE | O_DIRECTORY | O_NOFOLLOW | O_NOATIME | O_CLOEXEC | O_SYNC | O_PATH | O_TMPFILE)) == 0);

std::atomic<TypeNameLookup> g_lookupForTest{nullptr};

Common::PlainMutex g_cacheMutex;
std::map<dev_t, std::string> g_cache GUARDED_BY(g_cacheMutex);

// A mountinfo line: "id parent major:minor root mountpoint options
// [optional fields...] - fstype source superoptions". Spaces inside paths are
// escaped by the kernel, so splitting at spaces is safe.
std::string TypeFromMountInfo(dev_t dev) {
  std::ifstream in("/proc/self/mountinfo");
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "%u:%u", major(dev), minor(dev));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device;
    if (!(fields >> id >> parent >> device) || device != wanted) continue;
    std::string field;
    while (fields >> field && field != "-") {
    }
    std::string type;
    if (fields >> type) return type;
  }
  return {};
}

}  // namespace

int WithoutOpenLocks(int flags) { return flags & ~(O_SHLOCK | O_EXLOCK); }

int TakeOpenLock(int fd, int flags) {
  int operation = (flags & O_EXLOCK) ? LOCK_EX : (flags & O_SHLOCK) ? LOCK_SH : 0;
  if (operation == 0) return 0;
  return flock(fd, operation | LOCK_NB);
}

std::string FileSystemTypeName(dev_t dev) {
  if (TypeNameLookup lookup = g_lookupForTest.load()) return lookup(dev);
  {
    Common::PlainLock lock(g_cacheMutex);
    auto it = g_cache.find(dev);
    if (it != g_cache.end()) return it->second;
  }
  std::string type = TypeFromMountInfo(dev);  // read without the lock held
  Common::PlainLock lock(g_cacheMutex);
  return g_cache.emplace(dev, type).first->second;
}

void SetFileSystemTypeNameLookupForTest(TypeNameLookup lookup) { g_lookupForTest.store(lookup); }

}  // namespace FileLocks
