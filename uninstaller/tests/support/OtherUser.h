#pragma once

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

namespace UninstallerTest {

// A user id that no user entry names: "another local user" for tests that
// run as root (as CI does) and drop to it in a child process.
constexpr uid_t kOtherUid = 54321;

// Empty when this process can become kOtherUid, else why not (for
// GTEST_SKIP).
inline std::string OtherUserUnavailable() {
  if (geteuid() != 0) return "needs root to act as another user";
  if (getpwuid(kOtherUid)) return "uid " + std::to_string(kOtherUid) + " has a user entry here";
  return {};
}

// Makes the calling process kOtherUid for good, with that group and no
// supplementary groups. For a child process only; false on failure.
inline bool BecomeOtherUser() { return setgroups(0, nullptr) == 0 && setgid(kOtherUid) == 0 && setuid(kOtherUid) == 0; }

}  // namespace UninstallerTest
