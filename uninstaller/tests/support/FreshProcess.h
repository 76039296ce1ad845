#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/TemporaryFolder.h"

// Runs body (a callable returning int) in a new process that starts this
// test binary afresh, for tests of process-wide state (first use, a loader
// installed before anything else, exit handlers): no other test of the
// binary has touched that state there. Passes when body returns 0; the
// child's stderr is shown on failure, so body should print why it failed.
// The test runs up to this point again in the new process: keep the code
// before it free of side effects outside the process. The temporary folders
// that code made there are removed before the new process ends with _exit.
#define EXPECT_IN_FRESH_PROCESS(...)                                \
  do {                                                              \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                 \
    EXPECT_EXIT(                                                    \
        {                                                           \
          const int freshProcessStatus = (__VA_ARGS__)();           \
          ::UninstallerTest::RemoveTemporaryFoldersOfThisProcess(); \
          ::_exit(freshProcessStatus);                              \
        },                                                          \
        ::testing::ExitedWithCode(0), "");                          \
  } while (0)
