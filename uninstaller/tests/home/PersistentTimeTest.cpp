// The persistent time store on real database files, with a clock the test
// sets, and the machine's uptime from a prepared /proc/stat.
#include <sys/stat.h>

#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/StringConversion.h"
#include "home/PersistentTime.h"
#include "home/SystemRoot.h"
#include "support/LogCapture.h"
#include "support/TemporaryFolder.h"
#include "support/Utf.h"

namespace {

using Home::SqliteApi::SQLiteConnection;
using Home::SqliteApi::SQLiteConnectionPtr;
using Home::Time::PersistTimeStorage;
using UninstallerTest::TemporaryFolder;
using UninstallerTest::Utf16;

constexpr std::int64_t kHour = 3600 * 1000;
// The largest difference between the stored wall time and the current one, in milliseconds, that a
// store under test accepts as no clock jump: 28,800,000.
constexpr std::int64_t kMaxJump = 8 * kHour;
constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max();

// Both values stand still until a test changes them, and they move independently, so a reboot
// (small uptime, later wall time) or a changed wall clock can be set up exactly. The test keeps a
// shared pointer to the clock it gave the store and goes on steering it.
class FakeClock : public Home::Time::TimeTicksProvider {
 public:
  std::int64_t GetTimeTick() override { return uptime; }
  std::int64_t GetCurrentTimePoint() override { return now; }
  std::int64_t uptime = 0;
  std::int64_t now = 0;
};

// time_val is the wall time of a save and ticks the time point saved with it, both in
// milliseconds.
struct Row {
  std::int64_t timeVal;
  std::int64_t ticks;
  bool operator==(const Row& other) const { return timeVal == other.timeVal && ticks == other.ticks; }
};

// Lets a failed comparison print the two values instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << "{time_val " << row.timeVal << ", ticks " << row.ticks << "}";
}

// The timers table's one row, read through a connection of the test's own.
std::optional<Row> ReadRow(const std::string& path) {
  // A separate connection sees only what the store has committed, not what it merely holds in
  // memory.
  SQLiteConnection db(Utf16(path), Home::SqliteApi::ReadWriteCreate);
  auto rows = db.Query("SELECT time_val, ticks FROM timers");
  if (!rows->Step(0)) return std::nullopt;
  Row row{rows->ColumnInt8(0), rows->ColumnInt8(1)};
  // A second row would mean that the store adds rows instead of replacing its one row.
  EXPECT_FALSE(rows->Step(0)) << "one row at most";
  return row;
}

SQLiteConnectionPtr Open(const std::string& path) {
  return std::make_shared<SQLiteConnection>(Utf16(path), Home::SqliteApi::ReadWriteCreate);
}

struct SetupCase {
  const char* name;
  std::optional<Row> stored;  // the row left by the previous run
  std::int64_t now;
  std::int64_t uptime;
  // How often the jump callback runs while the store is constructed.
  int callbacks;
  // The first point asked for after set-up, with the uptime unchanged.
  std::int64_t firstPoint;
  // The row before any point is asked for.
  std::optional<Row> rowAfterSetup;
};

// With an uptime above the stored ticks the machine has kept running, and points are the plain
// uptime. Otherwise the stored ticks become an offset: after the reboot case 900,000 + 5,000 gives
// 905,000, and an equal uptime of 60,000 gives 120,000. A wall time more than 8 hours away in
// either direction drops the offset, calls the callback once and stores ticks 0; exactly 8 hours
// is still accepted. Negative ticks, or a sum past the 64-bit top, are handled the same way: kTop
// - 4,999 + 5,000 is one too many, while kTop - 8,000 + 5,000 fits.
TEST(PersistentTimeTest, OffsetFromTheStoredRow) {
  const std::int64_t t = 1'800'000'000'000;
  const SetupCase cases[] = {
      {"first run", std::nullopt, t, 42'000, 0, 42'000, Row{t, 42'000}},
      {"restart, uptime grown", Row{t - kHour, 50'000}, t, 60'000, 0, 60'000, Row{t - kHour, 50'000}},
      {"restart, uptime equal", Row{t - kHour, 60'000}, t, 60'000, 0, 120'000, Row{t - kHour, 60'000}},
      {"reboot", Row{t - kHour, 900'000}, t, 5'000, 0, 905'000, Row{t - kHour, 900'000}},
      {"clock forward over 8 h", Row{t - kMaxJump - 1, 900'000}, t, 5'000, 1, 5'000, Row{t, 0}},
      {"clock back over 8 h", Row{t + kMaxJump + 1, 900'000}, t, 5'000, 1, 5'000, Row{t, 0}},
      {"exactly 8 h forward", Row{t - kMaxJump, 900'000}, t, 5'000, 0, 905'000, Row{t - kMaxJump, 900'000}},
      {"exactly 8 h back", Row{t + kMaxJump, 900'000}, t, 5'000, 0, 905'000, Row{t + kMaxJump, 900'000}},
      // A damaged or crafted file: points that can't be continued are a jump.
      {"negative ticks", Row{t - kHour, -900'000}, t, 5'000, 1, 5'000, Row{t, 0}},
      {"ticks at the top", Row{t - kHour, kTop}, t, 5'000, 1, 5'000, Row{t, 0}},
      {"ticks plus uptime past the top", Row{t - kHour, kTop - 4'999}, t, 5'000, 1, 5'000, Row{t, 0}},
      {"ticks plus uptime below the top", Row{t - kHour, kTop - 8'000}, t, 5'000, 0, kTop - 3'000,
       Row{t - kHour, kTop - 8'000}},
  };
  for (const SetupCase& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder folder;
    const std::string path = folder.File("timers.db");
    if (c.stored) {
      // This connection closes at the end of the block, so the store finds the row as a finished
      // earlier run would leave it.
      auto db = Open(path);
      db->ExecuteSql("CREATE TABLE timers (time_val NUMERIC NOT NULL UNIQUE, ticks NUMERIC NOT NULL UNIQUE)");
      db->ExecuteSql("INSERT INTO timers VALUES (" + std::to_string(c.stored->timeVal) + ", " +
                     std::to_string(c.stored->ticks) + ")");
    }
    auto clock = std::make_shared<FakeClock>();
    clock->now = c.now;
    clock->uptime = c.uptime;
    int callbacks = 0;
    PersistTimeStorage store(Open(path), {clock, [&callbacks] { ++callbacks; }, kMaxJump});
    EXPECT_EQ(callbacks, c.callbacks);
    // Has to come before the first GetNewTimePoint, which overwrites the row.
    EXPECT_EQ(ReadRow(path), c.rowAfterSetup);

    // Only the wall clock moves, which shows that the point follows the uptime while the saved
    // time_val follows the wall clock.
    clock->now += 1000;
    EXPECT_EQ(store.GetNewTimePoint(), c.firstPoint);
    EXPECT_EQ(ReadRow(path), (Row{c.now + 1000, c.firstPoint})) << "every point is saved with its moment";
    clock->uptime += 3000;
    // The offset stays fixed after set-up, so 3,000 ms more uptime adds exactly 3,000. In the last
    // case this lands on kTop itself without passing it.
    EXPECT_EQ(store.GetNewTimePoint(), c.firstPoint + 3000);
  }
}

// Set-up accepts kTop - 5,000 with an uptime of 5,000, because the sum is exactly kTop. Once the
// uptime grows by 3,000 the sum would overflow a signed 64-bit value; the store returns kTop
// again, so points never run backwards.
TEST(PersistentTimeTest, PointsThatWouldPassTheTopStayAtTheTop) {
  TemporaryFolder folder;
  const std::string path = folder.File("timers.db");
  {
    auto db = Open(path);
    db->ExecuteSql("CREATE TABLE timers (time_val NUMERIC NOT NULL UNIQUE, ticks NUMERIC NOT NULL UNIQUE)");
    db->ExecuteSql("INSERT INTO timers VALUES (1000, " + std::to_string(kTop - 5'000) + ")");
  }
  auto clock = std::make_shared<FakeClock>();
  clock->now = 2000;
  clock->uptime = 5'000;
  int callbacks = 0;
  PersistTimeStorage store(Open(path), {clock, [&callbacks] { ++callbacks; }, kMaxJump});
  EXPECT_EQ(callbacks, 0) << "the sum with the uptime of the set-up fits";
  EXPECT_EQ(store.GetNewTimePoint(), kTop);
  clock->uptime += 3000;
  EXPECT_EQ(store.GetNewTimePoint(), kTop);
  EXPECT_EQ(ReadRow(path), (Row{2000, kTop}));
}

TEST(PersistentTimeTest, TableIsMadeWithItsDeclaration) {
  TemporaryFolder folder;
  const std::string path = folder.File("timers.db");
  PersistTimeStorage store(Open(path), {std::make_shared<FakeClock>(), [] {}, kMaxJump});
  auto db = Open(path);
  auto sql = db->Query("SELECT sql FROM sqlite_master WHERE name = 'timers'");
  ASSERT_TRUE(sql->Step(0));
  // SQLite keeps the text of the CREATE statement, so the backquotes and tabs have to match as
  // well.
  EXPECT_EQ(sql->ColumnString8(0),
            "CREATE TABLE `timers` (`time_val`\tNUMERIC NOT NULL UNIQUE, `ticks`\tNUMERIC NOT NULL UNIQUE)");
  // WAL mode is recorded in the database file, which is why a second connection can see that the
  // store turned it on.
  auto mode = db->Query("PRAGMA journal_mode");
  ASSERT_TRUE(mode->Step(0));
  EXPECT_EQ(mode->ColumnString8(0), "wal");
}

// Saving is best effort: a failed write costs one low-level log line, and the caller still gets
// its point.
TEST(PersistentTimeTest, PointIsReturnedWhenItCannotBeSaved) {
  TemporaryFolder folder;
  const std::string path = folder.File("timers.db");
  auto clock = std::make_shared<FakeClock>();
  clock->uptime = 7000;
  auto connection = Open(path);
  PersistTimeStorage store(connection, {clock, [] {}, kMaxJump});
  // Set on the store's own connection and only after construction, so the set-up row is written
  // and later writes fail.
  connection->ExecuteSql("PRAGMA query_only = ON");

  auto& capture = UninstallerTest::LogCapture::Get();
  capture.Clear();
  EXPECT_EQ(store.GetNewTimePoint(), 7000);
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 1);
  // rfind with position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(lines[0].text.rfind("Couldn't save time point state. ERROR: ", 0), 0u) << lines[0].text;
  EXPECT_NE(lines[0].text.find("readonly"), std::string::npos) << "SQLite's message is in the error";
  EXPECT_EQ(ReadRow(path), (Row{0, 7000})) << "the row of the set-up stays";
}

// SQLite reads the file only when a statement needs it, so opening 4096 bytes of garbage succeeds
// and the failures appear inside the constructor. Each of its three steps logs its own line, with
// switching on WAL at the lower level, and none stops the next. The store then counts from offset
// 0, so the point is the uptime of 3,000, and its failed save is logged too.
TEST(PersistentTimeTest, DatabaseFailuresDuringSetupAreLoggedAndTheStoreWorks) {
  TemporaryFolder folder;
  const std::string garbage = folder.Write("timers.db", std::string(4096, 'Z'));
  auto clock = std::make_shared<FakeClock>();
  clock->uptime = 3000;
  auto& capture = UninstallerTest::LogCapture::Get();
  // Cleared before the store is built, because the constructor itself writes the lines checked
  // below.
  capture.Clear();
  PersistTimeStorage store(Open(garbage), {clock, [] {}, kMaxJump});
  EXPECT_EQ(capture.Texts(1, "Timers database write ahead logs is failed. ERROR: ").size(), 1u);
  EXPECT_EQ(capture.Texts(4, "Create timers database is failed. ERROR: ").size(), 1u);
  EXPECT_EQ(capture.Texts(4, "Setup timers is failed. ERROR: ").size(), 1u);
  EXPECT_EQ(store.GetNewTimePoint(), 3000);
  EXPECT_EQ(capture.Texts(1, "Couldn't save time point state. ERROR: ").size(), 1u);
}

// The process-wide store with the machine's clocks; the boot time comes
// from a /proc/stat the test writes.
class ProcessStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(root_.File("proc").c_str(), 0755), 0);
    Home::SetSystemRootForTest(root_.Path());
  }
  void TearDown() override {
    // The store belongs to the process, not to the fixture: it has to be closed here, before root_
    // removes its database and before the next test expects to start without one.
    Home::Time::PersistentTimeCleanup();
    Home::SetSystemRootForTest("");
  }
  // seconds is the boot time since the epoch. The other lines make the reader search for btime
  // instead of taking the first line.
  void WriteBootTime(long long seconds) {
    root_.Write("proc/stat", "cpu  1 2 3 4\nintr 5\nctxt 6\nbtime " + std::to_string(seconds) + "\nprocesses 7\n");
  }
  TemporaryFolder root_;
};

// Zero stands for "no store", both before initialization and after cleanup. The boot time lies 100
// seconds back, so a real point is well above zero and can't be confused with it.
TEST_F(ProcessStoreTest, NoStoreGivesZero) {
  WriteBootTime(time(nullptr) - 100);
  EXPECT_EQ(Home::Time::GetNewTimePoint(), 0);
  Home::Time::PersistentTimeInitialize(Utf16(root_.File("timers.db")), kMaxJump, [] {});
  EXPECT_GT(Home::Time::GetNewTimePoint(), 0);
  Home::Time::PersistentTimeCleanup();
  EXPECT_EQ(Home::Time::GetNewTimePoint(), 0);
}

// The uptime is the current second minus btime, times 1000: 100 seconds after boot it is 100,000.
// The second may change between the readings, so the test takes the time before and after and
// accepts the range between them.
TEST_F(ProcessStoreTest, UptimeFromTheBootTimeInWholeSeconds) {
  const long long boot = time(nullptr) - 100;
  WriteBootTime(boot);
  Home::Time::WindowsOsUptimeTimeTicksProvider clock;
  // time() reads the coarse clock, which may lag the precise one by a tick:
  // the wall time is bounded by readings of the precise clock.
  const auto preciseMs = [] {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  };
  const long long before = time(nullptr);
  const std::int64_t beforeMs = preciseMs();
  const std::int64_t uptime = clock.GetTimeTick();
  const std::int64_t wall = clock.GetCurrentTimePoint();
  const std::int64_t afterMs = preciseMs();
  const long long after = time(nullptr);
  EXPECT_EQ(uptime % 1000, 0);
  EXPECT_GE(uptime, (before - boot) * 1000);
  EXPECT_LE(uptime, (after - boot) * 1000);
  EXPECT_GE(wall, beforeMs);
  EXPECT_LE(wall, afterMs);

  // "btimex" starts with the right letters but is another key, so it must not count. The same
  // clock object gives the new answer, which shows that the file is read again on each call.
  root_.Write("proc/stat", "cpu  1 2 3 4\nbtimex 5\n");
  EXPECT_EQ(clock.GetTimeTick(), 0) << "no btime line";
  unlink(root_.File("proc/stat").c_str());
  EXPECT_EQ(clock.GetTimeTick(), 0) << "no file";
}

// SQLite creates a missing database file but not a missing folder, so the second call throws. The
// first store has to survive that: its point is still at least the 100 seconds of uptime, where a
// lost store would give 0.
TEST_F(ProcessStoreTest, FailedOpenKeepsThePreviousStore) {
  WriteBootTime(time(nullptr) - 100);
  Home::Time::PersistentTimeInitialize(Utf16(root_.File("timers.db")), kMaxJump, [] {});
  EXPECT_THROW(Home::Time::PersistentTimeInitialize(Utf16(root_.File("missing/timers.db")), kMaxJump, [] {}),
               Common::Error);
  EXPECT_GE(Home::Time::GetNewTimePoint(), 100'000);
}

}  // namespace
