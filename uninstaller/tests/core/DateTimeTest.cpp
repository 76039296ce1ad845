#include "core/DateTime.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "support/ScopedEnvironment.h"

namespace {

using Common::DateTime;
using Common::DateTimeKindLocal;
using Common::DateTimeKindUtc;

// Each case runs in a zone west and east of Greenwich, both with daylight
// saving, and in UTC (POSIX rules: no zone database needed).
class DateTimeTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    environment_.Set("TZ", GetParam());
    tzset();
  }
  void TearDown() override { tzset(); }

 private:
  UninstallerTest::ScopedEnvironment environment_;
};

INSTANTIATE_TEST_SUITE_P(Zones, DateTimeTest,
                         ::testing::Values("UTC0", "EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3"));

TEST_P(DateTimeTest, UtcFieldsGiveTheSameMomentInEveryZone) {
  DateTime value(DateTimeKindUtc, 2021, 3, 15, 10, 20, 30, 500);
  ASSERT_TRUE(value.IsValid());
  EXPECT_EQ(value.ToTimeT(), 1615803630);
  EXPECT_EQ(value.GetYear(), 2021);
  EXPECT_EQ(value.GetMonth(), 3);
  EXPECT_EQ(value.GetDay(), 15);
  EXPECT_EQ(value.GetHour(), 10);
  EXPECT_EQ(value.GetMinute(), 20);
  EXPECT_EQ(value.GetSecond(), 30);
  EXPECT_EQ(value.GetMillisecond(), 500);

  DateTime local = value.ToLocalTime();
  ASSERT_TRUE(local.IsValid());
  EXPECT_EQ(local.GetKind(), DateTimeKindLocal);
  EXPECT_EQ(local.ToTimeT(), 1615803630);
  EXPECT_EQ(local.GetMillisecond(), 500);
  DateTime back = local.ToUniversalTime();
  EXPECT_EQ(back.ToTimeT(), 1615803630);
  EXPECT_EQ(back.GetHour(), 10);
}

TEST_P(DateTimeTest, OutOfRangeFieldsAreNormalised) {
  DateTime value(DateTimeKindLocal, 2021, 2, 30, 0, 0, 0, 0);
  ASSERT_TRUE(value.IsValid());
  EXPECT_EQ(value.GetYear(), 2021);
  EXPECT_EQ(value.GetMonth(), 3);
  EXPECT_EQ(value.GetDay(), 2);
  EXPECT_EQ(value.GetHour(), 0);
}

TEST_P(DateTimeTest, EpochAndItsLocalWallTime) {
  DateTime epoch = DateTime::FromTimeT(0);
  ASSERT_TRUE(epoch.IsValid());
  EXPECT_EQ(epoch.GetKind(), DateTimeKindUtc);
  EXPECT_EQ(epoch.GetYear(), 1970);
  EXPECT_EQ(epoch.GetMonth(), 1);
  EXPECT_EQ(epoch.GetDay(), 1);
  EXPECT_EQ(epoch.GetHour(), 0);
  EXPECT_EQ(epoch.GetMillisecond(), 0);

  DateTime local = epoch.ToLocalTime();
  ASSERT_TRUE(local.IsValid());
  EXPECT_EQ(local.ToTimeT(), 0);
  time_t zero = 0;
  struct tm wall = {};
  localtime_r(&zero, &wall);
  EXPECT_EQ(local.GetHour(), wall.tm_hour);
  EXPECT_EQ(local.GetDay(), wall.tm_mday);
  EXPECT_EQ(local.GetYear(), wall.tm_year + 1900);
}

TEST_P(DateTimeTest, OneMillisecondBeforeTheEpochIsInvalid) {
  DateTime epoch = DateTime::FromTimeT(0);
  epoch.AddMilliseconds(-1);
  EXPECT_FALSE(epoch.IsValid());
  EXPECT_EQ(epoch.ToTimeT(), 0);

  epoch.AddMilliseconds(5000);  // an invalid value stays invalid
  EXPECT_FALSE(epoch.IsValid());
}

TEST_P(DateTimeTest, AddingMillisecondsCarriesIntoSeconds) {
  DateTime value(DateTimeKindUtc, 2021, 3, 15, 10, 20, 30, 500);
  value.AddMilliseconds(1500);
  ASSERT_TRUE(value.IsValid());
  EXPECT_EQ(value.GetSecond(), 32);
  EXPECT_EQ(value.GetMillisecond(), 0);
  EXPECT_EQ(value.GetHour(), 10);
  value.AddMilliseconds(-2001);
  EXPECT_EQ(value.GetSecond(), 29);
  EXPECT_EQ(value.GetMillisecond(), 999);
}

TEST_P(DateTimeTest, DifferenceInMillisecondsBothWays) {
  DateTime earlier(DateTimeKindUtc, 2021, 3, 15, 10, 20, 30, 500);
  DateTime later(DateTimeKindUtc, 2021, 3, 15, 10, 20, 31, 750);
  EXPECT_EQ(later - earlier, 1250);
  EXPECT_EQ(earlier - later, -1250);
  EXPECT_EQ(later.ToLocalTime() - earlier, 1250);
}

TEST_P(DateTimeTest, DefaultAndKindOnlyValuesAreInvalid) {
  DateTime value;
  EXPECT_FALSE(value.IsValid());
  EXPECT_EQ(value.GetKind(), DateTimeKindLocal);
  EXPECT_EQ(value.ToTimeT(), 0);
  DateTime utc(DateTimeKindUtc);
  EXPECT_FALSE(utc.IsValid());
  EXPECT_FALSE(utc.ToLocalTime().IsValid());
  EXPECT_EQ(utc.ToLocalTime().GetKind(), DateTimeKindLocal);
}

TEST_P(DateTimeTest, NowIsTheWallClockInLocalTime) {
  time_t before = time(nullptr);
  DateTime now = DateTime::Now();
  time_t after = time(nullptr);
  ASSERT_TRUE(now.IsValid());
  EXPECT_EQ(now.GetKind(), DateTimeKindLocal);
  EXPECT_GE(now.ToTimeT() + 1, before);
  EXPECT_LE(now.ToTimeT(), after + 1);  // time() may lag the precise clock by a tick
  EXPECT_GE(now.GetMillisecond(), 0);
  EXPECT_LE(now.GetMillisecond(), 999);
}

}  // namespace
