/*
 * Gives each test its own application state, with helpers that write rows, read them back and
 * count the events emitted. A helper that touches the database takes the guard from `state.db()`
 * and drops it on return, so none stays held between calls. Time starts at `kJan5At1430`, which
 * lets tests name exact run times.
 */
#pragma once
// An AppState over a migrated in-memory store, a FakeShell, a virtual clock and
// a seeded random source; small builders for accounts, contacts, batches and jobs.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "bridge/app_state.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "store/db.h"
#include "store/queries_accounts.h"
#include "store/queries_jobs.h"
#include "store/records.h"
#include "store/schema.h"
#include "support/fake_shell.h"
#include "unit/store/queries_fixture.h"

namespace sending_test {

// 5 January 2025, 14:30:00 at UTC+7.
inline constexpr int64_t kJan5At1430 = 1736062200;

using store_test::must;

class SendingFixture : public ::testing::Test {
 protected:
  // The tables must exist before a builder runs, so a derived fixture calls this first in its own
  // `SetUp`.
  void SetUp() override {
    auto lk = state.db();
    must(db::ensure_schema(lk.db));
  }
  void TearDown() override { rt.stop(); }

  void add_account(const std::string& id, int64_t created_at = 1000, const std::string& kind = "zalo") {
    db::Account a;
    a.id = id;
    a.name = "Tài khoản " + id;
    a.kind = kind;
    a.status = "new";
    a.createdAt = created_at;
    auto lk = state.db();
    must(db::insert_account(lk.db, a));
  }

  // The id is used as the name too, by binding `?2` twice. The account should be added first.
  void add_contact(const std::string& account, const std::string& id, bool excluded) {
    auto lk = state.db();
    db::execute(lk.db,
                "INSERT INTO contacts(account_id, id, kind, name, hidden, updated_at, excluded) "
                "VALUES(?1, ?2, 'friend', ?2, 0, 0, ?3)",
                account, id, excluded);
  }

  void add_batch(const std::string& id, const std::string& account = "acc",
                 const std::string& name = "Chiến dịch") {
    auto lk = state.db();
    must(db::insert_batch(lk.db, id, account, name, state.clock.now()));
  }

  // Builds a job without storing it, so a test can alter fields before `put`. Its default run time
  // of 100 lies far before the clock's start.
  static db::Job job(const std::string& id, const std::string& status, int64_t run_at = 100,
                     const std::optional<std::string>& batch = std::nullopt, const std::string& account = "acc") {
    db::Job j;
    j.id = id;
    j.accountId = account;
    j.targetId = "t-" + id;
    j.targetName = "Người nhận " + id;
    j.text = "Chào {name}";
    j.runAt = run_at;
    j.status = status;
    j.createdAt = 50;
    j.batchId = batch;
    return j;
  }

  void put(const db::Job& j) {
    auto lk = state.db();
    must(db::insert_job(lk.db, j));
  }

  // The stored job, or nothing.
  std::optional<db::Job> stored(const std::string& id) {
    auto lk = state.db();
    SQLite::Statement st(lk.db, std::string("SELECT ") + db::JOB_COLS + " FROM jobs WHERE id = ?1");
    db::bind_all(st, id);
    if (!st.executeStep()) return std::nullopt;
    return db::row_to_job(st);
  }

  // Reads the first column of the first row. A query without a row throws instead of passing for
  // 0.
  int64_t scalar(const std::string& sql) {
    auto lk = state.db();
    SQLite::Statement st(lk.db, sql);
    if (!st.executeStep()) throw std::runtime_error("no row: " + sql);
    return st.getColumn(0).getInt64();
  }

  void exec(const std::string& sql) {
    auto lk = state.db();
    lk.db.exec(sql);
  }

  // Events since the start of the test; nothing resets the count, so tests compare totals or
  // differences.
  size_t jobs_changed() { return shell.events_named("jobs-changed").size(); }

  testing_support::FakeShell shell;
  runtime::Runtime rt{1};
  // The constant is in seconds and the clock is built in milliseconds, hence the factor.
  runtime::VirtualClock clock{kJan5At1430 * 1000};
  runtime::SeededRandom random{42};
  // Built from the four members above, so it must come after them: members are made in this order
  // and destroyed in reverse, which ends the state before what it was given.
  AppState state{shell, rt, clock, random, SQLite::Database(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE)};
};

}  // namespace sending_test
