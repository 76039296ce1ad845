// What every fuzz target of the uninstaller uses: the input as text, a
// scratch folder, and the confinement of a process's writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace FuzzHarness {

// A target's starting corpus.
using Seeds = std::vector<std::string>;
// A target's body: runs one input through real code.
using Body = void (*)(const std::uint8_t* data, std::size_t size);

inline std::string Text(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// The text before the first `separator` and the text after it; all of it and
// "" when there is none.
inline std::pair<std::string, std::string> SplitAt(const std::string& text, char separator) {
  const std::size_t at = text.find(separator);
  if (at == std::string::npos) return {text, ""};
  return {text.substr(0, at), text.substr(at + 1)};
}

// A private folder of this process for the files a body writes; made on
// first use (in memory where the machine offers it), removed with what it
// holds when the process ends.
const std::string& ScratchFolder();

// Writes `bytes` to `path`, replacing the file's content.
void WriteFile(const std::string& path, const std::string& bytes);

// The folders libFuzzer writes to, taken from its command line (the first
// corpus folder, the artifact prefix's folder): they stay writable when the
// process is confined. Called by the libFuzzer executables' entry point.
void NoteFuzzerArguments(int argc, char** argv);

// Confines the writes of this process, for bodies whose input can name any
// path (a log file, a folder whose old files are removed): afterwards the
// scratch folder and the folders libFuzzer writes to are the only places a
// file can be made, changed or removed. Done once, before the scratch folder
// is made and while the process has one thread; true when this process is
// confined, else false with the reason in `why`. See FuzzHarness.cpp.
bool ConfineWrites(std::string* why = nullptr);

}  // namespace FuzzHarness
