#pragma once

#include <string>

namespace UninstallerTest {

// A private folder below $TMPDIR (or /tmp), made 0700 by the constructor and
// removed with everything in it by the destructor (or by
// RemoveTemporaryFoldersOfThisProcess). An object is not thread-safe;
// objects on several threads are.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::string& Path() const { return path_; }
  // Path() + "/" + name.
  std::string File(const std::string& name) const;
  // Writes bytes to File(name), replacing it; returns the file's path.
  std::string Write(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
};

// Removes the folders of every TemporaryFolder alive in this process, for a
// process that ends with _exit and so never runs their destructors (a child
// of EXPECT_IN_FRESH_PROCESS, which runs the test's code before the body
// again and makes folders of its own). The objects must not be used
// afterwards.
void RemoveTemporaryFoldersOfThisProcess();

// The whole content of the file at path; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Whether anything is at path: a file, a folder, a socket, or a symbolic
// link, which is not followed (a dangling one exists).
bool Exists(const std::string& path);

}  // namespace UninstallerTest
