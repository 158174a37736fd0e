/*
 * Lets tests seed rows and PINs, make single shell operations fail and read back what the code
 * did. PinShell looks at a failure text before each call it passes on to FakeShell, while its pin
 * helpers reach past that check into the stored entries. SettingsFixture creates the schema before
 * a test and stops the runtime after it. Its store helpers open the database themselves, so tests
 * call them before taking their own handle.
 */
#pragma once
// An AppState with a migrated in-memory store over a FakeShell whose
// credential store can fail per operation and counts its writes.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "bridge/app_state.h"
#include "base/logging.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "store/kv.h"
#include "store/queries_accounts.h"
#include "store/schema.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"

namespace settings_test {

class PinShell : public testing_support::FakeShell {
 public:
  // An unset value lets the call through; a set one becomes the error text the caller sees.
  std::optional<std::string> get_failure, set_failure, delete_failure, autostart_failure, spawn_failure;
  // Attempts are counted before the failure check, so failed writes count as well.
  int sets = 0, deletes = 0;
  std::function<void()> on_secret;  // called on every credential-store read

  Result<std::optional<std::string>> secret_get(const std::string& service, const std::string& account) override {
    // Runs before the failure check and without mu held, so the callback may change get_failure
    // for this very read.
    if (on_secret) on_secret();
    if (auto f = knob(get_failure)) return err(*f);
    return FakeShell::secret_get(service, account);
  }
  Result<void> secret_set(const std::string& service, const std::string& account, const std::string& value) override {
    {
      // The inner block releases mu before knob() and the base class run, since knob() locks it
      // again.
      std::lock_guard lk(mu);
      ++sets;
    }
    if (auto f = knob(set_failure)) return err(*f);
    return FakeShell::secret_set(service, account, value);
  }
  Result<void> secret_delete(const std::string& service, const std::string& account) override {
    {
      std::lock_guard lk(mu);
      ++deletes;
    }
    if (auto f = knob(delete_failure)) return err(*f);
    return FakeShell::secret_delete(service, account);
  }
  Result<void> set_autostart(bool on) override {
    if (auto f = knob(autostart_failure)) return err(*f);
    return FakeShell::set_autostart(on);
  }
  Result<int> spawn_child(const std::vector<std::string>& argv) override {
    // A failed start never reaches FakeShell, so it adds nothing to the spawned list.
    if (auto f = knob(spawn_failure)) return err(*f);
    return FakeShell::spawn_child(argv);
  }

  // Skips the failure texts, the counters and on_secret, so a test can look at an entry while the
  // store is failing.
  std::optional<std::string> pin(const std::string& account) {
    std::lock_guard lk(mu);
    auto it = secrets.find({"vireolan.hidden_pin", account});
    if (it == secrets.end()) return std::nullopt;
    return it->second;
  }
  void put_pin(const std::string& account, const std::string& value) {
    std::lock_guard lk(mu);
    secrets[{"vireolan.hidden_pin", account}] = value;
  }
  // Sets or, with nullopt, clears the three credential failures together; autostart and spawning
  // keep theirs.
  void fail_all(std::optional<std::string> text) {
    std::lock_guard lk(mu);
    get_failure = set_failure = delete_failure = std::move(text);
  }

 private:
  // Hands out a copy, so the caller can use the text after mu is released.
  std::optional<std::string> knob(const std::optional<std::string>& k) {
    std::lock_guard lk(mu);
    return k;
  }
};

using testing_support::LogCapture;

class SettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lk = state.db();
    ASSERT_TRUE(db::ensure_schema(lk.db).ok());
  }
  // Members are destroyed in reverse order, state before rt, so background work has to end before
  // that begins.
  void TearDown() override { rt.stop(); }

  void add_account(const std::string& id, const std::string& kind) {
    db::Account a;
    a.id = id;
    a.name = "Tài khoản " + id;
    a.kind = kind;
    a.status = "new";
    // The time depends on the id's length: "z" gets 1700000001 and "fb" 1700000002. Ids of equal
    // length share one.
    a.createdAt = 1700000000 + static_cast<int64_t>(id.size());
    auto lk = state.db();
    ASSERT_TRUE(db::insert_account(lk.db, a).ok());
  }
  void put(const std::string& key, const std::string& value) {
    auto lk = state.db();
    // A failed ASSERT leaves just this helper; the test is marked failed but runs on.
    ASSERT_TRUE(db::kv_set(lk.db, key, value).ok());
  }
  // A missing key gives nullopt. So does a failed read, but that also fails the test.
  std::optional<std::string> get(const std::string& key) {
    auto lk = state.db();
    auto r = db::kv_get(lk.db, key);
    EXPECT_TRUE(r.ok());
    return r ? *r : std::nullopt;
  }
  // Every stored key-value pair, "key=value" lines in key order.
  std::string kv_dump() {
    auto lk = state.db();
    SQLite::Statement st(lk.db, "SELECT key, value FROM kv ORDER BY key");
    std::string out;
    while (st.executeStep()) out += st.getColumn(0).getString() + "=" + st.getColumn(1).getString() + "\n";
    return out;
  }
  // Counts inserts and updates of the key-value table from now on.
  void count_kv_writes() {
    auto lk = state.db();
    // Deletes are not logged. Call it once per test, because creating the table a second time
    // fails.
    lk.db.exec(
        "CREATE TABLE kv_writes(key TEXT);"
        "CREATE TRIGGER kv_ins AFTER INSERT ON kv BEGIN INSERT INTO kv_writes VALUES(new.key); END;"
        "CREATE TRIGGER kv_upd AFTER UPDATE ON kv BEGIN INSERT INTO kv_writes VALUES(new.key); END;");
  }
  std::string kv_writes() {
    auto lk = state.db();
    // Row ids grow with each insert, so this gives the keys in the order they were written.
    SQLite::Statement st(lk.db, "SELECT key FROM kv_writes ORDER BY rowid");
    std::string out;
    while (st.executeStep()) out += st.getColumn(0).getString() + "\n";
    return out;
  }
  std::vector<std::string> event_names() {
    std::lock_guard lk(shell.mu);
    std::vector<std::string> out;
    for (const auto& e : shell.events) out.push_back(e.name);
    return out;
  }

  PinShell shell;
  runtime::Runtime rt{2};
  runtime::VirtualClock clock;
  // The fixed seed makes each run draw the same numbers.
  runtime::SeededRandom random{7};
  // Declared last because it is built from the four members above. An in-memory database belongs
  // to its connection, so tests share no rows.
  AppState state{shell, rt, clock, random, SQLite::Database(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE)};
};

}  // namespace settings_test
