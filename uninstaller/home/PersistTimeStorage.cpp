#include <limits>
#include <string>

#include "home/LogStreamWrapper.h"
#include "home/PersistentTime.h"

namespace Home::Time {

namespace {

const std::string PragmaEnableWal = "PRAGMA journal_mode = WAL";
// Checkpoints after 10 log pages, which keeps the log beside this one-row database short.
const std::string PragmaSetCheckpoints = "PRAGMA wal_autocheckpoint=10";
const std::string CreateTimersTable =
    "CREATE TABLE IF NOT EXISTS `timers` (`time_val`\tNUMERIC NOT NULL UNIQUE, `ticks`\tNUMERIC NOT NULL UNIQUE);";
// Ticks come first here but second in the two writes, so column indexes and bind indexes differ.
const std::string SelectTicksTimer = "SELECT ticks, time_val from timers;";
const std::string InsertTimerValue = "INSERT INTO timers(time_val, ticks) VALUES(@time_val, @ticks);";
// Needs no WHERE because SetupTimers inserts only when the table has no row.
const std::string UpdateTimeValue = "UPDATE timers set time_val = @time_val, ticks = @ticks;";

// The process-wide store.
std::unique_ptr<PersistTimeStorage> TimePointsStorage;

// Has to run outside a transaction, since SQLite refuses to switch to WAL inside one. A failure is
// only logged, and the store goes on without the setting.
void SetupDatabasePragmas(const SqliteApi::SQLiteConnection& connection) {
  try {
    connection.ExecuteSqlNoComit(PragmaEnableWal);
    connection.ExecuteSqlNoComit(PragmaSetCheckpoints);
  } catch (const Common::Error& error) {
    HOME_LOG(1, "SetupDatabasePragmas") << "Timers database write ahead logs is failed. ERROR: " << error;
  }
}

// Runs one of the two writes of the timers row.
void WriteTimerRow(const SqliteApi::SQLiteConnection& connection, const std::string& sql, std::int64_t timeVal,
                   std::int64_t ticks) {
  // Both statements name @time_val before @ticks, so SQLite numbers them 1 and 2 in either one.
  auto statement = connection.CreateStatement(sql);
  statement->BindInt8(1, static_cast<std::uint64_t>(timeVal));
  statement->BindInt8(2, static_cast<std::uint64_t>(ticks));
  statement->Step(0);
}

}  // namespace

// The connection opens in the initialiser, outside the try blocks of the other constructor, which
// is why an open error isn't logged there.
PersistTimeStorage::PersistTimeStorage(Common::String path, const TimeStorageConfig& config)
    : PersistTimeStorage(std::make_shared<SqliteApi::SQLiteConnection>(path, SqliteApi::ReadWriteCreate), config) {}

PersistTimeStorage::PersistTimeStorage(const SqliteApi::SQLiteConnectionPtr& connection,
                                       const TimeStorageConfig& config)
    : provider_(config.provider), connection_(connection) {
  SetupDatabasePragmas(*connection_);
  try {
    connection_->BeginTransaction();
    connection_->ExecuteSqlNoComit(CreateTimersTable);
    connection_->CommitTransaction();
  } catch (const Common::Error& error) {
    connection_->RollbackTransaction();
    HOME_LOG(4, "PersistTimeStorage") << "Create timers database is failed. ERROR: " << error;
  }
  // Runs even when creating the table failed; the object is still built, with offset_ at its
  // initial 0 if the row can't be read.
  try {
    SetupTimers(config.onJump, config.maxJump);
  } catch (const Common::Error& error) {
    HOME_LOG(4, "PersistTimeStorage") << "Setup timers is failed. ERROR: " << error;
  }
}

void PersistTimeStorage::SetupTimers(std::function<void()> callback, std::int64_t maxJump) {
  std::int64_t storedTicks = 0;
  std::int64_t savedTime = 0;
  bool haveRow = false;
  {
    // The inner scope releases the query before any write to the same table.
    auto query = connection_->Query(SelectTicksTimer);
    if (query->Step(0)) {
      haveRow = true;
      storedTicks = query->ColumnInt8(0);
      savedTime = query->ColumnInt8(1);
    }
  }
  if (!haveRow) {
    offset_ = 0;
    WriteTimerRow(*connection_, InsertTimerValue, provider_->GetCurrentTimePoint(), provider_->GetTimeTick());
    return;
  }
  const std::int64_t now = provider_->GetCurrentTimePoint();
  // Subtracts the smaller from the larger in unsigned arithmetic, so even points at opposite ends
  // of the signed range give a correct distance.
  const std::uint64_t distance = savedTime > now
                                     ? static_cast<std::uint64_t>(savedTime) - static_cast<std::uint64_t>(now)
                                     : static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(savedTime);
  const std::int64_t uptime = provider_->GetTimeTick();
  // A damaged or crafted file can hold points that no run handed out: a
  // negative one, or one so large that the uptime added to it leaves the
  // range. Both start afresh like a jump of the clock.
  std::int64_t sum = 0;
  const bool continuable = storedTicks >= 0 && !__builtin_add_overflow(uptime, storedTicks, &sum);
  if (continuable && distance <= static_cast<std::uint64_t>(maxJump)) {
    // With 500000 stored and an uptime of 20000 after a reboot, the offset becomes 500000 and the
    // next point is 520000. With an uptime of 600000 the bare uptime is already past the stored
    // point, so no offset is needed.
    if (uptime <= storedTicks) offset_ = storedTicks;
    return;
  }
  offset_ = 0;
  // The row is reset before the callback runs; if this write throws, the callback is not called.
  WriteTimerRow(*connection_, UpdateTimeValue, provider_->GetCurrentTimePoint(), 0);
  callback();
}

std::int64_t PersistTimeStorage::GetNewTimePoint() {
  // The offset was checked against the uptime of the set-up; an uptime that
  // grew since then stops at the top instead of wrapping.
  std::int64_t point = 0;
  if (__builtin_add_overflow(provider_->GetTimeTick(), offset_, &point))
    point = std::numeric_limits<std::int64_t>::max();
  try {
    connection_->BeginTransaction();
    auto statement = connection_->CreateStatement(UpdateTimeValue);
    statement->BindInt8(1, static_cast<std::uint64_t>(provider_->GetCurrentTimePoint()));
    statement->BindInt8(2, static_cast<std::uint64_t>(point));
    statement->NoCommitStep();
    // Finishes the statement before the commit, so it is not still pending when the transaction
    // closes.
    statement.reset();
    connection_->CommitTransaction();
  } catch (const Common::Error& error) {
    connection_->RollbackTransaction();
    HOME_LOG(1, "GetNewTimePoint") << "Couldn't save time point state. ERROR: " << error;
  }
  return point;
}

void PersistentTimeInitialize(const Common::String& path, std::int64_t maxJump, const std::function<void()>& callback) {
  const TimeStorageConfig config{CreateTimeTicksProvider(), callback, maxJump};
  // A clock jump runs the callback inside this constructor, while TimePointsStorage still holds
  // the previous store or nothing. A callback that calls the free GetNewTimePoint therefore gets
  // the old store's point, or 0.
  auto store = std::make_unique<PersistTimeStorage>(path, config);
  TimePointsStorage = std::move(store);
}

void PersistentTimeCleanup() { TimePointsStorage.reset(); }

std::int64_t GetNewTimePoint() { return TimePointsStorage ? TimePointsStorage->GetNewTimePoint() : 0; }

}  // namespace Home::Time
