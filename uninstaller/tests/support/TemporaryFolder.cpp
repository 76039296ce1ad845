#include "support/TemporaryFolder.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace UninstallerTest {
namespace {

// The paths of the folders alive in this process; never destroyed, so that
// objects that outlive static destruction still find it.
struct LiveFolders {
  std::mutex mutex;
  std::set<std::string> paths;  // guarded by mutex
};

LiveFolders& Live() {
  static LiveFolders* live = new LiveFolders;
  return *live;
}

}  // namespace

TemporaryFolder::TemporaryFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/korvane-uninstaller-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("cannot make a temporary folder in " + pattern);
  path_ = buffer.data();
  std::lock_guard lock(Live().mutex);
  Live().paths.insert(path_);
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  std::lock_guard lock(Live().mutex);
  Live().paths.erase(path_);
}

void RemoveTemporaryFoldersOfThisProcess() {
  std::lock_guard lock(Live().mutex);
  for (const std::string& path : Live().paths) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  Live().paths.clear();
}

std::string TemporaryFolder::File(const std::string& name) const { return path_ + "/" + name; }

std::string TemporaryFolder::Write(const std::string& name, const std::string& bytes) const {
  const std::string path = File(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
  return path;
}

// Copies through the stream buffers in blocks, not byte by byte: tests read
// files of many megabytes, also in sanitizer builds.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

}  // namespace UninstallerTest
