/*
 * Checks how the program finds its own path and how the path's bytes become 16-bit units. Two of
 * the tests replace the stored path for the whole process, which is why the real lookup gets a
 * process of its own.
 */
#include "core/ExePath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/FreshProcess.h"

namespace {

Common::String Units(std::initializer_list<unsigned short> units) { return Common::String(units); }

std::string ReadProcSelfExe() {
  // readlink writes no terminator, so the string is built from the returned length; a failure
  // gives an empty string.
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

TEST(ExePathTest, PathOfTheRunningProgram) {
  // In a fresh process: the path is the one the process found, not one set
  // by another test of this executable.
  EXPECT_IN_FRESH_PROCESS([] {
    // Each nonzero result names the check that failed.
    const std::string path = DoGetExeFullPath();
    if (path.empty() || path[0] != '/' || path != ReadProcSelfExe()) return 1;
    if (DoGetExeFullPath() != DoGetExeFullPath()) return 2;
    return Common::GetModulePath() == Common::String(path.begin(), path.end()) ? 0 : 3;
  });
}

TEST(ExePathTest, ModulePathDecodesUtf8AndKeepsInvalidBytes) {
  // Worked cases: C3 B6 gives 3 * 64 + 0x36 = 0xF6. F0 9F 98 80 is 0x1F600, above 0xFFFF, so it
  // becomes the pair D83D DE00. Bytes that form no valid sequence become one unit each.
  const struct {
    std::string path;
    Common::String expected;
  } cases[] = {
      {"/opt/k\xC3\xB6rvane/bin",
       Units({'/', 'o', 'p', 't', '/', 'k', 0xF6, 'r', 'v', 'a', 'n', 'e', '/', 'b', 'i', 'n'})},
      {"/\xE2\x82\xAC", Units({'/', 0x20AC})},
      {"/\xF0\x9F\x98\x80", Units({'/', 0xD83D, 0xDE00})},
      {"/\xFF\xC3", Units({'/', 0xFF, 0xC3})},            // invalid byte, cut sequence
      {"/\xC0\x80", Units({'/', 0xC0, 0x80})},            // overlong
      {"/\xED\xA0\x80", Units({'/', 0xED, 0xA0, 0x80})},  // encoded surrogate
      {"/\xE2\x82/", Units({'/', 0xE2, 0x82, '/'})},      // bad continuation
  };
  for (const auto& c : cases) {
    Common::SetExeFullPathForTest(c.path.c_str());
    EXPECT_EQ(Common::GetModulePath(), c.expected) << c.path;
  }
}

TEST(ExePathTest, LongPathIsNotCut) {
  std::string path;
  while (path.size() < 1500) path += "/folder";
  // The loop ends at 215 * 7 = 1505 bytes; the cut makes it exactly 1500.
  path.resize(1500);
  Common::SetExeFullPathForTest(path.c_str());
  EXPECT_EQ(std::string(DoGetExeFullPath()), path);
  EXPECT_EQ(Common::GetModulePath(), Common::String(path.begin(), path.end()));
}

}  // namespace
