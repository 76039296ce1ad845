#pragma once
// Helpers for tests that read zip archives made by the zip tool.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "file/posix_dir.h"
#include "support/TemporaryFolder.h"
#include "zip/zip_file.h"

namespace ZipTest {

inline Common::String W(const std::string& text) { return Common::String(text.begin(), text.end()); }

inline std::string N(const u16* text) {
  std::string out;
  for (; text && *text; ++text) out += static_cast<char>(*text);
  return out;
}

// Runs a shell command line in folder; true when it exits with 0.
inline bool Run(const std::string& folder, const std::string& command) {
  return std::system(("cd '" + folder + "' && ( " + command + " ) >/dev/null 2>&1").c_str()) == 0;
}

// What a command writes to its standard output.
inline std::string Output(const std::string& folder, const std::string& command) {
  std::string bytes;
  FILE* pipe = popen(("cd '" + folder + "' && " + command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return bytes;
  char chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) bytes.append(chunk, n);
  pclose(pipe);
  return bytes;
}

using UninstallerTest::ReadFile;

// The archive at path opened as a directory (null when refused).
inline std::unique_ptr<i_dir> Open(const std::string& path) {
  posix_dir folder("/");
  si_file* file = folder.OpenI(W(path).c_str(), true);
  auto* random = dynamic_cast<ri_file*>(file);
  if (!random) {
    delete file;
    return nullptr;
  }
  return std::unique_ptr<i_dir>(OpenZipFile(std::unique_ptr<ri_file>(random)));
}

// Reads a member to its end in steps of `step` bytes; `code` receives the
// error pending afterwards (0 for none).
inline std::string ReadAll(si_file& file, std::size_t step, unsigned& code) {
  std::string bytes;
  std::unique_ptr<char[]> buffer(new char[step]);
  for (;;) {
    std::size_t got = 0;
    file.Read(buffer.get(), step, got);
    if (got == 0) break;
    bytes.append(buffer.get(), got);
  }
  code = file.GetError().GetCode();
  return bytes;
}

}  // namespace ZipTest
