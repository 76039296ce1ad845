// The analytics event queue on real database files and in memory.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/GaStorage.h"
#include "core/ExePath.h"
#include "core/StringConversion.h"
#include "file/posix_dir.h"
#include "support/LogCapture.h"
#include "support/TemporaryFolder.h"
#include "support/Utf.h"

namespace {

using Home::Analytics::Event;
using Home::Analytics::EventList;
using Home::Analytics::GaStorage;
using Home::SqliteApi::SQLiteConnection;
using UninstallerTest::Exists;
using UninstallerTest::TemporaryFolder;
using UninstallerTest::Utf16;
using UninstallerTest::Utf8;

// Each call makes a connection of its own, so a test can look at a file through a connection the
// storage does not hold. With ":memory:" each connection is a separate database, and those tests
// have to read back through the storage itself.
std::shared_ptr<SQLiteConnection> Open(const std::string& path) {
  return std::make_shared<SQLiteConnection>(Utf16(path), Home::SqliteApi::ReadWriteCreate);
}

// What the sqlite3 tool prints for sql on the database at path.
std::string Sqlite3(const std::string& path, const std::string& sql) {
  // Path and statement are wrapped in single quotes for the shell, so neither may contain one. The
  // redirect puts the tool's error messages into the output, where a failed statement shows up in
  // the comparison instead of passing as an empty result.
  FILE* tool = popen(("sqlite3 '" + path + "' '" + sql + "' 2>&1").c_str(), "r");
  // Reached when the pipe or the shell cannot be made. A missing sqlite3 program still opens the
  // pipe and comes back as the shell's own message.
  if (!tool) return "<no sqlite3>";
  std::string output;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, tool)) output += buffer;
  pclose(tool);
  return output;
}

// Only the time and the dimensions vary. The id, the details and the value keep the defaults of
// Event, and tests that care about them set them afterwards.
Event MakeEvent(std::int64_t time, std::map<std::int32_t, std::string> params = {}) {
  Event event;
  event.application = "KHV2021_MAC";
  event.module = "installer";
  event.version = "25.0.1.38450";
  event.language = "en_US";
  event.category = "Installer";
  event.action = "Remove";
  event.time = time;
  event.params = std::move(params);
  return event;
}

// Reducing events to their times lets one comparison check both the count and the order.
std::vector<std::int64_t> Times(const EventList& events) {
  std::vector<std::int64_t> times;
  for (const Event& event : events) times.push_back(event.time);
  return times;
}

// Reads one-column rows of a query as text.
std::vector<std::string> Rows(SQLiteConnection& db, const std::string& sql) {
  std::vector<std::string> rows;
  auto query = db.Query(sql);
  while (query->Step(0)) rows.push_back(query->ColumnString8(0));
  return rows;
}

TEST(GaStorageTest, SchemaReadBack) {
  TemporaryFolder folder;
  const std::string path = folder.File("ga20.db");
  // Nothing is saved or read through the storage before the queries below, so constructing it must
  // already have created the tables, the indexes and the journal mode.
  GaStorage storage(Open(path));
  auto db = Open(path);

  // name|declared type|not null|primary key, as the table_info pragma reports them.
  EXPECT_EQ(Rows(*db, "SELECT name || '|' || type || '|' || \"notnull\" || '|' || pk FROM pragma_table_info('events')"),
            (std::vector<std::string>{"event_id|INTEGER|1|1", "application|TEXT|1|0", "version|TEXT|1|0",
                                      "module|TEXT|1|0", "language|TEXT|1|0", "category|TEXT|1|0", "action|TEXT|1|0",
                                      "time|NUMERIC|1|0", "value|NUMERIC|1|0", "details|TEXT|1|0"}));
  // None of the three columns is a primary key: the same param_id may occur once for each of many
  // events.
  EXPECT_EQ(Rows(*db,
                 "SELECT name || '|' || type || '|' || \"notnull\" || '|' || pk FROM "
                 "pragma_table_info('event_params')"),
            (std::vector<std::string>{"param_id|INTEGER|1|0", "value|TEXT|1|0", "event_fk|INTEGER|1|0"}));
  // The column names are quoted because table, from and to are SQL keywords. The row reads:
  // event_fk refers to event_id of events, and deleting the parent row cascades.
  EXPECT_EQ(Rows(*db,
                 "SELECT \"table\" || '|' || \"from\" || '|' || \"to\" || '|' || on_delete FROM "
                 "pragma_foreign_key_list('event_params')"),
            (std::vector<std::string>{"events|event_fk|event_id|CASCADE"}));
  // SQLite keeps the text of the statement, so the backquotes and the ASC have to match as well.
  // Ordering by name makes the result independent of the order in which the indexes were made.
  EXPECT_EQ(
      Rows(*db,
           "SELECT name || '|' || tbl_name || '|' || sql FROM sqlite_master WHERE type = 'index' "
           "ORDER BY name"),
      (std::vector<std::string>{
          "event_id_params_idx|event_params|CREATE INDEX `event_id_params_idx` ON `event_params` (`event_fk` ASC)",
          "time_events_idx|events|CREATE INDEX `time_events_idx` ON `events` (`time` ASC)"}));
  const std::vector<std::string> events = Rows(*db, "SELECT sql FROM sqlite_master WHERE name = 'events'");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("`event_id` INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT"), std::string::npos);
  // WAL mode is recorded in the database file, which is why this second connection reports it
  // without having set it.
  EXPECT_EQ(Rows(*db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST(GaStorageTest, ReadsTheOldestEventsFirst) {
  GaStorage storage(Open(":memory:"));
  EXPECT_TRUE(storage.ReadEvents(20).empty());
  std::vector<std::int64_t> times;
  // 7 and 25 share no factor, so the remainders 0 to 24 each occur once. The times start 5, 7005,
  // 14005, 21005, 3005, which makes insertion order differ from time order.
  for (int i = 0; i < 25; ++i) times.push_back((i * 7) % 25 * 1000 + 5);  // a permutation of 25 times
  for (std::int64_t time : times) storage.SaveEvent(MakeEvent(time));
  std::sort(times.begin(), times.end());
  // The limit has to apply after sorting: the expected times run from 5 to 19005, whichever rows
  // were inserted first.
  EXPECT_EQ(Times(storage.ReadEvents(20)), std::vector<std::int64_t>(times.begin(), times.begin() + 20));
  // A limit above the count returns what is there, and 25 shows that the earlier read removed
  // nothing.
  EXPECT_EQ(storage.ReadEvents(100).size(), 25u);
}

TEST(GaStorageTest, EventRoundTripsAndRemovalTakesItsDimensions) {
  TemporaryFolder folder;
  const std::string path = folder.File("ga20.db");
  GaStorage storage(Open(path));
  Event event = MakeEvent(1234, {{75, "a"}, {3, "b"}});
  event.event_id = 777;  // ignored
  // The accented letters take two bytes each in UTF-8, and the last character lies outside the
  // basic plane, so it needs a surrogate pair in UTF-16. Both conversions must survive the
  // database.
  event.details = Utf16("r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x98\x80");
  // SQLite integers are signed 64-bit, so the largest unsigned value does not fit as a positive
  // one and must still come back unchanged.
  event.value = 0xFFFFFFFFFFFFFFFFull;
  storage.SaveEvent(event);
  storage.SaveEvent(MakeEvent(99));  // no dimensions

  const EventList read = storage.ReadEvents(20);
  ASSERT_EQ(read.size(), 2u);
  // The event with time 99 was saved second but is older, so it is read[0] and the one with
  // dimensions is read[1].
  const Event& back = read[1];
  EXPECT_GT(back.event_id, 0);
  EXPECT_NE(back.event_id, 777);
  EXPECT_EQ(back.application, event.application);
  EXPECT_EQ(back.version, event.version);
  EXPECT_EQ(back.module, event.module);
  EXPECT_EQ(back.language, event.language);
  EXPECT_EQ(back.category, event.category);
  EXPECT_EQ(back.action, event.action);
  EXPECT_EQ(back.time, 1234);
  EXPECT_EQ(back.value, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(Utf8(back.details), Utf8(event.details));
  EXPECT_EQ(back.params, (std::map<std::int32_t, std::string>{{3, "b"}, {75, "a"}}));
  EXPECT_TRUE(read[0].params.empty());
  // The tool runs in another process, so it sees these rows only once they are committed. Both
  // carry the id the database assigned, not the 777 set above.
  EXPECT_EQ(Sqlite3(path, "SELECT param_id, value, event_fk FROM event_params ORDER BY param_id"),
            "3|b|" + std::to_string(back.event_id) + "\n75|a|" + std::to_string(back.event_id) + "\n");

  // The event that was read back is passed because it holds the assigned id; the local one still
  // says 777.
  storage.RemoveEvents({back});
  EXPECT_EQ(Sqlite3(path, "SELECT count(*) FROM event_params"), "0\n");
  EXPECT_EQ(Sqlite3(path, "SELECT time FROM events"), "99\n");
  storage.RemoveEvents({back});  // already gone
  // Removing a missing event and passing an empty list must both return without throwing and leave
  // the event with time 99 alone.
  storage.RemoveEvents({});
  EXPECT_EQ(Times(storage.ReadEvents(20)), std::vector<std::int64_t>{99});
}

TEST(GaStorageTest, ObsoleteEventsAreThoseBelowTheThreshold) {
  GaStorage storage(Open(":memory:"));
  for (std::int64_t time : {30, 10, 20, 20}) storage.SaveEvent(MakeEvent(time, {{75, "s"}}));
  // The threshold itself is kept: 10 is below 20 and goes, while both events at exactly 20 stay.
  storage.RemoveObsoleteEvents(20);
  EXPECT_EQ(Times(storage.ReadEvents(20)), (std::vector<std::int64_t>{20, 20, 30}));
}

TEST(GaStorageTest, FailedSaveIsRolledBackLoggedAndThrown) {
  TemporaryFolder folder;
  auto connection = Open(folder.File("ga20.db"));
  // The storage shares this connection with the test, so the trigger below and the final count
  // work on the database the storage writes to.
  GaStorage storage(connection);
  storage.SaveEvent(MakeEvent(1));
  // Dimension 2's text is bound after the event row went in: a failing
  // dimension insert must take the event row with it.
  connection->ExecuteSql(
      "CREATE TRIGGER refuse BEFORE INSERT ON event_params WHEN NEW.param_id = 2 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto& capture = UninstallerTest::LogCapture::Get();
  // The capture is shared by the whole process, so lines logged by earlier tests have to go before
  // the count of one below means anything.
  capture.Clear();
  try {
    // The map iterates in key order, so dimension 1 comes before the refused dimension 2. The
    // count of 0 at the end shows that neither dimension was left behind.
    storage.SaveEvent(MakeEvent(2, {{1, "one"}, {2, "two"}}));
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x2640003u);
  }
  const auto lines = capture.Texts(4, "GA database error inserting events. ERROR: ");
  ASSERT_EQ(lines.size(), 1u);
  // The text raised by the trigger has to reach the log, not just the fixed prefix.
  EXPECT_NE(lines[0].find("refused"), std::string::npos) << lines[0];
  EXPECT_EQ(Times(storage.ReadEvents(20)), std::vector<std::int64_t>{1});
  EXPECT_EQ(Rows(*connection, "SELECT count(*) FROM event_params"), std::vector<std::string>{"0"});
}

// Points the machine-wide special folders and the executable's path at a
// test folder.
class FoldersScope {
 public:
  FoldersScope(const std::string& specialRoot, const std::string& exe) {
    SetSpecialFolderRootForTest(specialRoot);
    Common::SetExeFullPathForTest(exe.c_str());
  }
  // Clears the root hook too, although the constructor does not set it: GetDbPathTest installs one
  // inside the scope, and a failed ASSERT there would otherwise carry it into the next test.
  ~FoldersScope() {
    SetSpecialFolderRootForTest("");
    Home::Analytics::SetDbPathRootForTest({});
  }
};

TEST(GaStorageTest, UninstallModeQueuesInMemory) {
  TemporaryFolder folder;
  FoldersScope scope(folder.Path(), folder.File("bin/uninstaller"));
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // A queue file may already lie in the working directory, so the test compares before and after
  // instead of demanding that there is none.
  const bool cwdHadQueue = Exists(std::string(cwd) + "/ga20.db");

  GaStorage storage;
  EXPECT_FALSE(storage.IsUninstallMode());
  storage.SetUninstallMode();
  EXPECT_TRUE(storage.IsUninstallMode());
  EXPECT_FALSE(storage.IsInstallMode());
  storage.SaveEvent(MakeEvent(5, {{75, "s"}}));
  EXPECT_EQ(Times(storage.ReadEvents(20)), std::vector<std::int64_t>{5});

  // The three checks cover the places GetDbPathTest below knows: the special folder, the
  // executable's folder and the bare name in the working directory.
  EXPECT_FALSE(Exists(folder.File("Library")));
  EXPECT_FALSE(Exists(folder.File("bin")));
  EXPECT_EQ(Exists(std::string(cwd) + "/ga20.db"), cwdHadQueue);
}

// A root whose special folders never open.
class NoSpecialFolders : public posix_dir {
 public:
  NoSpecialFolders() : posix_dir("/") {}
  i_dir* OpenSpecialDir(file_type) override {
    // The error is set along with the null result, so a caller can learn the reason from the
    // folder object.
    error = Common::Error(COMMON_LINE_TAG("OpenSpecialDir"), 0x40007);
    return nullptr;
  }
};

TEST(GetDbPathTest, PathByFoldersAndMode) {
  struct Case {
    const char* name;
    bool moduleFolder;
    bool existing;         // the analytics folders exist beforehand
    bool openable;         // the special folder opens
    std::string expected;  // below the test folder, unless it is the bare name
    std::string product;   // below the test folder; "" when left alone
  };
  const std::string kFolder = "/Library/Application Support/Korvane/HalvstoneHome/";
  const Case cases[] = {
      {"folders exist", false, true, true, kFolder + "GaDatabase/ga20.db", kFolder},
      {"folders are made", false, false, true, kFolder + "GaDatabase/ga20.db", kFolder},
      {"special folder cannot be opened", false, false, false, "ga20.db", ""},
      {"executable's folder", true, false, true, "/bin/ga20.db", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder folder;
    FoldersScope scope(folder.Path(), folder.File("bin/uninstaller"));
    // Every Mac has it; the folders below it are the queue's to make.
    ASSERT_EQ(system(("mkdir -p '" + folder.Path() + "/Library/Application Support'").c_str()), 0);
    if (c.existing) {
      ASSERT_EQ(system(("mkdir -p '" + folder.Path() + kFolder + "GaDatabase'").c_str()), 0);
      // 0700 differs from the 0755 expected of a folder made by the call, so the mode check can
      // tell whether an existing folder was altered.
      ASSERT_EQ(chmod((folder.Path() + kFolder + "GaDatabase").c_str(), 0700), 0);
    }
    if (!c.openable) Home::Analytics::SetDbPathRootForTest([] { return new NoSpecialFolders; });
    // A marker value shows whether the call wrote to its output argument. It must survive in the
    // two cases that do not end in the product's folder.
    Common::String product = Utf16("untouched");
    const std::string path = Utf8(Home::Analytics::GetDbPath(c.moduleFolder, product, Utf16("ga20.db")));
    // The fallback is a bare relative name, so the test folder is not put in front of it.
    EXPECT_EQ(path, c.expected == "ga20.db" ? c.expected : folder.Path() + c.expected);
    EXPECT_EQ(Utf8(product), c.product.empty() ? "untouched" : folder.Path() + c.product);
    if (!c.moduleFolder && c.openable) {
      struct stat info {};
      ASSERT_EQ(stat((folder.Path() + kFolder + "GaDatabase").c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, c.existing ? 0700u : 0755u) << "an existing folder is left as it is";
    }
    // Neither the fallback nor the executable's folder may leave product folders behind as a side
    // effect.
    if (!c.openable || c.moduleFolder) {
      EXPECT_FALSE(Exists(folder.File("Library/Application Support/Korvane")));
    }
  }
}

TEST(GaStorageTest, QueueThatCannotBeOpenedThrowsTheOpenError) {
  TemporaryFolder folder;
  folder.Write("file", "not a folder");
  // The special folders are rooted at a regular file, so no folder can exist or be made below it.
  FoldersScope scope(folder.File("file"), folder.File("bin/uninstaller"));
  GaStorage storage;
  auto& capture = UninstallerTest::LogCapture::Get();
  capture.Clear();
  try {
    storage.SaveEvent(MakeEvent(1));
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x2640007u);
  }
  // FailedSaveIsRolledBackLoggedAndThrown expects this message once. Here it must be missing,
  // because the error leaves before the logging is reached.
  EXPECT_TRUE(capture.Texts(4, "GA database error inserting events").empty())
      << "the second open of the rollback fails the same way and leaves first";
}

}  // namespace
