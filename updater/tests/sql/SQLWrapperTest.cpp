/*
 * Exercises the SQLite wrapper on a real database file in a temporary folder: binding and reading
 * values, errors, transactions and waiting for a lock. Each test gets a fresh file with one table,
 * t, through the fixture's connection; the busy test opens a second connection to the same file so
 * that the two compete for its lock. Failures are checked twice where it matters, as the code and
 * text of the SQLException and as the more specific line in the captured log.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "sql/SQLConnection.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace fs = std::filesystem;
using Korvane::Bax::SQLBlob;
using Korvane::Bax::SQLConnection;
using Korvane::Bax::SQLException;
using Korvane::Updater::Severity;
using Korvane::Updater::Testing::LogCapture;

namespace {

class SQLWrapperTest : public ::testing::Test {
protected:
    void SetUp() override {
        connection_.Connect((folder_ / "test.db").string());
        connection_.ExecuteStatement("create table t(id integer, name text unique, data blob, value real)");
    }
    // The order of these members matters: folder_ is built from temp_, and connection_, declared
    // last, is destroyed before the folder.
    Korvane::Test::TempFolder temp_{"sqltest-"};
    const fs::path folder_{temp_.Path()};
    SQLConnection connection_;
};

TEST_F(SQLWrapperTest, TypedValuesRoundTrip) {
    auto insert = connection_.CreateStatement("insert into t(id,name,data,value) values(?,?,?,?)");
    const unsigned char bytes[] = {0, 1, 2, 255};
    // Binder(1) starts at parameter 1 and moves on with each <<. Parameters count from 1, result
    // columns from 0.
    insert->Binder(1) << 7 << std::string("seven") << SQLBlob{bytes, 4} << 2.5;
    EXPECT_FALSE(insert->StepAndReset());
    // 2^40 does not fit in 32 bits, so a narrowing bind or read would show.
    insert->Bind(1LL << 40, 1);
    insert->Bind(std::string("big"), 2);
    // Zero bytes from a valid pointer: an empty blob. Parameter 4 is left unbound and must be NULL
    // here, not the 2.5 of the first row, because StepAndReset clears the bindings.
    insert->Bind(bytes, 0, 3);
    EXPECT_FALSE(insert->StepAndReset());

    // id is not the primary key, so rowid is separate from it and gives the order of insertion.
    auto select = connection_.CreateStatement("select id,name,data,value from t order by rowid");
    ASSERT_TRUE(select->Step());
    EXPECT_EQ(select->GetInt(0), 7);
    EXPECT_EQ(select->GetText(1), "seven");
    EXPECT_EQ(select->GetBLOB(2), (std::vector<std::uint8_t>{0, 1, 2, 255}));
    EXPECT_EQ(select->GetRawBLOBSize(2), 4);
    EXPECT_DOUBLE_EQ(select->GetDouble(3), 2.5);
    ASSERT_TRUE(select->Step());
    EXPECT_EQ(select->GetInt64(0), 1LL << 40);
    EXPECT_TRUE(select->GetBLOB(2).empty());
    EXPECT_EQ(select->GetText(3), "");  // NULL reads as the empty text
    EXPECT_EQ(select->GetInt(3), 0);
    EXPECT_FALSE(select->Step());
    select->Reset();
    EXPECT_TRUE(select->Step());  // reusable after a reset
}

TEST_F(SQLWrapperTest, EmbeddedNulIsBoundWholeButReadUpToTheNul) {
    auto insert = connection_.CreateStatement("insert into t(name) values(?)");
    // The explicit length keeps all 5 bytes; built from the literal alone, the string would end at
    // "ab".
    const std::string withNul("ab\0cd", 5);
    insert->Bind(withNul, 1);
    insert->StepAndReset();
    // SQLite's length() of a text stops at the first NUL, so the cast to blob is needed to count
    // the stored bytes.
    auto select = connection_.CreateStatement("select name, length(cast(name as blob)) from t");
    ASSERT_TRUE(select->Step());
    EXPECT_EQ(select->GetText(0), "ab");
    EXPECT_EQ(select->GetInt(1), 5);
}

TEST_F(SQLWrapperTest, ConstraintViolationThrows19AndLeavesStatementReusable) {
    auto insert = connection_.CreateStatement("insert into t(id,name) values(?,?)");
    insert->Binder(1) << 1 << std::string("dup");
    insert->StepAndReset();
    insert->Binder(1) << 2 << std::string("dup");
    LogCapture log("SQLConnection");
    try {
        insert->StepAndReset();
        FAIL() << "duplicate accepted";
    } catch (const SQLException& e) {
        EXPECT_EQ(e.code(), 19);
        EXPECT_STREQ(e.what(), "constraint failed");
    }
    // The log holds SQLite's own message, then the step's exception text.
    const int specific = log.Find(Severity::error, "UNIQUE constraint failed: t.name");
    EXPECT_GE(specific, 0);
    // The search starts after the first hit, because "UNIQUE constraint failed" also contains
    // "constraint failed" and would match itself.
    EXPECT_GT(log.Find(Severity::error, "constraint failed", specific + 1), specific);
    // Bindings were cleared: a step now inserts NULLs, which the unique
    // column accepts.
    EXPECT_FALSE(insert->StepAndReset());
    insert->Binder(1) << 3 << std::string("other");
    EXPECT_NO_THROW(insert->StepAndReset());
    auto count = connection_.CreateStatement("select count(*) from t");
    ASSERT_TRUE(count->Step());
    // The rows are (1, dup), (NULL, NULL) and (3, other); the refused duplicate left nothing.
    EXPECT_EQ(count->GetInt(0), 3);
}

TEST_F(SQLWrapperTest, ChangesAndTransactions) {
    connection_.BeginTransaction();
    connection_.ExecuteStatement("insert into t(id) values(1)");
    connection_.CommitTransaction();
    connection_.ExecuteStatement("update t set id=2 where id=1");
    EXPECT_TRUE(connection_.Changes());
    // The row's id is 2 by now, so nothing matches and Changes must drop the earlier statement's
    // result.
    connection_.ExecuteStatement("update t set id=3 where id=99");
    EXPECT_FALSE(connection_.Changes());
    EXPECT_NO_THROW(connection_.SetCacheSize(100));
    EXPECT_NO_THROW(connection_.SetJournalMode("WAL"));
    EXPECT_NO_THROW(connection_.SetForeignKeysSupport("OFF"));
    LogCapture log("SQLConnection");
    EXPECT_NO_THROW(connection_.DumpTableInfo("t"));
    // The table was declared with lower-case types; the dump shows them in upper case.
    EXPECT_GE(
        log.Find(Severity::info, "\nTABLE t\n[\n    id  INTEGER\n    name  TEXT\n    data  BLOB\n    value  REAL\n]"),
        0);
}

TEST_F(SQLWrapperTest, ExecuteWithCallbackSeesRows) {
    connection_.ExecuteStatement("insert into t(id,name) values(1,'a'),(2,'b')");
    std::string seen;
    // A lambda without captures converts to the plain function pointer a C callback needs, so the
    // result string travels through the void pointer. Returning 0 lets SQLite go on to the next
    // row.
    connection_.ExecuteStatement(
        "select name from t order by id",
        [](void* arg, int columns, char** values, char**) {
            static_cast<std::string*>(arg)->append(values[0]);
            return 0;
        },
        &seen);
    EXPECT_EQ(seen, "ab");
}

TEST_F(SQLWrapperTest, ErrorsCarrySqliteCodes) {
    LogCapture log("SQLConnection");
    try {
        // SQLite resolves table names when it prepares, so the error comes from here and not from
        // a later step.
        connection_.CreateStatement("select * from missing_table");
        FAIL();
    } catch (const SQLException& e) {
        EXPECT_EQ(e.code(), 1);
        EXPECT_STREQ(e.what(), "SQL logic error");
    }
    // The log names what went wrong; the exception carries the generic text.
    EXPECT_GE(log.Find(Severity::error, "no such table: missing_table"), 0);
    EXPECT_THROW(connection_.ExecuteStatement("not sql at all"), SQLException);
    EXPECT_GE(log.Find(Severity::error, "near \"not\": syntax error"), 0);
    auto insert = connection_.CreateStatement("insert into t(id) values(?)");
    // Binds the value 1 to parameter 5 of a statement that has one parameter.
    EXPECT_THROW(insert->Bind(1, 5), SQLException);  // index out of range
    EXPECT_STREQ(SQLException(5).what(), "database is locked");
    EXPECT_EQ(SQLException("text", 3).code(), 3);
}

// A connection told to wait for a busy database waits until the holder lets
// go, noting the wait once; past its deadline, or told to fail again, it
// fails at once with "database is locked".
TEST_F(SQLWrapperTest, WaitWhileBusyWaitsForTheHolderUntilItsDeadline) {
    using Clock = std::chrono::steady_clock;
    SQLConnection waiter;
    waiter.Connect((folder_ / "test.db").string());
    const auto read = [&] { waiter.ExecuteStatement("select count(*) from t"); };
    const auto failsAtOnce = [&](const char* name) {
        SCOPED_TRACE(name);
        try {
            read();
            ADD_FAILURE() << "read a database another connection holds";
        } catch (const SQLException& e) {
            EXPECT_EQ(e.code(), 5);
        }
    };
    // Atomic because the note runs on the thread that reads, while this one polls the count.
    std::atomic<int> waits{0};
    const auto note = [&] { ++waits; };
    // EXCLUSIVE takes the lock at once instead of at the first write, and with a rollback journal
    // it keeps readers out as well.
    connection_.ExecuteStatement("BEGIN EXCLUSIVE");

    waiter.WaitWhileBusyUntil(Clock::now(), note);
    failsAtOnce("deadline passed");
    EXPECT_EQ(waits.load(), 0);

    waiter.WaitWhileBusyUntil(Clock::now() + std::chrono::minutes(1), note);
    auto reading = std::async(std::launch::async, read);
    const auto done = [&] { return reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    // Ends on either outcome, so a read that returns without waiting is reported by the next check
    // instead of after a timeout.
    ASSERT_TRUE(Korvane::Test::WaitFor([&] { return waits.load() > 0 || done(); }));
    EXPECT_FALSE(done()) << "did not wait";
    connection_.ExecuteStatement("COMMIT");
    // get() rethrows whatever the read threw on its own thread.
    EXPECT_NO_THROW(reading.get());
    EXPECT_EQ(waits.load(), 1);

    // The one-minute deadline has normally not passed yet, so the next failure comes from this
    // call and not from the deadline.
    waiter.FailWhenBusy();
    connection_.ExecuteStatement("BEGIN EXCLUSIVE");
    failsAtOnce("told to fail again");
    connection_.ExecuteStatement("COMMIT");
    EXPECT_EQ(waits.load(), 1);
}

TEST_F(SQLWrapperTest, OpeningInsideAMissingFolderFailsWithMinusOne) {
    SQLConnection other;
    LogCapture log("SQLConnection");
    try {
        other.Connect((folder_ / "no" / "such" / "index.db").string());
        FAIL();
    } catch (const SQLException& e) {
        // -1 is not one of SQLite's result codes; the text is SQLite's own.
        EXPECT_EQ(e.code(), -1);
        EXPECT_STREQ(e.what(), "unable to open database file");
    }
    EXPECT_GE(log.Find(Severity::error, "Cannot open database: unable to open database file"), 0);
    EXPECT_FALSE(fs::exists(folder_ / "no"));
}

}  // namespace
