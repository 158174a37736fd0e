/*
 * Exercises the database layer from opening a connection up to the key-value table. Most tests
 * work on a fresh in-memory database, so they share no state; the file-opening test alone uses a
 * folder on disk. Two styles of failure meet here: column reads and raw statements throw, while
 * open_file, attempt and the kv functions hand back a result with the SQLite message. Transactions
 * are checked by counting rows after scopes end with and without a commit.
 */
#include "store/db.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/kv.h"
#include "store/schema.h"

namespace {

TEST(Open, UsesTheConnectionSettings) {
  auto conn = db::open_memory();
  // SQLite takes this timeout in milliseconds, so a locked database is retried for about five
  // seconds before the call fails.
  EXPECT_EQ(conn->execAndGet("PRAGMA busy_timeout").getInt(), 5000);
  // No per-connection mutex: the app's own lock serialises use.
  EXPECT_EQ(sqlite3_db_mutex(conn->getHandle()), nullptr);
  // A TEXT primary key is backed by its own unique index, and breaking it gives the extended code
  // for a primary key, not just the general constraint code.
  conn->exec("CREATE TABLE t (id TEXT PRIMARY KEY); INSERT INTO t VALUES ('a');");
  try {
    conn->exec("INSERT INTO t VALUES ('a')");
    // FAIL records the failure and returns from the test; it throws no SQLite exception, so the
    // catch below can't swallow it.
    FAIL() << "duplicate key accepted";
  } catch (const SQLite::Exception& e) {
    EXPECT_EQ(e.getExtendedErrorCode(), SQLITE_CONSTRAINT_PRIMARYKEY);
    EXPECT_EQ(sqlite3_extended_errcode(conn->getHandle()), SQLITE_CONSTRAINT_PRIMARYKEY);
  }
}

TEST(Open, CreatesTheFileAcceptsUriNamesAndReportsFailures) {
  // The process id keeps test runs going on at the same time out of each other's folder, and
  // remove_all clears what an earlier run with the same id left behind.
  auto dir = std::filesystem::temp_directory_path() / ("vireolan-open-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    // The inner scope closes this connection before the file is opened again read-only below.
    auto conn = db::open_file(dir / db::kFileName);
    ASSERT_TRUE(conn.ok()) << conn.error();
    (*conn)->exec("CREATE TABLE t (x)");
  }
  EXPECT_TRUE(std::filesystem::exists(dir / db::kFileName));
  {
    // Finding table t proves that the URI led to the same file and was not taken as a literal file
    // name. The refused CREATE proves that its mode=ro parameter took effect.
    auto uri = db::open("file:" + (dir / db::kFileName).string() + "?mode=ro");
    EXPECT_EQ(uri->execAndGet("SELECT count(*) FROM sqlite_master WHERE name = 't'").getInt(), 1);
    EXPECT_THROW(uri->exec("CREATE TABLE u (x)"), SQLite::Exception);
  }
  // SQLite creates a missing file but not a missing folder, so this open fails and the message
  // comes back as the result's error.
  auto missing = db::open_file(dir / "no-such-folder" / db::kFileName);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "unable to open database file");
  std::filesystem::remove_all(dir);
}

TEST(Now, IsWholeUnixSeconds) {
  auto t = db::now();
  EXPECT_GT(t, 1'700'000'000);
  // The two clocks are read one after the other, so a second may tick over between them; a
  // difference of 1 is accepted.
  EXPECT_LE(std::llabs(t - static_cast<int64_t>(std::time(nullptr))), 1);
}

// Column rules on a row built from literals, so each value has a known type.
class Columns : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = db::open_memory();
    // Column indexes used by the tests: 0 text, 1 integer, 2 null, 3 and 4 the integers 2 and 0, 5
    // real, 6 blob, 7 a text that looks like a number. The single step leaves the statement on its
    // row, where the column reads need it.
    st_ = std::make_unique<SQLite::Statement>(
        *conn_, "SELECT 'text' AS t, 42 AS i, NULL AS n, 2 AS two, 0 AS zero, 1.5 AS r, x'00' AS b, '7' AS digits");
    ASSERT_TRUE(st_->executeStep());
  }
  std::unique_ptr<SQLite::Database> conn_;
  // Declared after conn_ so that it is destroyed first: a statement must be finalized before its
  // connection closes.
  std::unique_ptr<SQLite::Statement> st_;
};

// No conversion takes place: SQLite itself would turn '7' into 7 or 1.5 into 1, but col_int
// refuses both. A bool is read from an integer, and any value but zero counts as true, as the 2 in
// column 3 shows.
TEST_F(Columns, RequiredFieldsNeedExactlyTheirType) {
  EXPECT_EQ(db::col_text(*st_, 0), "text");
  EXPECT_EQ(db::col_int(*st_, 1), 42);
  EXPECT_TRUE(db::col_bool(*st_, 3));
  EXPECT_FALSE(db::col_bool(*st_, 4));

  struct Bad {
    int idx;
    bool as_text;
    const char* message;
  };
  for (const Bad& c : {Bad{2, true, "Invalid column type Null at index: 2, name: n"},
                       Bad{1, true, "Invalid column type Integer at index: 1, name: i"},
                       Bad{6, true, "Invalid column type Blob at index: 6, name: b"},
                       Bad{2, false, "Invalid column type Null at index: 2, name: n"},
                       Bad{7, false, "Invalid column type Text at index: 7, name: digits"},
                       Bad{5, false, "Invalid column type Real at index: 5, name: r"}}) {
    try {
      if (c.as_text) {
        (void)db::col_text(*st_, c.idx);
      } else {
        (void)db::col_int(*st_, c.idx);
      }
      // Unlike FAIL, this lets the loop go on to the remaining columns.
      ADD_FAILURE() << "no failure for column " << c.idx;
    } catch (const db::ReadError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_THROW((void)db::col_bool(*st_, 2), db::ReadError);
}

// Only NULL becomes an empty optional. A value of the wrong type still throws, so bad data is not
// mistaken for absent data.
TEST_F(Columns, OptionalFieldsTurnNullIntoNothing) {
  EXPECT_EQ(db::col_opt_text(*st_, 2), std::nullopt);
  EXPECT_EQ(db::col_opt_int(*st_, 2), std::nullopt);
  EXPECT_EQ(db::col_opt_bool(*st_, 2), std::nullopt);
  EXPECT_EQ(db::col_opt_text(*st_, 0), "text");
  EXPECT_EQ(db::col_opt_int(*st_, 1), 42);
  EXPECT_EQ(db::col_opt_bool(*st_, 3), true);
  EXPECT_EQ(db::col_opt_bool(*st_, 4), false);
  EXPECT_THROW((void)db::col_opt_int(*st_, 0), db::ReadError);
  EXPECT_THROW((void)db::col_opt_text(*st_, 1), db::ReadError);
}

TEST(Attempt, TurnsFailuresIntoTheDatabaseMessage) {
  auto conn = db::open_memory();
  auto bad = db::attempt([&] { return db::execute(*conn, "DELETE FROM missing WHERE id = ?1", "x"); });
  ASSERT_FALSE(bad.ok());
  // The result holds the plain SQLite message; the "db: " prefix is added by db_err.
  EXPECT_EQ(db_err(bad.error()), "db: no such table: missing");
  auto good = db::attempt([&] { return db::execute(*conn, "CREATE TABLE t (a, b)"); });
  ASSERT_TRUE(good.ok());
  // An empty optional is bound as NULL and true as the integer 1. quote() makes this visible,
  // since a text would show up in quotes as '1'.
  auto none = db::attempt([&] { (void)db::execute(*conn, "INSERT INTO t VALUES (?1, ?2)", std::optional<std::string>{}, true); });
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(conn->execAndGet("SELECT quote(a) || ',' || quote(b) FROM t").getString(), "NULL,1");
}

int64_t count(SQLite::Database& conn) { return conn.execAndGet("SELECT count(*) FROM t").getInt64(); }

// A Tx that leaves its scope without commit() undoes its work. Inside another Tx it covers only
// its own part, and its commit is final only if the outer one commits as well.
TEST(Tx, CommitsOrRollsBackAndNests) {
  auto conn = db::open_memory();
  conn->exec("CREATE TABLE t (x INTEGER)");
  {
    db::Tx tx(*conn);
    conn->exec("INSERT INTO t VALUES (1)");
  }
  EXPECT_EQ(count(*conn), 0) << "dropped without commit";
  {
    db::Tx tx(*conn);
    conn->exec("INSERT INTO t VALUES (1)");
    tx.commit();
  }
  EXPECT_EQ(count(*conn), 1);
  {
    db::Tx outer(*conn);
    conn->exec("INSERT INTO t VALUES (2)");
    {
      db::Tx inner(*conn);
      conn->exec("INSERT INTO t VALUES (3)");
      inner.commit();
    }
    {
      db::Tx inner(*conn);
      conn->exec("INSERT INTO t VALUES (4)");
    }
    // Rows 1, 2 and 3 are visible on this connection; 4 went with the second inner Tx.
    EXPECT_EQ(count(*conn), 3) << "the second inner one rolled back alone";
  }
  EXPECT_EQ(count(*conn), 1) << "the outer one undoes the committed inner one too";
  // SQLite reports autocommit as nonzero only outside a transaction.
  EXPECT_NE(sqlite3_get_autocommit(conn->getHandle()), 0) << "no transaction left open";
}

TEST(Rows, CollectAndFirstRow) {
  auto conn = db::open_memory();
  SQLite::Statement all(*conn, "SELECT value FROM (SELECT 1 AS value UNION ALL SELECT 2) ORDER BY value");
  auto values = db::collect(all, [](const SQLite::Statement& r) { return db::col_int(r, 0); });
  EXPECT_EQ(values, (std::vector<int64_t>{1, 2}));
  SQLite::Statement none(*conn, "SELECT 1 WHERE 0");
  // A query without rows is no error: first_row gives an empty optional and does not call for a
  // column read.
  EXPECT_EQ(db::first_row(none, [](const SQLite::Statement& r) { return db::col_int(r, 0); }), std::nullopt);
}

TEST(Kv, GetSetAndKeyForms) {
  auto conn = db::open_memory();
  ASSERT_TRUE(db::ensure_schema(*conn).ok());
  auto missing = db::kv_get(*conn, "app:prevent_sleep");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, std::nullopt);
  ASSERT_TRUE(db::kv_set(*conn, db::app_key("prevent_sleep"), "1").ok());
  // Setting an existing key replaces its value, so one row remains and it holds "0".
  ASSERT_TRUE(db::kv_set(*conn, db::app_key("prevent_sleep"), "0").ok());
  EXPECT_EQ(*db::kv_get(*conn, "app:prevent_sleep"), "0");
  EXPECT_EQ(conn->execAndGet("SELECT count(*) FROM kv").getInt(), 1);

  EXPECT_EQ(db::account_key("scheduler_paused", "3f2a"), "scheduler_paused:3f2a");
  // fr_key differs from account_key in putting "fr_" in front of the name; in both the account id
  // follows the colon, which is what deleting an account relies on to find its keys.
  EXPECT_EQ(db::fr_key("per_day", "3f2a"), "fr_per_day:3f2a");
  EXPECT_EQ(db::account_key(db::kTemplatesSeeded, "ab"), "templates_seeded:ab");
  EXPECT_EQ(db::account_key(db::kContactsSynced, "ab"), "contacts_synced:ab");

  // This database has no schema, so both kv functions must report the missing table through their
  // result and not throw.
  auto empty = db::open_memory();
  auto failed = db::kv_get(*empty, "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no such table: kv");
  EXPECT_FALSE(db::kv_set(*empty, "x", "y").ok());
}

}  // namespace
