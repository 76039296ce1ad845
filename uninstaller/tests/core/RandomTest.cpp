/*
 * Checks that random bytes come from the device files, and that without usable devices a strong
 * request fails while a weak one still succeeds.
 */
#include "core/Random.h"

#include <gtest/gtest.h>

#include <array>

#include "support/TemporaryFolder.h"

namespace {

class RandomTest : public ::testing::Test {
 protected:
  // Null paths drop the test's own devices, so they do not carry over to the next test.
  void TearDown() override { Common::SetRandomDevicePathsForTest(nullptr, nullptr); }
};

TEST_F(RandomTest, DevicesFillTheBuffer) {
  for (bool strong : {false, true}) {
    std::array<unsigned char, 64> a{}, b{};
    ASSERT_TRUE(Randomize(a.data(), a.size(), strong));
    ASSERT_TRUE(Randomize(b.data(), b.size(), strong));
    // Two equal fills of 64 random bytes are practically impossible, so equality would mean that
    // the buffers were not filled.
    EXPECT_NE(a, b) << "strong " << strong;
  }
}

TEST_F(RandomTest, ZeroLengthWritesNothing) {
  unsigned char byte = 0x5A;
  EXPECT_TRUE(Randomize(&byte, 0, false));
  EXPECT_TRUE(Randomize(&byte, 0, true));
  EXPECT_EQ(byte, 0x5A);
}

TEST_F(RandomTest, MissingDevicesFailStrongAndFallBackWhenWeak) {
  UninstallerTest::TemporaryFolder folder;
  Common::SetRandomDevicePathsForTest(folder.File("no-random").c_str(), folder.File("no-urandom").c_str());
  std::array<unsigned char, 16> buffer{};
  EXPECT_FALSE(Randomize(buffer.data(), buffer.size(), true));
  std::array<unsigned char, 256> a{}, b{};
  EXPECT_TRUE(Randomize(a.data(), a.size(), false));
  EXPECT_TRUE(Randomize(b.data(), b.size(), false));
  EXPECT_NE(a, b);
}

TEST_F(RandomTest, DeviceAtEndOfFileFailsStrongAndFallsBackWhenWeak) {
  UninstallerTest::TemporaryFolder folder;
  // Three bytes cannot fill the buffer of 16, so the device opens but runs out during the read.
  const std::string shortDevice = folder.Write("short", "abc");
  Common::SetRandomDevicePathsForTest(shortDevice.c_str(), shortDevice.c_str());
  std::array<unsigned char, 16> buffer{};
  EXPECT_FALSE(Randomize(buffer.data(), buffer.size(), true));
  EXPECT_TRUE(Randomize(buffer.data(), buffer.size(), false));
}

}  // namespace
