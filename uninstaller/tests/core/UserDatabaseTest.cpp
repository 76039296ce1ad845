#include "core/UserDatabase.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

namespace {

// The home folder as the plain, non-reentrant look-up reports it.
std::string RecordedHome(uid_t uid) {
  const struct passwd* entry = getpwuid(uid);
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(UserDatabaseTest, HomeFolderOfAKnownAndAnUnknownUser) {
  EXPECT_EQ(Common::UserHomeFolder(0), RecordedHome(0));
  EXPECT_FALSE(Common::UserHomeFolder(0).empty());
  EXPECT_EQ(Common::UserHomeFolder(getuid()), RecordedHome(getuid()));
  // No user database holds this uid (one below the kernel's "no uid").
  EXPECT_EQ(Common::UserHomeFolder(static_cast<uid_t>(-2)), "");
}

}  // namespace
