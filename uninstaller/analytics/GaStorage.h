// The analytics event queue: events wait in a SQLite database until the
// batch poster has sent them. Normally the file "ga20.db" in the product's
// analytics folder; in uninstall mode an in-memory database, so the queue
// leaves nothing on disk.
//
// Not synchronised: the program uses the queue from its main thread only;
// SQLite's locking and busy timeout guard the file against other processes.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

#include "analytics/Event.h"
#include "core/NonCopyable.h"
#include "core/String.h"
#include "home/sqlite_api.h"

class rio_dir;

namespace Home::Analytics {

class GaStorage : private Common::NonCopyable {
 public:
  // The process-wide queue, made on first use (normal mode, no connection).
  static GaStorage* GetInstance();

  // A queue in normal mode; the program uses GetInstance().
  GaStorage();
  // A queue on connection (normal mode), with its schema made now; for tests
  // and benchmarks. Errors of CreateDatabase pass to the caller.
  explicit GaStorage(SqliteApi::SQLiteConnectionPtr connection);
  virtual ~GaStorage();

  // Uninstall mode: a new in-memory database with the schema takes the
  // place of any earlier connection. Errors pass to the caller.
  void SetUninstallMode();
  bool IsInstallMode() const;
  bool IsUninstallMode() const;

  // The held connection, opened on first use: "ga20.db" from GetDbPath (the
  // executable's folder in uninstall mode, the analytics folder otherwise),
  // then the schema. Errors pass to the caller; a connection whose schema
  // failed is kept all the same.
  SqliteApi::SQLiteConnectionPtr GetConnection();
  // Pragmas (write-ahead log, foreign keys: failures logged, not fatal) and
  // the schema in one transaction (failure: rolled back, logged, thrown).
  void CreateDatabase();

  // Each of the following runs in one transaction; on a Common::Error it
  // rolls back, logs one line at level 4 and throws the error on.

  // Stores event with its dimensions; its event_id is ignored.
  void SaveEvent(const Event& event);
  // At most limit events, oldest time first, with their dimensions.
  EventList ReadEvents(size_t limit);
  // Deletes the events by event_id; their dimensions go with them. An empty
  // list touches nothing.
  void RemoveEvents(const EventList& events);
  // Deletes the events whose time is below threshold (same unit as time).
  void RemoveObsoleteEvents(std::time_t threshold);
  // Drops the queue's reference to its connection; the mode stays, and the
  // next GetConnection opens again.
  void Close();

 private:
  SqliteApi::SQLiteConnectionPtr connection_;
  std::uint32_t mode_ = 0;  // 0 normal, 1 install, 2 uninstall
};

// The full path of the analytics database fileName: in the executable's
// folder when moduleFolder is true; otherwise in "GaDatabase" below the
// brand's and the product's folders in "/Library/Application Support", each
// created when missing (0755), and productFolder then names the product's
// folder. When a folder cannot be opened the result is fileName alone
// (relative to the working folder) and productFolder is left alone.
Common::String GetDbPath(bool moduleFolder, Common::String& productFolder, const Common::String& fileName);

// Test seam, only tests call it: GetDbPath starts from the directory object
// open makes (the caller owns it) instead of OpenOSFiles(); an empty
// function goes back. Must not race GetDbPath.
void SetDbPathRootForTest(std::function<rio_dir*()> open);

}  // namespace Home::Analytics
