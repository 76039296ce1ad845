/*
 * Puts the seeds and then the kept files into one list and runs the body on each, tracing and
 * timing every input.
 */
#include "fuzz/FuzzReplay.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

namespace FuzzHarness {

void Replay(const std::string& dataFolder, const std::string& name, Body body, const Seeds& seeds) {
  std::vector<std::string> inputs = seeds;
  const std::filesystem::path kept = std::filesystem::path(dataFolder) / name;
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(kept)) {
    for (const auto& entry : std::filesystem::directory_iterator(kept)) files.push_back(entry.path());
  }
  // Directory iteration has no fixed order, so sorting keeps runs repeatable.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.substr(0, 120));
    const auto started = std::chrono::steady_clock::now();
    body(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    // The clock is read once the body has returned, so this reports a slow input but does not
    // interrupt it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  }
}

}  // namespace FuzzHarness
