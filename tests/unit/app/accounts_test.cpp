/*
 * Exercises the account commands and the readiness check against a test shell, database, page and
 * clock: adding, renaming, removing, page calls from the UI, the overview and the wait for a
 * usable page. Tests run a command through the fixture, then read its effects back from the
 * database, the open views, the credential store, the event list or the calls the page saw. Time
 * moves with pass() or inside a waiting command, so delays and retries can be checked exactly. The
 * shell's plain fields are touched under shell.mu, the page handler under mu.
 */
#include "app/accounts.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>

#include "export/export_shared.h"
#include "export/members.h"
#include "settings/settings.h"
#include "unit/bridge/accounts_fixture.h"
#include "bridge/queue.h"
#include "bridge/windows.h"
#include "store/seeds.h"

namespace accounts_test {
namespace {


// The bridge's text for a status call that got no reply in 3 s; the sixty-second failure quotes it
// as its detail.
const std::string kTimeout3s =
    "Bridge không trả lời sau 3s (method status). Trang Zalo có thể chưa tải xong hoặc chưa đăng nhập.";

// The failure after sixty seconds wraps the last thing learned about the page, so each test passes
// only the part in the brackets.
std::string not_ready(const std::string& detail) {
  return "Cửa sổ Zalo không sẵn sàng sau 60s (" + detail +
         "). Nếu Zalo đang tải, thử lại sau; nếu không, bấm 'Mở cửa sổ Zalo' hoặc tải lại trang Zalo.";
}

class Accounts : public AccountsFixture {
 protected:
  void SetUp() override {
    AccountsFixture::SetUp();
  }
  void set_pin(const std::string& account) {
    std::lock_guard lk(shell.mu);
    shell.secrets[{settings::kPinService, account}] = "1357";
  }
  // Accounts with a PIN in the credential store.
  std::vector<std::string> pins() {
    std::lock_guard lk(shell.mu);
    std::vector<std::string> out;
    for (const auto& [key, value] : shell.secrets)
      if (key.first == settings::kPinService) out.push_back(key.second);
    return out;
  }
  Result<db::Account> add_cmd(std::optional<std::string> name, std::optional<std::string> kind) {
    return run(accounts::add_account(state, std::move(name), std::move(kind)));
  }
  std::vector<db::Account> listed() {
    auto r = accounts::list_accounts(state);
    EXPECT_TRUE(r.ok());
    return r ? *r : std::vector<db::Account>{};
  }
  int64_t count(const std::string& table, const std::string& account) {
    // The arguments are pasted into the SQL, so pass plain table names and ids without quotes in
    // them.
    return scalar("SELECT count(*) FROM " + table + " WHERE account_id = '" + account + "'");
  }
};

TEST_F(Accounts, AddingWithNoArgumentsMakesASeededZaloAccountAndOpensIt) {
  auto a = add_cmd(std::nullopt, std::nullopt);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->name, "Tài khoản 1");
  EXPECT_EQ(a->kind, "zalo");
  EXPECT_EQ(a->status, "new");
  EXPECT_EQ(a->createdAt, clock.now());
  EXPECT_TRUE(std::all_of(a->id.begin(), a->id.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  EXPECT_EQ(a->id.size(), 32u);
  EXPECT_FALSE(a->zaloName || a->lastSeen || a->avatar || a->fbProfileId || a->fbProfileName || a->fbProfileKind);
  EXPECT_EQ(count("templates", a->id), 10);
  EXPECT_EQ(count("auto_replies", a->id), 9);
  EXPECT_TRUE(shell.has_view("zalo-" + a->id));
  EXPECT_EQ(event_names(), std::vector<std::string>{"accounts-changed"});
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_EQ(listed()[0].id, a->id);
}

// The cases build on each other, because a default name is one more than the accounts already
// stored. Refused cases add none: after facebook (1) and the refused Facebook, zalo gets 2. Shop
// Hoa is the fourth although its name has no number, so the next default is 5. Kinds are trimmed
// and a blank one means zalo, but letter case counts; a given name is stored untrimmed unless it
// is blank.
TEST_F(Accounts, KindsAndNames) {
  struct Case {
    std::optional<std::string> name, kind;
    std::string want_kind;  // empty: refused
    std::string want_name;  // or the failure text
  } cases[] = {
      {std::nullopt, " facebook\t", "facebook", "Tài khoản 1"},
      {std::nullopt, "Facebook", "", "Loại tài khoản không hợp lệ: Facebook"},
      {std::nullopt, "  zalo  ", "zalo", "Tài khoản 2"},
      {std::nullopt, "\u00a0", "zalo", "Tài khoản 3"},
      {std::nullopt, " tiktok ", "", "Loại tài khoản không hợp lệ: tiktok"},
      {"  Shop Hoa  ", std::nullopt, "zalo", "  Shop Hoa  "},
      {" \u3000 ", std::nullopt, "zalo", "Tài khoản 5"},
      {"", std::nullopt, "zalo", "Tài khoản 6"},
  };
  size_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_name);
    auto r = add_cmd(c.name, c.kind);
    if (c.want_kind.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.want_name);
      EXPECT_EQ(listed().size(), stored);  // nothing stored
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    ++stored;
    EXPECT_EQ(r->kind, c.want_kind);
    EXPECT_EQ(r->name, c.want_name);
    // 1 or 0, so the products below expect 10 templates and 9 replies for a Zalo account and none
    // for a Facebook one.
    const int64_t seeded = c.want_kind == "zalo";
    EXPECT_EQ(count("templates", r->id), seeded * 10);
    EXPECT_EQ(count("auto_replies", r->id), seeded * 9);
  }
}

TEST_F(Accounts, TheDefaultNameCountsTheAccountsThatExistNow) {
  add("a1", "zalo", "Tài khoản 4");
  add("a2");
  add("a3");
  // Three accounts exist, so the number is 4; names are not searched for a free one.
  auto r = add_cmd(std::nullopt, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->name, "Tài khoản 4");  // repeats an existing name
}

TEST_F(Accounts, AWindowThatCannotOpenFailsTheCommandButKeepsTheAccount) {
  {
    std::lock_guard lk(shell.mu);
    // The row is stored and announced before the view is made, so this failure reaches the caller
    // while the account and its event remain.
    shell.create_view_failure = "no web process";
  }
  auto r = add_cmd("Shop", std::nullopt);
  EXPECT_EQ(r.error(), "no web process");
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_EQ(listed()[0].name, "Shop");
  EXPECT_EQ(event_names(), std::vector<std::string>{"accounts-changed"});
}

TEST_F(Accounts, RenameTrimsAndAlwaysAnnounces) {
  add("A", "zalo", "Cũ");
  ASSERT_TRUE(accounts::rename_account(state, "A", " \tMới  ").ok());
  EXPECT_EQ(listed()[0].name, "Mới");
  ASSERT_TRUE(accounts::rename_account(state, "nobody", "X").ok());
  EXPECT_EQ(listed()[0].name, "Mới");
  ASSERT_TRUE(accounts::rename_account(state, "A", "   ").ok());
  EXPECT_EQ(listed()[0].name, "");  // a blank name is stored as empty text
  EXPECT_EQ(event_names(), std::vector<std::string>(3, "accounts-changed"));

  {
    // The block ends the hold on the database before rename_account needs it. With the table gone,
    // the command fails and the count of events stays at 3.
    auto lk = state.db();
    lk.db.exec("DROP TABLE accounts");
  }
  auto r = accounts::rename_account(state, "A", "X");
  ASSERT_FALSE(r.ok());
  // rfind with position 0 is a prefix test: only the "db: " is fixed, not the text after it.
  EXPECT_EQ(r.error().rfind("db: ", 0), 0u);
  EXPECT_EQ(event_names().size(), 3u);
  EXPECT_EQ(accounts::list_accounts(state).error().rfind("db: ", 0), 0u);
}

// One row per account in every table that has an account_id column, filled
// from the table's own column list.
void fill_every_table(SQLite::Database& conn, const std::string& account, std::set<std::string>& tables) {
  // Read to the end first, so no statement on the schema is open while rows are inserted.
  std::vector<std::string> names;
  {
    SQLite::Statement st(conn, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    while (st.executeStep()) names.push_back(st.getColumn(0).getString());
  }
  for (const auto& t : names) {
    SQLite::Statement info(conn, "SELECT name, type, pk FROM pragma_table_info(?1)");
    info.bind(1, t);
    std::vector<std::string> cols, vals;
    bool has_account = false;
    while (info.executeStep()) {
      std::string col = info.getColumn(0).getString(), type = info.getColumn(1).getString();
      if (col == "account_id") has_account = true;
      // SQLite numbers such a column itself, so the rows of two accounts do not collide on it.
      if (type == "INTEGER" && info.getColumn(2).getInt() == 1) continue;  // rowid
      cols.push_back(col);
      // Text is made from account and column, such as abc-note for a column named note, so unique
      // text columns differ between the two accounts; other integer columns get 1.
      if (col == "account_id")
        vals.push_back("'" + account + "'");
      else if (type.find("INT") != std::string::npos)
        vals.push_back("1");
      else
        vals.push_back("'" + account + "-" + col + "'");
    }
    if (!has_account) continue;
    // Tells the test which tables to check, so a table added to the schema later is covered
    // without a change here.
    tables.insert(t);
    std::string sql = "INSERT INTO " + t + "(";
    for (size_t i = 0; i < cols.size(); ++i) sql += (i ? "," : "") + cols[i];
    sql += ") VALUES(";
    for (size_t i = 0; i < vals.size(); ++i) sql += (i ? "," : "") + vals[i];
    conn.exec(sql + ")");
  }
}

TEST_F(Accounts, RemovingTakesEveryRowKeyAndFolderOfThatAccountOnly) {
  LogCapture logs;
  // "abc" is a suffix of the other id: only an exact ":abc" ending may go.
  add("abc");
  add("xabc");
  std::set<std::string> tables;
  {
    auto lk = state.db();
    fill_every_table(lk.db, "abc", tables);
    fill_every_table(lk.db, "xabc", tables);
  }
  // Keeps the per-table checks below from passing on an empty or shrunken list.
  ASSERT_GE(tables.size(), 12u);
  // The first three end in exactly :abc and must go. The others stay: xabc and zabc only share
  // letters, abc has no colon before it, and daily_cap:abc:x has the id in the middle.
  for (const char* k : {"daily_cap:abc", "contacts_synced:abc", "fr_per_day:abc", "daily_cap:xabc", "note:zabc",
                        "app:prevent_sleep", "abc", "daily_cap:abc:x"})
    put(k, "1");
  ASSERT_TRUE(run(bridge::open_zalo(state, "abc")).ok());
  ASSERT_TRUE(run(bridge::open_zalo(state, "xabc")).ok());
  fs::create_directories(dir / "accounts" / "abc" / "data" / "localstorage");
  std::ofstream(dir / "accounts" / "abc" / "cookies.sqlite") << "x";

  set_pin("abc");
  set_pin("xabc");
  ASSERT_TRUE(run(accounts::remove_account(state, "abc")).ok());

  EXPECT_FALSE(shell.has_view("zalo-abc"));
  EXPECT_TRUE(shell.has_view("zalo-xabc"));
  for (const auto& t : tables) {
    SCOPED_TRACE(t);
    EXPECT_EQ(count(t, "abc"), 0);
    EXPECT_EQ(count(t, "xabc"), 1);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM accounts WHERE id = 'abc'"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM accounts WHERE id = 'xabc'"), 1);
  std::vector<std::string> keys;
  {
    auto lk = state.db();
    SQLite::Statement st(lk.db, "SELECT key FROM kv ORDER BY key");
    while (st.executeStep()) keys.push_back(st.getColumn(0).getString());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"abc", "app:prevent_sleep", "daily_cap:abc:x", "daily_cap:xabc",
                                            "note:zabc"}));
  EXPECT_EQ(pins(), std::vector<std::string>{"xabc"});
  EXPECT_EQ(event_names().back(), "accounts-changed");

  // The answer comes first; the data store goes after 1 s, the folder with it.
  EXPECT_TRUE(fs::exists(dir / "accounts" / "abc"));
  pass(1500ms);
  EXPECT_FALSE(fs::exists(dir / "accounts" / "abc"));
  EXPECT_TRUE(fs::exists(dir / "accounts" / "xabc"));
  {
    std::lock_guard lk(shell.mu);
    EXPECT_EQ(shell.removed_stores, std::vector<fs::path>{dir / "accounts" / "abc"});
  }
  // Long enough for the retries of a folder that will not go, whose warning would appear by then.
  pass(6s);
  EXPECT_EQ(logs.text().find("could not remove profile dir"), std::string::npos);
  EXPECT_EQ(logs.text().find("remove data store"), std::string::npos);
}

TEST_F(Accounts, AProfileFolderThatCannotGoIsTriedTenTimes) {
  LogCapture logs;
  add("A");
  // An immutable folder inside cannot be removed, not even by root.
  const fs::path stuck = dir / "accounts" / "A" / "data";
  fs::create_directories(stuck);
  if (std::system(("chattr +i '" + stuck.string() + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "chattr +i is not available here";
  ASSERT_TRUE(run(accounts::remove_account(state, "A")).ok());
  // The first try comes 1 s after the answer and the rest half a second apart: the eighth at 4.5
  // s, the tenth and last at 5.5 s, when the warning is due.
  pass(4500ms);
  EXPECT_EQ(logs.text().find("could not remove profile dir"), std::string::npos);  // eight tries so far
  pass(1s);
  (void)std::system(("chattr -i '" + stuck.string() + "'").c_str());
  EXPECT_NE(logs.text().find("could not remove profile dir " + (dir / "accounts" / "A").string()), std::string::npos);
}

TEST_F(Accounts, RemovingWithoutAFolderOrWithABadIdTouchesNoFiles) {
  LogCapture logs;
  add("A");
  fs::create_directories(dir / "accounts" / "keep");
  // Joined to the accounts folder, ".." would mean its parent, and "" and "../accounts" the folder
  // itself with every profile in it. These ids are answered as success but must not reach the file
  // code.
  for (const char* id : {"A", "..", "", "../accounts"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(run(accounts::remove_account(state, id)).ok());
  }
  pass(6s);
  EXPECT_TRUE(fs::exists(dir / "accounts" / "keep"));
  EXPECT_TRUE(fs::exists(dir / "accounts"));
  std::lock_guard lk(shell.mu);
  // Only the well-formed id asked for its data store to be removed, even though no folder was made
  // for it here.
  EXPECT_EQ(shell.removed_stores, std::vector<fs::path>{dir / "accounts" / "A"});
  EXPECT_EQ(logs.text().find("profile dir"), std::string::npos);
}

TEST_F(Accounts, AFailedDeleteLeavesTheRestAlone) {
  add("A");
  ASSERT_TRUE(run(bridge::open_zalo(state, "A")).ok());
  {
    auto lk = state.db();
    // One table that the removal deletes from is missing, so the delete fails as a whole: the
    // account row stays, and the PIN and the event, which come after it, are left alone.
    lk.db.exec("DROP TABLE fb_posts");
  }
  set_pin("A");
  auto r = run(accounts::remove_account(state, "A"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("db: ", 0), 0u) << r.error();
  EXPECT_FALSE(shell.has_view("zalo-A"));  // closed first
  EXPECT_EQ(scalar("SELECT count(*) FROM accounts"), 1);
  EXPECT_EQ(pins(), std::vector<std::string>{"A"});
  EXPECT_TRUE(event_names().empty());
}

TEST_F(Accounts, RemovalWaitsForTheAutomationThatHoldsTheWindow) {
  const db::Account a = add("A");
  ASSERT_TRUE(run(bridge::open_zalo(state, "A")).ok());
  // Stands for a running send: while this guard lives, the removal has to wait its turn for the
  // window.
  std::optional<queue::WindowGuard> sending = state.queue.try_acquire("A", "Đang gửi tin");
  ASSERT_TRUE(sending);

  // Shared, because the spawned task and this function may finish in either order.
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto finished = done->get_future();
  // State and promise are parameters, not captures: the lambda object is gone after this
  // statement, while parameters live in the coroutine frame.
  runtime::spawn(rt.executor(), [](AppState& s, std::shared_ptr<std::promise<Result<void>>> p) -> runtime::Task<void> {
    p->set_value(co_await accounts::remove_account(s, "A"));
  }(state, done));
  pass(5s);
  EXPECT_EQ(finished.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(shell.has_view("zalo-A"));  // the send keeps its page
  EXPECT_EQ(scalar("SELECT count(*) FROM accounts WHERE id = 'A'"), 1);

  sending.reset();
  // Polls in steps of 100 ms, up to 10 s, so the test does not depend on how soon the removal
  // notices the release.
  for (int i = 0; i < 100 && finished.wait_for(0s) != std::future_status::ready; ++i) pass(100ms);
  ASSERT_EQ(finished.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(finished.get().ok());
  EXPECT_FALSE(shell.has_view("zalo-A"));
  EXPECT_EQ(scalar("SELECT count(*) FROM accounts WHERE id = 'A'"), 0);

  // A task that read the account before it went (a send retrying) cannot
  // bring its view back.
  const int before = shell.creates.load();
  // `a` is a copy from before the removal. The window code must look the account up again rather
  // than rely on it, and refuse before the shell is asked for a view.
  auto reopened = run(bridge::open_account_window(state, a));
  ASSERT_FALSE(reopened.ok());
  EXPECT_EQ(reopened.error(), bridge::kNoAccountText);
  EXPECT_FALSE(shell.has_view("zalo-A"));
  EXPECT_EQ(shell.creates.load(), before);
}

// Removing an account behind its own member export answers within seconds:
// the export is cancelled and the page's task stopped before the window is
// taken. Another account's export is left alone.
TEST_F(Accounts, RemovalBehindAMemberExportCancelsItAndAnswersPromptly) {
  add("A");
  ASSERT_TRUE(run(bridge::open_zalo(state, "A")).ok());
  std::mutex listing_mu;
  std::optional<testing_support::PageCall> listing;  // the page's member list, running until cancelled
  {
    // The scripted page answers status at once, leaves groupMembers open as a long listing would,
    // and on cancelTask first confirms and then fails the open call, so the export can end.
    std::lock_guard lk(mu);
    page = [&](const testing_support::PageCall& c) {
      if (c.method == "status") {
        testing_support::answer_call(shell, c, true,
                                     {{"loggedIn", true}, {"host", "chat.zalo.me"}, {"readyState", "complete"}});
      } else if (c.method == "groupMembers") {
        std::lock_guard l(listing_mu);
        listing = c;
      } else if (c.method == "cancelTask") {
        testing_support::answer_call(shell, c, true, true);
        // Moved out under the lock and answered after it, so listing_mu is not held while the
        // answer runs; the swap also leaves `listing` empty, so one call is answered once.
        std::optional<testing_support::PageCall> stopped;
        {
          std::lock_guard l(listing_mu);
          stopped.swap(listing);
        }
        if (stopped) testing_support::answer_call(shell, *stopped, false, "Đã huỷ");
      }
    };
  }
  auto exporting = start(export_cmd::export_group_members(state, {"A", "g300000000010", "Nhóm", dir.string(), false}));
  // Gives the export up to 5 s to be really inside the page call; removing earlier would not test
  // the cancelling.
  for (int i = 0; i < 50; ++i) {
    {
      std::lock_guard l(listing_mu);
      if (listing) break;
    }
    pass(100ms);
  }
  {
    std::lock_guard l(listing_mu);
    ASSERT_TRUE(listing) << "the export never reached the page";
  }
  const int64_t t0 = clock.now_ms();
  auto removing = start(accounts::remove_account(state, "A"));
  // The loop allows 10 s, but the elapsed time is held to 5 s below, so a slow answer and no
  // answer fail in different ways.
  for (int i = 0; i < 100 && removing.wait_for(0s) != std::future_status::ready; ++i) pass(100ms);
  ASSERT_EQ(removing.wait_for(0s), std::future_status::ready) << "still waiting behind the export";
  EXPECT_TRUE(removing.get().ok());
  EXPECT_LE(clock.now_ms() - t0, 5000);
  ASSERT_EQ(exporting.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(exporting.get().ok());
  EXPECT_FALSE(shell.has_view("zalo-A"));
  EXPECT_EQ(scalar("SELECT count(*) FROM accounts WHERE id = 'A'"), 0);

  add("C");
  {
    // A run for account B while C is removed: the cancel flag must stay clear, as it belongs to
    // another account's export.
    exporter::ExportRun other(state, "B");
    ASSERT_TRUE(other.started());
    EXPECT_TRUE(run(accounts::remove_account(state, "C")).ok());
    EXPECT_FALSE(state.export_cancel.load());
  }
}

TEST_F(Accounts, PageDrivingCallsFromTheUiAreRefusedWhileTheWindowIsHeld) {
  add("A");
  ASSERT_TRUE(run(bridge::open_zalo(state, "A")).ok());
  // The page would answer whatever it is asked, so the refusals can only come from the window
  // check.
  page_answers(true, Json{{"ok", true}});
  std::optional<queue::WindowGuard> held = state.queue.try_acquire("A", "Đang gửi tin");
  ASSERT_TRUE(held);
  for (const char* method : {"sendMessage", "openThread", "fillComposer"}) {
    SCOPED_TRACE(method);
    auto r = run(accounts::zalo_call(state, "A", method, Json::object(), 2000));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), accounts::kWindowBusyText);
  }
  EXPECT_TRUE(seen_calls().empty());  // nothing reached the page
  // Reading calls go through beside the holder.
  for (const char* method : {"ping", "status", "inbox"}) {
    SCOPED_TRACE(method);
    EXPECT_TRUE(run(accounts::zalo_call(state, "A", method, std::nullopt, 2000)).ok());
  }
  held.reset();
  // Free again: the call takes the window for itself, so nothing else drives the page meanwhile.
  EXPECT_TRUE(run(accounts::zalo_call(state, "A", "sendMessage", Json::object(), 2000)).ok());
  EXPECT_TRUE(state.queue.try_acquire("A", "sau lệnh").has_value());
}

// What only draws the page's own overlay goes beside a send that holds the
// window; a toast that also clears the composer types, so it waits its turn.
TEST_F(Accounts, OverlayOnlyCallsFromTheUiGoWhileTheWindowIsHeld) {
  add("A");
  add("F", "facebook", "Tiệm bánh");
  ASSERT_TRUE(run(bridge::open_zalo(state, "A")).ok());
  ASSERT_TRUE(run(bridge::open_zalo(state, "F")).ok());
  page_answers(true, Json{{"ok", true}});
  std::optional<queue::WindowGuard> held = state.queue.try_acquire("A", "Đang gửi tin");
  std::optional<queue::WindowGuard> posting = state.queue.try_acquire("F", "Đang đăng bài");
  ASSERT_TRUE(held && posting);
  struct Case {
    const char* account;
    const char* method;
    std::optional<Json> params;
    // A toast counts as overlay-only with clearComposer missing or false; true, and also the
    // number 1, make it a call that types, which is refused here.
    bool goes;
  } cases[] = {
      {"A", "toast", Json{{"text", "Đã xuất"}, {"ok", true}}, true},
      {"A", "toast", std::nullopt, true},
      {"A", "toast", Json{{"text", "x"}, {"clearComposer", false}}, true},
      {"F", "toast", Json{{"text", "Đã đăng"}, {"ok", true}}, true},
      {"A", "setBusy", Json{{"busy", true}, {"note", "Đang gửi"}}, true},
      {"A", "refreshThread", Json::object(), true},
      {"A", "toast", Json{{"text", "x"}, {"clearComposer", true}}, false},
      {"A", "toast", Json{{"text", "x"}, {"clearComposer", 1}}, false},
      {"A", "fillComposer", Json{{"text", "x"}}, false},
      {"F", "navigate", Json{{"url", "/groups/"}}, false},
  };
  // Grows only with accepted cases, so a refused call that still reached the page shows up at
  // once. It ends at 6 after the 10 cases.
  size_t reached = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.account) + " " + c.method + " " + (c.params ? c.params->dump() : "-"));
    auto r = run(accounts::zalo_call(state, c.account, c.method, c.params, 2000));
    EXPECT_EQ(r.ok(), c.goes) << (r ? "" : r.error());
    reached += c.goes;
    EXPECT_EQ(seen_calls().size(), reached);
  }
}

TEST_F(Accounts, ABusyFacebookWindowIsCalledAFacebookWindow) {
  add("F", "facebook", "Tiệm bánh");
  // No view is opened in this test: holding the window in the queue is enough for the refusal.
  std::optional<queue::WindowGuard> held = state.queue.try_acquire("F", "Đang đăng bài");
  ASSERT_TRUE(held);
  auto r = run(accounts::zalo_call(state, "F", "navigate", Json{{"url", "/groups/joins/"}}, 2000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), accounts::kFacebookWindowBusyText);
  EXPECT_TRUE(seen_calls().empty());
}

TEST_F(Accounts, OverviewCountsSendingStateAndSyncMarker) {
  add("A");
  put("daily_cap:A", "40");
  put("scheduler_paused:A", "1");
  auto o = accounts::account_overview(state, "A");
  ASSERT_TRUE(o.ok()) << o.error();
  // Comparing the text also fixes the order of the fields, and that missing times are null rather
  // than left out.
  EXPECT_EQ(Json(*o).dump(),
            R"({"sentToday":0,"pending":0,"running":0,"doneTotal":0,"failed7d":0,"lastSentAt":null,"nextRunAt":null,)"
            R"("batchesActive":0,"friends":0,"groups":0,"unread":0,"pinned":0,"dailyCap":40,"syncedAt":null,)"
            R"("quietNow":false,"paused":true})");
  struct Case {
    // The whole text must be a signed 64-bit decimal. +5 and the smallest value pass;
    // 9223372036854775808 is one too large, and a leading space, a trailing letter, empty text or
    // a lone sign give no marker. The overview itself still succeeds.
    const char* stored;
    std::optional<int64_t> want;
  } cases[] = {{"1700000123", 1700000123},
               {"+5", 5},
               {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
               {"9223372036854775808", std::nullopt},
               {" 12", std::nullopt},
               {"12a", std::nullopt},
               {"", std::nullopt},
               {"-", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    put("contacts_synced:A", c.stored);
    auto r = accounts::account_overview(state, "A");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->syncedAt, c.want);
  }
}

// ---- readiness ----

class Readiness : public Accounts {
 protected:
  Result<void> ready(const db::Account& a) { return run(accounts::ensure_account_ready(state, a)); }
};

TEST_F(Readiness, ALoggedInPageIsReadyAtOnce) {
  auto a = add("A");
  page_answers(true, Json{{"host", "chat.zalo.me"}, {"loggedIn", true}, {"readyState", "complete"}});
  const int64_t t0 = clock.now_ms();
  auto r = ready(a);  // the window is opened first
  ASSERT_TRUE(r.ok()) << r.error();
  // No time passes: the first status answer decides, without the 1 s pause.
  EXPECT_EQ(clock.now_ms(), t0);
  ASSERT_EQ(seen_calls().size(), 1u);
  EXPECT_EQ(seen_calls()[0].method, "status");
  EXPECT_TRUE(seen_calls()[0].params.is_null());
  EXPECT_TRUE(shell.has_view("zalo-A"));
}

TEST_F(Readiness, TheLoginSiteFailsAtTheFirstAnswer) {
  auto a = add("A");
  page_answers(true, Json{{"host", "id.zalo.me"}, {"loggedIn", false}});
  // The login page ends the wait: one call, and a text of its own instead of the sixty-second one.
  EXPECT_EQ(ready(a).error(), "Tài khoản chưa đăng nhập (đang ở trang QR)");
  EXPECT_EQ(seen_calls().size(), 1u);
}

TEST_F(Readiness, APageThatNeverAnswersTimesOutAfterSixtySeconds) {
  auto a = add("A");
  const int64_t t0 = clock.now_ms();
  EXPECT_EQ(ready(a).error(), not_ready("bridge không trả lời: " + kTimeout3s));
  // A 3 s status call and a 1 s pause per round until 60 s have passed.
  EXPECT_EQ(clock.now_ms() - t0, 60000);
  // Each round takes 3 + 1 = 4 s, and 60 / 4 = 15.
  EXPECT_EQ(seen_calls().size(), 15u);
}

TEST_F(Readiness, TheLastAnswerNamesThePage) {
  struct Case {
    // A value of the wrong type counts as missing: the text "true" is no login, the number 7 is
    // shown as ?, and an array is treated like an object with no fields.
    Json answer;
    std::string detail;
  } cases[] = {
      {Json{{"host", "chat.zalo.me"}, {"readyState", "interactive"}, {"title", "Zalo"}, {"loggedIn", false}},
       "trang chat.zalo.me (interactive), tiêu đề \"Zalo\", chưa thấy khung chat"},
      {Json{{"loggedIn", "true"}, {"host", 7}}, "trang ? (?), tiêu đề \"\", chưa thấy khung chat"},
      {Json::array({1}), "trang ? (?), tiêu đề \"\", chưa thấy khung chat"},
  };
  auto a = add("A");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    page_answers(true, c.answer);
    const int64_t t0 = clock.now_ms();
    EXPECT_EQ(ready(a).error(), not_ready(c.detail));
    EXPECT_EQ(clock.now_ms() - t0, 60000);  // one status answer and 1 s pause per round
  }
}

TEST_F(Readiness, AFailedAnswerIsTheDetail) {
  auto a = add("A");
  page_answers(false, "unknown method status");
  EXPECT_EQ(ready(a).error(), not_ready("bridge không trả lời: unknown method status"));
}

TEST_F(Readiness, AWindowThatCannotOpenIsTheFailure) {
  auto a = add("A");
  {
    std::lock_guard lk(shell.mu);
    // With a main window of no size the view cannot be opened; that error comes back unwrapped and
    // the page is not asked.
    shell.inner = shell::Size{0, 0};
  }
  EXPECT_EQ(ready(a).error(), "Cửa sổ chính chưa sẵn sàng");
  EXPECT_TRUE(seen_calls().empty());
}

}  // namespace
}  // namespace accounts_test
