#include "core/DateTime.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

#include "support/ScopedEnvironment.h"

namespace {

using Common::DateTime;
using Common::DateTimeKindLocal;
using Common::DateTimeKindUtc;

// The process's time zone set to a POSIX rule for one scope; the C library
// reads the zone again after TZ is put back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    environment_.emplace();
    environment_->Set("TZ", zone);
    tzset();
  }
  ~ScopedTimeZone() {
    environment_.reset();
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<UninstallerTest::ScopedEnvironment> environment_;
};

// Each case runs in a zone west and east of Greenwich, both with daylight
// saving, and in UTC (POSIX rules: no zone database needed).
class DateTimeTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { zone_.emplace(GetParam()); }
  void TearDown() override { zone_.reset(); }

 private:
  std::optional<ScopedTimeZone> zone_;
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

// Moments around both daylight-saving changes of a zone east and a zone west
// of Greenwich: UTC fields whose reading as local time falls into the hour
// that is skipped or repeated, and local times in the repeated hour. Each
// moment keeps its linear time through every conversion.
TEST(DateTimeDaylightSaving, ConversionsKeepTheMomentAcrossBothChanges) {
  constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
  constexpr const char* kEasternUs = "EST5EDT,M3.2.0,M11.1.0";
  struct Fields {
    int year, month, day, hour, minute;
  };
  struct Case {
    const char* zone;
    Fields utc;
    time_t linear;
    Fields local;
  };
  // Every moment has 15 s and 250 ms; the changes are at 01:00 UTC in
  // Central Europe and at 07:00 and 06:00 UTC in the eastern US.
  const Case cases[] = {
      {kCentralEurope, {2021, 3, 28, 0, 30}, 1616891415, {2021, 3, 28, 1, 30}},    // before: CET
      {kCentralEurope, {2021, 3, 28, 1, 30}, 1616895015, {2021, 3, 28, 3, 30}},    // after: CEST
      {kCentralEurope, {2021, 3, 28, 2, 30}, 1616898615, {2021, 3, 28, 4, 30}},    // 02:30 is no local time
      {kCentralEurope, {2021, 10, 31, 0, 30}, 1635640215, {2021, 10, 31, 2, 30}},  // first 02:30, CEST
      {kCentralEurope, {2021, 10, 31, 1, 30}, 1635643815, {2021, 10, 31, 2, 30}},  // second 02:30, CET
      {kCentralEurope, {2021, 10, 31, 2, 30}, 1635647415, {2021, 10, 31, 3, 30}},
      {kEasternUs, {2021, 3, 14, 2, 30}, 1615689015, {2021, 3, 13, 21, 30}},  // 02:30 is no local time
      {kEasternUs, {2021, 3, 14, 6, 30}, 1615703415, {2021, 3, 14, 1, 30}},   // before: EST
      {kEasternUs, {2021, 3, 14, 7, 30}, 1615707015, {2021, 3, 14, 3, 30}},   // after: EDT
      {kEasternUs, {2021, 11, 7, 1, 30}, 1636248615, {2021, 11, 6, 21, 30}},  // 01:30 is repeated
      {kEasternUs, {2021, 11, 7, 5, 30}, 1636263015, {2021, 11, 7, 1, 30}},   // first 01:30, EDT
      {kEasternUs, {2021, 11, 7, 6, 30}, 1636266615, {2021, 11, 7, 1, 30}},   // second 01:30, EST
  };
  auto expectFields = [](const DateTime& value, const Fields& fields, const std::string& what) {
    EXPECT_EQ(value.GetYear(), fields.year) << what;
    EXPECT_EQ(value.GetMonth(), fields.month) << what;
    EXPECT_EQ(value.GetDay(), fields.day) << what;
    EXPECT_EQ(value.GetHour(), fields.hour) << what;
    EXPECT_EQ(value.GetMinute(), fields.minute) << what;
    EXPECT_EQ(value.GetSecond(), 15) << what;
    EXPECT_EQ(value.GetMillisecond(), 250) << what;
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    const std::string row = std::string(c.zone) + " at " + std::to_string(c.linear);
    const DateTime utc(DateTimeKindUtc, c.utc.year, c.utc.month, c.utc.day, c.utc.hour, c.utc.minute, 15, 250);
    ASSERT_TRUE(utc.IsValid()) << row;
    EXPECT_EQ(utc.ToTimeT(), c.linear) << row;
    expectFields(utc, c.utc, row + ": UTC fields");

    const DateTime local = utc.ToLocalTime();
    ASSERT_TRUE(local.IsValid()) << row;
    EXPECT_EQ(local.GetKind(), DateTimeKindLocal) << row;
    EXPECT_EQ(local.ToTimeT(), c.linear) << row;
    expectFields(local, c.local, row + ": local");

    const DateTime back = local.ToUniversalTime();
    ASSERT_TRUE(back.IsValid()) << row;
    EXPECT_EQ(back.GetKind(), DateTimeKindUtc) << row;
    EXPECT_EQ(back.ToTimeT(), c.linear) << row;
    expectFields(back, c.utc, row + ": back in UTC");
    EXPECT_EQ(back - utc, 0) << row;
  }
}

}  // namespace
