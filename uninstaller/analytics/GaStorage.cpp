/*
 * Keeps analytics events in two SQLite tables, one for the events and one for their numbered
 * dimensions, until they are read and removed. Reads and writes go through GetConnection, which
 * opens the database and has CreateDatabase build the schema when no connection is held. To empty
 * the queue, a caller passes the list from ReadEvents to RemoveEvents, which deletes by the ids
 * that were read. GetDbPath finds or makes the folder for the file and falls back to the bare file
 * name when a step fails.
 */
#include "analytics/GaStorage.h"

#include <memory>
#include <string>
#include <utility>

#include "core/ExePath.h"
#include "core/MessageTexts.h"
#include "file/posix_dir.h"
#include "home/LogStreamWrapper.h"

namespace Home::Analytics {

namespace {

using SqliteApi::SQLiteConnection;
using SqliteApi::SQLiteConnectionPtr;

constexpr std::uint32_t kNormalMode = 0;
constexpr std::uint32_t kInstallMode = 1;
constexpr std::uint32_t kUninstallMode = 2;

// AUTOINCREMENT keeps SQLite from giving a deleted event's id to a later one, so an id from
// ReadEvents cannot come to mean a different event.
const std::string CreateEventsTableSql =
    "CREATE TABLE IF NOT EXISTS `events` ("
    "`event_id` INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "`application` TEXT NOT NULL, "
    "`version` TEXT NOT NULL, "
    "`module` TEXT NOT NULL, "
    "`language` TEXT NOT NULL, "
    "`category` TEXT NOT NULL, "
    "`action` TEXT NOT NULL, "
    "`time` NUMERIC NOT NULL, "
    "`value` NUMERIC NOT NULL, "
    "`details` TEXT NOT NULL);";
const std::string CreateEventParamsTableSql =
    "CREATE TABLE IF NOT EXISTS `event_params` ("
    "`param_id` INTEGER NOT NULL, "
    "`value` TEXT NOT NULL, "
    "`event_fk` INTEGER NOT NULL, "
    "FOREIGN KEY(\"event_fk\") REFERENCES \"events\"(\"event_id\") ON DELETE CASCADE);";
// Serves both the lookup of one event's dimensions and the cascade, which would otherwise scan the
// whole table for each deleted event.
const std::string CreateEventParamsIdx =
    "CREATE INDEX IF NOT EXISTS `event_id_params_idx` ON `event_params` (`event_fk` ASC);";
// Serves the oldest-first order of SelectLastEvents and the age limit of RemoveEventsByTime.
const std::string CreateEventTimedIdx = "CREATE INDEX IF NOT EXISTS `time_events_idx` ON `events` (`time` ASC);";
const std::string PragmaEnableWal = "PRAGMA journal_mode = WAL";
// Checkpoints once the log holds 10 pages, where SQLite's usual default is 1000, which keeps the
// log file short. The setting belongs to the connection, so it is made on each open.
const std::string PragmaSetCheckpoints = "PRAGMA wal_autocheckpoint=10";
const std::string PragmaEnableFKeys = "PRAGMA foreign_keys = ON;";
// The parameters are bound by position, not by name: @application is 1 and @details is 9. A change
// of order here must be matched in SaveEvent.
const std::string InsertEvent =
    "INSERT INTO events(application, version, module, language, category, action, time, value, details) "
    "VALUES (@application, @version, @module, @language, @category, @action, @time, @value, @details)";
const std::string InsertEventParam =
    "INSERT INTO event_params(param_id, value, event_fk) VALUES (@param_id, @value, @event_fk)";
const std::string GetLastRowId = "SELECT last_insert_rowid();";
// Ascending time puts the oldest events first. The column order fixes the indexes 0 to 9 used in
// ReadEvents.
const std::string SelectLastEvents =
    "SELECT event_id, application, version, module, language, category, action, time, value, details FROM events "
    "ORDER BY time ASC LIMIT ?";
const std::string SelectEventParams = "SELECT param_id, value FROM event_params WHERE event_fk=?";
const std::string RemoveEventsById = "DELETE FROM events WHERE event_id == ?";
const std::string RemoveEventsByTime = "DELETE FROM events WHERE time < ?";

const unsigned short kGaDatabaseFolder[] = {'G', 'a', 'D', 'a', 't', 'a', 'b', 'a', 's', 'e', 0};
const unsigned short kQueueFile[] = {'g', 'a', '2', '0', '.', 'd', 'b', 0};
const unsigned short kMemoryDatabase[] = {':', 'm', 'e', 'm', 'o', 'r', 'y', ':', 0};

std::function<rio_dir*()>& RootOverride() {
  static std::function<rio_dir*()> open;
  return open;
}

std::unique_ptr<i_dir> OpenRoot() { return std::unique_ptr<i_dir>(RootOverride() ? RootOverride()() : OpenOSFiles()); }

// Creates the folder name in parent (a failure, such as an existing folder,
// does not matter) and opens it.
std::unique_ptr<i_dir> CreateAndOpen(i_dir* parent, const unsigned short* name) {
  // A parent that is not an o_dir cannot create anything; the folder is then opened only if it
  // already exists.
  if (auto* writable = dynamic_cast<o_dir*>(parent)) writable->CreateDir(name, nullptr);
  return std::unique_ptr<i_dir>(parent->OpenDir(name));
}

// The folder's full path followed by fileName; false when it has none.
bool JoinFullPath(i_dir* folder, const Common::String& fileName, Common::String& out) {
  const u16* full = folder->FullPath();
  if (full == nullptr) return false;
  // Nothing is put between the two parts, so the folder's path has to end with its separator.
  out = Common::String(full) + fileName;
  return true;
}

}  // namespace

GaStorage* GaStorage::GetInstance() {
  static GaStorage instance;
  return &instance;
}

GaStorage::GaStorage() = default;

GaStorage::GaStorage(SQLiteConnectionPtr connection) : connection_(std::move(connection)) { CreateDatabase(); }

GaStorage::~GaStorage() = default;

// Events waiting in an earlier connection are not carried over. The in-memory database lives only
// as long as its connection, so once Close drops the last reference its events are gone.
void GaStorage::SetUninstallMode() {
  mode_ = kUninstallMode;
  // Opened before the old connection goes: a failed open keeps it.
  connection_ = std::make_shared<SQLiteConnection>(kMemoryDatabase, SqliteApi::ReadWriteCreate);
  CreateDatabase();
}

bool GaStorage::IsInstallMode() const { return mode_ == kInstallMode; }

bool GaStorage::IsUninstallMode() const { return mode_ == kUninstallMode; }

SQLiteConnectionPtr GaStorage::GetConnection() {
  if (connection_) return connection_;
  Common::String productFolder;
  const Common::String path = GetDbPath(IsUninstallMode(), productFolder, kQueueFile);
  // connection_ must be set before CreateDatabase runs, because that calls GetConnection again;
  // otherwise the two would call each other without end.
  connection_ = std::make_shared<SQLiteConnection>(path, SqliteApi::ReadWriteCreate);
  CreateDatabase();
  return connection_;
}

void GaStorage::CreateDatabase() {
  try {
    GetConnection()->ExecuteSql(PragmaEnableWal);
    GetConnection()->ExecuteSql(PragmaSetCheckpoints);
  } catch (const Common::Error& error) {
    HOME_LOG(4, "CreateDatabase") << "GA database write ahead logs is failed. ERROR: " << error;
  }
  try {
    GetConnection()->ExecuteSql(PragmaEnableFKeys);
  } catch (const Common::Error& error) {
    HOME_LOG(4, "CreateDatabase") << "GA database foreign keys failed. ERROR: " << error;
  }
  try {
    GetConnection()->BeginTransaction();
    // IF NOT EXISTS lets this run each time the database is opened, but an existing table with
    // other columns is left as it is.
    GetConnection()->ExecuteSqlNoComit(CreateEventsTableSql);
    GetConnection()->ExecuteSqlNoComit(CreateEventParamsTableSql);
    GetConnection()->ExecuteSqlNoComit(CreateEventParamsIdx);
    GetConnection()->ExecuteSqlNoComit(CreateEventTimedIdx);
    GetConnection()->CommitTransaction();
  } catch (const Common::Error& error) {
    GetConnection()->RollbackTransaction();
    HOME_LOG(4, "CreateDatabase") << "GA database error create is failed. ERROR: " << error;
    throw;
  }
}

void GaStorage::SaveEvent(const Event& event) {
  try {
    // The event and its dimensions share one transaction, so they are stored together or not at
    // all.
    GetConnection()->BeginTransaction();
    {
      auto insert = GetConnection()->CreateStatement(InsertEvent);
      insert->BindString8(1, event.application);
      insert->BindString8(2, event.version);
      insert->BindString8(3, event.module);
      insert->BindString8(4, event.language);
      insert->BindString8(5, event.category);
      insert->BindString8(6, event.action);
      insert->BindInt8(7, static_cast<std::uint64_t>(event.time));
      insert->BindInt8(8, event.value);
      insert->BindString(9, event.details);
      insert->NoCommitStep();
    }
    if (!event.params.empty()) {
      // Read once, before the loop: each insert into event_params gives that row a rowid of its
      // own and so changes last_insert_rowid().
      int eventId = 0;
      {
        auto lastId = GetConnection()->Query(GetLastRowId);
        lastId->Step(0);
        eventId = lastId->ColumnInt(0);
      }
      for (const auto& [number, text] : event.params) {
        auto insert = GetConnection()->CreateStatement(InsertEventParam);
        insert->BindInt(1, number);
        insert->BindString8(2, text);
        insert->BindInt(3, eventId);
        insert->NoCommitStep();
      }
    }
    GetConnection()->CommitTransaction();
  } catch (const Common::Error& error) {
    GetConnection()->RollbackTransaction();
    HOME_LOG(4, "SaveEvent") << "GA database error inserting events. ERROR: " << error;
    throw;
  }
}

EventList GaStorage::ReadEvents(size_t limit) {
  EventList events;
  try {
    GetConnection()->BeginTransaction();
    {
      auto rows = GetConnection()->Query(SelectLastEvents);
      // SQLite takes a negative LIMIT as no limit, so the largest size_t, which becomes -1 here,
      // returns the whole queue.
      rows->BindInt(1, static_cast<int>(limit));
      while (rows->NoCommitStep()) {
        Event event;
        event.event_id = rows->ColumnInt(0);
        event.application = rows->ColumnString8(1);
        event.version = rows->ColumnString8(2);
        event.module = rows->ColumnString8(3);
        event.language = rows->ColumnString8(4);
        event.category = rows->ColumnString8(5);
        event.action = rows->ColumnString8(6);
        event.time = rows->ColumnInt8(7);
        event.value = static_cast<std::uint64_t>(rows->ColumnInt8(8));
        event.details = rows->ColumnString(9);
        auto params = GetConnection()->Query(SelectEventParams);
        params->BindInt(1, event.event_id);
        while (params->NoCommitStep()) event.params[params->ColumnInt(0)] = params->ColumnString8(1);
        events.push_back(std::move(event));
      }
    }
    GetConnection()->CommitTransaction();
  } catch (const Common::Error& error) {
    GetConnection()->RollbackTransaction();
    HOME_LOG(4, "ReadEvents") << "GA database error reading events. ERROR: " << error;
    throw;
  }
  return events;
}

void GaStorage::RemoveEvents(const EventList& events) {
  if (events.empty()) return;
  try {
    GetConnection()->BeginTransaction();
    // The deletions commit together: if one fails, the whole list stays queued. An event_id of 0
    // matches no row, as SQLite starts these ids at 1.
    for (const Event& event : events) {
      auto remove = GetConnection()->CreateStatement(RemoveEventsById);
      remove->BindInt(1, event.event_id);
      remove->NoCommitStep();
    }
    GetConnection()->CommitTransaction();
  } catch (const Common::Error& error) {
    GetConnection()->RollbackTransaction();
    HOME_LOG(4, "RemoveEvents") << "GA database error removing events. ERROR: " << error;
    throw;
  }
}

void GaStorage::RemoveObsoleteEvents(std::time_t threshold) {
  try {
    GetConnection()->BeginTransaction();
    {
      auto remove = GetConnection()->CreateStatement(RemoveEventsByTime);
      // The comparison is strict: with a threshold of 1000, an event at 999 goes and one at 1000
      // stays.
      remove->BindInt8(1, static_cast<std::uint64_t>(threshold));
      remove->NoCommitStep();
    }
    GetConnection()->CommitTransaction();
  } catch (const Common::Error& error) {
    GetConnection()->RollbackTransaction();
    HOME_LOG(4, "RemoveObsoleteEvents") << "GA database error removing events. ERROR: " << error;
    throw;
  }
}

void GaStorage::Close() { connection_.reset(); }

Common::String GetDbPath(bool moduleFolder, Common::String& productFolder, const Common::String& fileName) {
  Common::String result = fileName;
  std::unique_ptr<i_dir> root = OpenRoot();
  if (!root) return result;
  if (moduleFolder) {
    const Common::String exe = Common::GetModulePath();
    const u16* name = exe.c_str();
    std::unique_ptr<i_dir> folder(root->OpenDirOfFile(name));
    if (folder) JoinFullPath(folder.get(), fileName, result);
    return result;
  }
  // From here on each failure returns the bare file name; folders created before it stay on disk.
  std::unique_ptr<i_dir> support(root->OpenSpecialDir(FILE_TYPE_COMMON_APP_DATA));
  if (!support) return result;
  std::unique_ptr<i_dir> brand = CreateAndOpen(support.get(), GetTextFromMessageFile(TEXT_BRAND_NAME));
  if (!brand) return result;
  std::unique_ptr<i_dir> product = CreateAndOpen(brand.get(), GetTextFromMessageFile(TEXT_PRODUCT_SHORT_NAME));
  if (!product) return result;
  std::unique_ptr<i_dir> database = CreateAndOpen(product.get(), kGaDatabaseFolder);
  if (!database) return result;
  Common::String path;
  if (!JoinFullPath(database.get(), fileName, path)) return result;
  // Set only once the full database path is known, so productFolder is not changed when the result
  // is the fallback.
  const u16* productPath = product->FullPath();
  if (productPath != nullptr) productFolder = productPath;
  return path;
}

void SetDbPathRootForTest(std::function<rio_dir*()> open) { RootOverride() = std::move(open); }

}  // namespace Home::Analytics
