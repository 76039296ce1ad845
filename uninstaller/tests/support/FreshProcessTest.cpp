#include "support/FreshProcess.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/ScopedEnvironment.h"
#include "support/TemporaryFolder.h"

namespace {

// Where the new process tells which folders it made (a file of the folder
// this process made, named in the environment the new process inherits).
constexpr const char* kReportVariable = "FRESH_PROCESS_TEST_REPORT";

// The test runs twice: here, and again from the start in the new process,
// where `first` and `second` are folders of that process. Both must be gone
// when it has ended, though it ends with _exit.
TEST(FreshProcessTest, TheNewProcessRemovesTheFoldersItMade) {
  UninstallerTest::TemporaryFolder first;
  UninstallerTest::TemporaryFolder second;
  const char* report = std::getenv(kReportVariable);
  UninstallerTest::ScopedEnvironment environment;
  if (!report) environment.Set(kReportVariable, first.File("report"));
  EXPECT_IN_FRESH_PROCESS([&] {
    if (!report) return 1;
    second.Write("inside", "something to remove");
    FILE* out = std::fopen(report, "w");
    if (!out) return 2;
    std::fprintf(out, "%s\n%s\n", first.Path().c_str(), second.Path().c_str());
    return std::fclose(out) == 0 ? 0 : 3;
  });
  const std::string made = UninstallerTest::ReadFile(first.File("report"));
  const std::size_t end = made.find('\n');
  ASSERT_NE(end, std::string::npos) << "no report from the new process";
  for (const std::string& folder : {made.substr(0, end), made.substr(end + 1, made.size() - end - 2)}) {
    EXPECT_NE(folder, first.Path());
    EXPECT_NE(folder, second.Path());
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder << " outlived the process that made it";
  }
  EXPECT_TRUE(std::filesystem::exists(second.Path()));
}

}  // namespace
