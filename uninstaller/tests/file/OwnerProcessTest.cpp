// Owner changes in a process that may not make root the owner of a file (run
// as "nobody" when the tests run as root): the directory's error, and the
// restore's security question.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "RestoreTestHelpers.h"
#include "file/FileErrors.h"
#include "support/ChildProcess.h"
#include "support/TemporaryFolder.h"

namespace {

using namespace FileTest;
using UninstallerTest::Exists;
using UninstallerTest::TemporaryFolder;

class OwnerProcessTest : public ::testing::Test {
 protected:
  TemporaryFolder folder;
  posix_dir dir{folder.Path()};
};

// The owner change of a user who may not make root the owner; the callback's
// answer decides. Runs as "nobody" when the tests run as root.
TEST_F(OwnerProcessTest, SecurityQuestionAnswers) {
  if (IsRoot()) {
    ASSERT_EQ(chown(folder.Path().c_str(), 65534, 65534), 0);
  }
  UninstallerTest::ChildResult child = UninstallerTest::RunInChild([&] {
    if (IsRoot() && (setgid(65534) != 0 || setuid(65534) != 0)) return 90;
    struct Case {
      u32 answer;
      unsigned code;
      bool left;
    } cases[] = {{2, 0, true}, {0, FileErrors::kAccessDenied, false}, {1, FileErrors::kAccessDenied, false}};
    int failures = 0;
    for (const Case& c : cases) {
      RecordingCallback callback;
      callback.securityAnswer = c.answer;
      const std::string name = "answer" + std::to_string(c.answer);
      Common::Error result = Restore(dir, name, {{4, "abc"}, Posix(0, 0100600, "", 0, 0)}, &callback);
      const bool asked = callback.securityQuestions == std::vector<unsigned>{FileErrors::kSecurityWriteError};
      std::cout << "answer " << c.answer << ": 0x" << std::hex << result.GetCode() << std::dec
                << (Exists(folder.File(name)) ? ", kept" : ", removed") << (asked ? ", asked 0x40023" : ", not asked")
                << "\n";
      if (result.GetCode() != c.code || Exists(folder.File(name)) != c.left || !asked) ++failures;
    }
    return failures;
  });
  std::cout << child.output;
  EXPECT_EQ(child.exitCode, 0) << child.output;
}

TEST_F(OwnerProcessTest, OwnerChangeRefusedToOtherUsers) {
  folder.Write("file", "x");
  if (IsRoot()) {
    ASSERT_EQ(chown(folder.Path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(folder.File("file").c_str(), 65534, 65534), 0);
  }
  UninstallerTest::ChildResult child = UninstallerTest::RunInChild([&] {
    if (IsRoot() && (setgid(65534) != 0 || setuid(65534) != 0)) return 90;
    dir.SetUnixOwner(W("file").c_str(), 0, 0);
    Common::Error taken = dir.GetError();
    return taken.GetCode() == FileErrors::kAccessDenied && ReasonErrno(taken) == EPERM ? 0 : 1;
  });
  EXPECT_EQ(child.exitCode, 0) << child.output;
}

}  // namespace
