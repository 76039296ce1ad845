// Sanitizer reports of child processes. A sanitizer-built child whose output
// goes to a file or /dev/null would report a fault where no one looks, and
// few tests check a child's exit status. Children started by the test rigs
// therefore write their reports into a folder of the running test, and the
// test fails when a report appears there.
#pragma once

#include <map>
#include <string>

namespace Korvane::Test {

// ASAN_OPTIONS, UBSAN_OPTIONS and TSAN_OPTIONS for a child: the rig's
// defaults (ThreadSanitizer's suppressions for libtorrent), the test's own
// values (when set) and a log_path inside the running test's report
// folder, which is created (0700) on first use. Safe to call from any thread.
std::map<std::string, std::string> SanitizerReportEnvironment();

// Adds a test failure, with the report's text, for every report in the
// running test's folder not seen before. Call it after a child has ended
// (a child writes its report before it exits). Safe to call from any thread.
void ExpectNoSanitizerReports();

}  // namespace Korvane::Test
