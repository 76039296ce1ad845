// The home SQLite layer against real database files.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/StringConversion.h"
#include "core/TraceLogic.h"
#include "home/sqlite_api.h"
#include "support/ChildProcess.h"
#include "support/TemporaryFolder.h"
#include "support/Utf.h"

namespace {

using Home::SqliteApi::OpenMode;
using Home::SqliteApi::SQLiteConnection;
using UninstallerTest::TemporaryFolder;
using UninstallerTest::Utf16;

// A null pointer gives an empty string instead of being passed to the converter.
std::string Utf8(const unsigned short* text) {
  std::string out;
  if (text) Common::ConvertToUtf8(out, text);
  return out;
}

std::string Text(const Common::Error& error) {
  Common::String text;
  error.GetText(text);
  return Utf8(text.c_str());
}

// Counts the errors reported as events, by level.
class ErrorEvents : public Common::TraceLogic {
 public:
  // The object registers itself for exactly its own lifetime. The destructor takes it out again,
  // so no trace call can reach a listener that has left its test's scope.
  ErrorEvents() { Common::AddTraceLogic(*this); }
  ~ErrorEvents() override { Common::RemoveTraceLogic(*this); }
  // Plain traces are dropped, with or without fields, so only TraceError moves the counters.
  void Trace(const char*, Common::EventLevel, unsigned, unsigned, const unsigned short*) override {}
  void TraceWithFields(const char*, Common::EventLevel, unsigned, unsigned, const unsigned short*,
                       const Common::EventField*, int) override {}
  void TraceError(const char*, Common::EventLevel level, const Common::Error& error) override {
    // The level is used directly as the index, so it has to lie between 0 and 5, the bounds of
    // counts.
    ++counts[level];
    last = error;
  }
  bool SupportsLevelFiltering() override { return true; }
  using Common::TraceLogic::Trace;
  using Common::TraceLogic::TraceError;
  using Common::TraceLogic::TraceWithFields;

  int counts[6] = {};
  Common::Error last;
};

// Runs sql and returns the error it throws (success when it throws none).
template <class Body>
Common::Error Thrown(Body body) {
  // Only Common::Error is caught; an exception of another type passes through and fails the
  // calling test. The error is returned by value, so it outlives the exception and whatever the
  // body had on its stack.
  try {
    body();
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Success;
}

long long CountRows(const SQLiteConnection& db, const std::string& table) {
  // The table name is pasted into the text because SQL cannot bind an identifier as a parameter;
  // pass plain names only.
  auto rows = db.Query("SELECT count(*) FROM " + table);
  // An aggregate without GROUP BY gives one row even for an empty table, so a Step without a row
  // is a failure here and not a count of 0.
  EXPECT_TRUE(rows->Step(0));
  return rows->ColumnInt8(0);
}

TEST(SqliteApiTest, MissingFolderGivesOpenErrorWithFileNotFoundAndOneEvent) {
  TemporaryFolder folder;
  const Common::String path = Utf16(folder.File("missing/queue.db"));
  // The listener must exist before the connection is opened, because the constructor itself
  // reports the event.
  ErrorEvents events;
  const Common::Error error = Thrown([&] { SQLiteConnection db(path, Home::SqliteApi::ReadWriteCreate); });

  // The error is a chain of three, read from the outside in: the wrapper's open error, its reason
  // 0x40011 for the missing file, and below that SQLite's 14 (SQLITE_CANTOPEN).
  EXPECT_EQ(error.GetCode(), 0x2640007u);
  EXPECT_EQ(Text(error), "Failed to open SQLite database: ");
  EXPECT_EQ(Utf8(error.GetWString("token")), folder.File("missing/queue.db"));
  EXPECT_STREQ(error.GetFieldList(), "token,$module");
  EXPECT_EQ(error.GetReason().GetCode(), 0x40011u);
  EXPECT_EQ(Text(error.GetReason()), "The specified file does not exist.");
  EXPECT_EQ(error.GetReason().GetReason().GetCode(), 14u) << "SQLite's own code travels below";
  EXPECT_EQ(events.counts[Common::EventLevelError], 1);
  // With one event at error level, a sum of 1 over four levels means the failure was not reported
  // a second time as a warning, information or debug event.
  EXPECT_EQ(events.counts[Common::EventLevelError] + events.counts[Common::EventLevelWarning] +
                events.counts[Common::EventLevelInformation] + events.counts[Common::EventLevelDebug],
            1);
  EXPECT_EQ(events.last.GetCode(), 0x2640007u);
}

TEST(SqliteApiTest, GarbageFileFailsTheFirstStatement) {
  TemporaryFolder folder;
  const std::string garbage(4096, '\x5A');
  // Opening succeeds even though the content is no database: SQLite reads the file header only
  // when a statement needs it. That is why the constructor stands outside Thrown and the first
  // statement is the one that fails.
  SQLiteConnection db(Utf16(folder.Write("garbage.db", garbage)), Home::SqliteApi::ReadWriteCreate);
  const Common::Error error = Thrown([&] { db.ExecuteSql("SELECT count(*) FROM sqlite_master"); });
  EXPECT_EQ(error.GetCode(), 0x2640003u);
  EXPECT_EQ(error.GetReason().GetCode(), 26u) << "SQLITE_NOTADB";
  EXPECT_FALSE(Text(error.GetReason()).empty());
  // The file was opened for writing, yet a failed read must leave its 4096 bytes as they were.
  EXPECT_EQ(UninstallerTest::ReadFile(folder.File("garbage.db")), garbage);
}

TEST(SqliteApiTest, PrepareFailureCarriesSqliteCodeAndMessage) {
  SQLiteConnection db(Utf16(":memory:"), Home::SqliteApi::ReadWriteCreate);
  // The typo is found while the statement is prepared, so no Step is needed to get the error. Code
  // 1 is SQLite's general SQLITE_ERROR, so the message is checked too, to tell a syntax error from
  // other causes.
  const Common::Error error = Thrown([&] { db.CreateStatement("SELEC 1"); });
  EXPECT_EQ(error.GetCode(), 0x2640003u);
  EXPECT_EQ(error.GetReason().GetCode(), 1u);
  EXPECT_NE(Text(error.GetReason()).find("syntax error"), std::string::npos) << Text(error.GetReason());
}

TEST(SqliteApiTest, BindsAndColumnsRoundTrip) {
  SQLiteConnection db(Utf16(":memory:"), Home::SqliteApi::ReadWriteCreate);
  db.ExecuteSql("CREATE TABLE t (i INTEGER, n NUMERIC, s TEXT, s8 TEXT, z TEXT)");
  // The text has two characters of two UTF-8 bytes and one of four. The last, U+1F600, lies
  // outside the 16-bit range and becomes the surrogate pair D83D DE00, so a conversion that
  // handles single units only would break it.
  const Common::String wide = Utf16("gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80");
  {
    // Parameters are numbered from 1 in order of appearance, and a named one takes the next
    // number: ? is 1, @n is 2, and the last two are 3 and 4. The block destroys the insert before
    // the table is read.
    auto insert = db.CreateStatement("INSERT INTO t VALUES (?, @n, ?, ?, NULL)");
    insert->BindInt(1, -7);
    // SQLite integers are signed 64-bit, so a value with all bits set is stored as -1. Casting the
    // column back to unsigned restores the original number.
    insert->BindInt8(2, 0xFFFFFFFFFFFFFFFFull);
    insert->BindString(3, wide);
    // The explicit length of 3 is needed to get the bytes a, NUL, b into the string; built from
    // the literal alone it would already end at the NUL.
    insert->BindString8(4, std::string("a\0b", 3));
    EXPECT_FALSE(insert->Step(0));
  }
  auto row = db.Query("SELECT i, n, s, s8, z FROM t");
  ASSERT_TRUE(row->Step(0));
  EXPECT_EQ(row->ColumnInt(0), -7);
  EXPECT_EQ(row->ColumnInt8(1), -1);
  EXPECT_EQ(static_cast<std::uint64_t>(row->ColumnInt8(1)), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(row->ColumnString(2), wide);
  EXPECT_EQ(row->ColumnString8(3), "a") << "texts end at their first NUL";
  // A NULL column reads as an empty text in both encodings, so these two methods do not tell it
  // from a stored empty string.
  EXPECT_TRUE(row->ColumnString(4).empty());
  EXPECT_TRUE(row->ColumnString8(4).empty());
  EXPECT_FALSE(row->Step(0));

  auto bad = db.CreateStatement("SELECT ?");
  // The statement has a single parameter, so index 2 is out of range and the bind throws at once,
  // before any Step.
  const Common::Error error = Thrown([&] { bad->BindInt(2, 1); });
  EXPECT_EQ(error.GetCode(), 0x2640003u);
  EXPECT_EQ(error.GetReason().GetCode(), 25u) << "SQLITE_RANGE";
}

TEST(SqliteApiTest, InMemoryDatabasesArePrivate) {
  SQLiteConnection a(Utf16(":memory:"), Home::SqliteApi::ReadWriteCreate);
  SQLiteConnection b(Utf16(":memory:"), Home::SqliteApi::ReadWriteCreate);
  a.ExecuteSql("CREATE TABLE t (x)");
  // The table was created through a alone; b has its own empty database, so the SELECT cannot even
  // be prepared.
  EXPECT_EQ(Thrown([&] { b.ExecuteSql("SELECT * FROM t"); }).GetCode(), 0x2640003u);
}

// Whether a statement run through ExecuteSql inside a transaction ends it:
// a statement that finishes without a row commits early, one that answers
// with a row does not.
TEST(SqliteApiTest, ExecuteSqlCommitsOnlyStatementsThatFinish) {
  struct Case {
    const char* name;
    const char* statement;
    bool commitsEarly;
  };
  const Case cases[] = {
      {"row-returning pragma", "PRAGMA user_version", false},
      {"insert", "INSERT INTO t VALUES (2)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh file, so rows committed by one case cannot enter the count of the
    // next.
    TemporaryFolder folder;
    SQLiteConnection db(Utf16(folder.File("t.db")), Home::SqliteApi::ReadWriteCreate);
    db.ExecuteSql("CREATE TABLE t (x)");
    ASSERT_EQ(db.BeginTransaction(), 0);
    db.ExecuteSqlNoComit("INSERT INTO t VALUES (1)");
    db.ExecuteSql(c.statement);
    const int rollback = db.RollbackTransaction();
    EXPECT_EQ(rollback != 0, c.commitsEarly);
    EXPECT_EQ(CountRows(db, "t"), c.commitsEarly ? 2 : 0);
    if (c.commitsEarly) {
      EXPECT_NE(db.CommitTransaction(), 0) << "no transaction left to commit";
    }
  }
}

// A `sqlite3` tool process holding an exclusive transaction on a file. It
// says "locked" on its output once BEGIN EXCLUSIVE has succeeded, and ends at
// once when it fails (".bail on"), so the test waits for the holder's own
// word rather than probing the file (a probe takes the lock for a moment
// itself and can make BEGIN EXCLUSIVE fail).
class ExclusiveHolder {
 public:
  explicit ExclusiveHolder(const std::string& path) {
    int input[2], output[2];
    // Close-on-exec keeps the original pipe ends out of the sqlite3 program, while the dup2 copies
    // on 0 and 1 stay open. If the tool inherited the write end of its own input, it would never
    // see that input end.
    if (pipe2(input, O_CLOEXEC) != 0) return;
    if (pipe2(output, O_CLOEXEC) != 0) {
      close(input[0]);
      close(input[1]);
      return;
    }
    child_ = std::make_unique<UninstallerTest::Child>([&] {
      dup2(input[0], 0);
      dup2(output[1], 1);
      execlp("sqlite3", "sqlite3", path.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    // The parent drops the child's ends. Were output[1] left open here, read would not report the
    // end of the output after the holder exits.
    close(input[0]);
    close(output[1]);
    input_ = input[1];
    output_ = output[0];
    // The script has no COMMIT, and the pipe stays open behind it, so the tool waits for more
    // input with the lock held. Table t must exist beforehand, or the INSERT fails and "locked" is
    // never printed.
    const std::string script = ".bail on\nBEGIN EXCLUSIVE;\nINSERT INTO t VALUES (99);\n.print locked\n";
    EXPECT_EQ(write(input_, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  }
  // The end of its input ends the holder; closing its connection rolls the
  // transaction back.
  ~ExclusiveHolder() {
    // The input has to be closed before Wait, since the holder runs until its input ends and Wait
    // would otherwise be waiting for a process that is itself waiting.
    if (input_ >= 0) close(input_);
    if (output_ >= 0) close(output_);
    if (child_) child_->Wait();
  }
  bool Started() const { return child_ && child_->Started() && input_ >= 0; }
  // True once the holder said it holds the lock; false when it ended (or
  // closed its output) without saying so, or after timeout.
  bool WaitUntilLocked(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string said;
    // The word may arrive in several pieces, so the output is collected and searched as a whole.
    while (said.find("locked\n") == std::string::npos) {
      // The remaining time is computed anew on every turn, so interrupted calls and partial reads
      // do not extend the deadline.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (output_ < 0 || left.count() <= 0) return false;
      pollfd ready{output_, POLLIN, 0};
      const int polled = poll(&ready, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) return false;
      char buffer[64];
      const ssize_t n = read(output_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      said.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

 private:
  std::unique_ptr<UninstallerTest::Child> child_;
  int input_ = -1;
  int output_ = -1;
};

// Busy: the wrapper's own busy timeout (1 s) runs out inside every attempt,
// and Step retries after 100 ms as often as it was asked to.
TEST(SqliteApiTest, StepOnDatabaseLockedByAnotherProcess) {
  TemporaryFolder folder;
  const std::string path = folder.File("busy.db");
  SQLiteConnection db(Utf16(path), Home::SqliteApi::ReadWriteCreate);
  db.ExecuteSql("CREATE TABLE t (x)");
  // Prepared before the lock is taken: preparing reads the schema.
  auto once = db.CreateStatement("INSERT INTO t VALUES (1)");
  auto thrice = db.CreateStatement("INSERT INTO t VALUES (3)");

  ExclusiveHolder holder(path);
  ASSERT_TRUE(holder.Started());
  ASSERT_TRUE(holder.WaitUntilLocked()) << "the sqlite3 holder did not take the lock";

  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  const Common::Error onceError = Thrown([&] { once->Step(0); });
  const auto onceTime = Clock::now() - start;
  start = Clock::now();
  const Common::Error thriceError = Thrown([&] { thrice->Step(3); });
  const auto thriceTime = Clock::now() - start;

  for (const Common::Error* error : {&onceError, &thriceError}) {
    EXPECT_EQ(error->GetCode(), 0x2640003u);
    EXPECT_EQ(error->GetReason().GetCode(), 5u) << "SQLITE_BUSY";
  }
  // One attempt takes about 1000 ms, and the lower bound leaves 100 ms of slack for timer
  // differences.
  EXPECT_GE(onceTime, std::chrono::milliseconds(900));
  EXPECT_LT(onceTime, std::chrono::milliseconds(2900)) << "one attempt only";
  // Three attempts of 1000 ms and two pauses of 100 ms make 3200 ms, less 300 ms of slack. The
  // single attempt has to stay below this same 2900 ms, so the two cases cannot be confused.
  EXPECT_GE(thriceTime, std::chrono::milliseconds(2900)) << "three attempts with two pauses";
}

}  // namespace
