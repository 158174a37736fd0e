/*
 * Checks how the sending limits of an account are worked out: quiet hours, pause, the daily cap
 * and the separate cap for phone jobs. The fixture opens a fresh in-memory store, helpers put
 * settings, accounts and jobs into it, and the limits are then read at an instant fixed by a
 * virtual clock. Settings come from key-value rows and counts from the jobs table, so a test must
 * store both before it asks. Later tests compare the many-account read with the single one,
 * inspect the SQL it runs, and go through the application state.
 */
#include "sending/scheduler_limits.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "bridge/app_state.h"
#include "runtime/runtime.h"
#include "store/db.h"
#include "store/kv.h"
#include "store/queries_accounts.h"
#include "store/queries_jobs.h"
#include "store/schema.h"
#include "support/fake_shell.h"

namespace {

// 00:00:00 on 6 March 2025 at UTC+7 (17:00 UTC on 5 March).
constexpr int64_t kMidnight = 1741194000;

// Turns a wall time at UTC+7 into epoch seconds by plain addition, without a range check: local(7,
// 30) is 1741194000 + 25200 + 1800 = 1741221000.
int64_t local(int hour, int minute, int second = 0) { return kMidnight + hour * 3600 + minute * 60 + second; }

class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process zone is deliberately not UTC+7. kMidnight is noon on 5 March in New York, so
    // code that asked the C library for the local day would put midnight and the quiet hours in
    // the wrong place. tzset makes the new value take effect.
    setenv("TZ", "America/New_York", 1);
    tzset();
    conn = db::open_memory();
    auto r = db::ensure_schema(*conn);
    ASSERT_TRUE(r.ok()) << r.error();
  }

  // Goes through account_key, the same key builder the store uses. A failed ASSERT here ends only
  // this helper, not the test that called it.
  void set(std::string_view name, const std::string& value, const std::string& account = "acc") {
    ASSERT_TRUE(db::kv_set(*conn, db::account_key(name, account), value).ok());
  }
  void add_account(const std::string& id, const std::string& kind) {
    db::Account a;
    a.id = id;
    a.name = id;
    a.kind = kind;
    a.status = "new";
    a.createdAt = 1;
    ASSERT_TRUE(db::insert_account(*conn, a).ok());
  }
  // Status and send time are independent, so a test can store pairs such as a pending job with a
  // send time, or a done job without one. A phone number fills both the phone column and a "p:"
  // target.
  void add_job(const std::string& status, std::optional<int64_t> sent_at, std::optional<std::string> phone = {},
               const std::string& account = "acc") {
    db::Job j;
    j.id = "job" + std::to_string(++seq_);
    j.accountId = account;
    j.targetId = phone ? "p:" + *phone : "u1";
    j.targetName = "Lan";
    j.text = "x";
    j.runAt = 1;
    j.status = status;
    j.createdAt = 1;
    j.sentAt = sent_at;
    j.phone = phone;
    auto r = db::insert_job(*conn, j);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  // The clock takes milliseconds while the tests count in seconds, hence the factor. Each call has
  // its own clock, so two calls can look at the same stored rows from different instants.
  scheduler::SchedulerInfo info_at(int64_t secs, const std::string& account = "acc") {
    runtime::VirtualClock clock(secs * 1000);
    return scheduler::scheduler_info_of(*conn, account, clock);
  }

  std::unique_ptr<SQLite::Database> conn;

 private:
  // Goes on rising when a test empties the jobs table, so ids stay distinct within a test.
  int seq_ = 0;
};

// The result is minutes since midnight: 7:5 gives 7 * 60 + 5 = 425. White space is accepted around
// the whole text but not beside the colon, each part may have one plus sign, and leading zeros
// don't matter. 4294967296 would wrap to 0 in 32 bits and pass as hour 0, so it has to be refused.
TEST(ParseHhmm, Forms) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"22:00", 1320},
      {" 22:00 ", 1320},
      {"\xC2\xA0" "22:00\t", 1320},  // Unicode white space around
      {"7:5", 425},
      {"07:05", 425},
      {"+7:+5", 425},
      {"0:0", 0},
      {"23:59", 1439},
      {"0000000007:00", 420},
      {"22: 00", std::nullopt},
      {"22 :00", std::nullopt},
      {"12:30:00", std::nullopt},
      {"24:00", std::nullopt},
      {"23:60", std::nullopt},
      {"7h", std::nullopt},
      {"", std::nullopt},
      {":", std::nullopt},
      {"7:", std::nullopt},
      {":30", std::nullopt},
      {"++7:00", std::nullopt},
      {"-1:00", std::nullopt},
      {"+:00", std::nullopt},
      {"4294967296:00", std::nullopt},  // past 32 bits
      {"4294967295:00", std::nullopt},
      {"\xEF\xBC\x92\xEF\xBC\x92:00", std::nullopt},  // full-width digits
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(scheduler::parse_hhmm(text), want) << "[" << text << "]";
}

// The start minute is quiet and the end minute is not. When the start is later than the end, the
// window runs over midnight: 22:00 to 07:00 is minutes 1320 to 420, so 23:59 and 06:59 are inside
// and 07:00 is out. One unreadable end switches the whole window off.
TEST_F(LimitsTest, QuietWindows) {
  struct Case {
    const char* from;
    const char* to;
    int64_t at;
    bool quiet;
  } cases[] = {
      {"22:00", "07:00", local(21, 59, 59), false},
      {"22:00", "07:00", local(22, 0), true},
      {"22:00", "07:00", local(23, 59, 59), true},
      {"22:00", "07:00", local(0, 0), true},
      {"22:00", "07:00", local(6, 59, 59), true},
      {"22:00", "07:00", local(7, 0), false},
      {"22:00", "07:00", local(12, 0), false},
      {"13:00", "14:00", local(12, 59), false},
      {"13:00", "14:00", local(13, 0), true},
      {"13:00", "14:00", local(13, 59, 59), true},
      {"13:00", "14:00", local(14, 0), false},
      {"08:00", "08:00", local(8, 0), false},  // equal ends: never, not always
      {"08:00", "08:00", local(12, 0), false},
      {"7:00", "07:00", local(7, 0), false},
      {"7h", "08:00", local(7, 30), false},
      {"24:00", "08:00", local(1, 0), false},
      {"22:00", "junk", local(23, 0), false},
      {" 22:00 ", "7:0", local(6, 0), true},
      {"00:00", "23:59", local(23, 58), true},
      {"00:00", "23:59", local(23, 59), false},
  };
  set("quiet_enabled", "1");
  for (const auto& c : cases) {
    set("quiet_from", c.from);
    set("quiet_to", c.to);
    auto info = info_at(c.at);
    EXPECT_EQ(info.quietNow, c.quiet) << c.from << "-" << c.to << " at " << c.at;
    // No pause or daily cap is stored here, so quiet hours alone decide whether the account is
    // blocked.
    EXPECT_EQ(info.blocked(), c.quiet);
    EXPECT_EQ(info.quietFrom, c.from);  // reported as stored
    EXPECT_EQ(info.quietTo, c.to);
  }
  set("quiet_enabled", "0");
  set("quiet_from", "22:00");
  set("quiet_to", "07:00");
  // 23:00 lies inside the stored window, so only the switch set to 0 can make this false.
  EXPECT_FALSE(info_at(local(23, 0)).quietNow);
}

// A cap above zero is reached as soon as the count equals it. With caps 5 and 20, three plain and
// two phone sends give sentToday 5, which is capped, while phoneSentToday is 2 and stays under its
// own cap.
TEST_F(LimitsTest, DailyCaps) {
  struct Case {
    const char* daily;
    const char* phone;
    int plain_done;
    int phone_done;
    bool capped;
    bool phone_capped;
  } cases[] = {
      {"0", "0", 30, 30, false, false},  // 0 = no cap
      {"5", "20", 4, 0, false, false},
      {"5", "20", 5, 0, true, false},   // exactly at the cap
      {"5", "20", 6, 0, true, false},
      {"5", "20", 3, 2, true, false},   // a phone send counts towards both caps
      {"0", "20", 0, 20, false, true},  // phone-capped, not capped
      {"0", "20", 0, 19, false, false},
      {"25", "20", 5, 20, true, true},
  };
  for (const auto& c : cases) {
    // Each case needs an empty table, or the sends of the case before would add to its counts.
    // Deleting zero rows is fine, as in the first round.
    ASSERT_TRUE(db::execute(*conn, "DELETE FROM jobs") >= 0);
    set("daily_cap", c.daily);
    set("phone_daily_cap", c.phone);
    for (int i = 0; i < c.plain_done; ++i) add_job("done", local(9, 0));
    for (int i = 0; i < c.phone_done; ++i) add_job("done", local(9, 0), "0901234567");
    auto info = info_at(local(12, 0));
    SCOPED_TRACE(testing::Message() << c.daily << "/" << c.phone << " " << c.plain_done << "+" << c.phone_done);
    EXPECT_EQ(info.sentToday, c.plain_done + c.phone_done);
    EXPECT_EQ(info.phoneSentToday, c.phone_done);
    EXPECT_EQ(info.capped, c.capped);
    EXPECT_EQ(info.phoneCapped, c.phone_capped);
    EXPECT_EQ(info.blocked(), c.capped);  // the phone cap blocks only phone jobs
  }
}

TEST_F(LimitsTest, CountsOnlyDoneJobsOfThisAccountSinceLocalMidnight) {
  add_job("done", kMidnight - 1);            // yesterday 23:59:59 local
  add_job("done", kMidnight);                // today 00:00:00 local
  add_job("done", local(23, 59, 59), "0901");  // today, phone
  add_job("done", kMidnight - 1, "0902");    // yesterday, phone
  // These have a phone and a send time of today, so their status is the only thing that keeps them
  // out of both counts.
  for (const char* s : {"failed", "cancelled", "pending", "running"}) add_job(s, local(8, 0), "0903");
  add_job("done", std::nullopt);             // done without a send time
  add_job("done", local(8, 0), "0904", "other");
  auto info = info_at(local(23, 59, 59));
  EXPECT_EQ(info.sentToday, 2);
  EXPECT_EQ(info.phoneSentToday, 1);
}

// Nothing in the store changes between the two reads. One second of clock time moves the same job
// from today to yesterday, although the UTC date is still 5 March.
TEST_F(LimitsTest, CountsRestartAt17Utc) {
  add_job("done", kMidnight - 1800);  // 16:30 UTC, 23:30 local
  EXPECT_EQ(info_at(kMidnight - 1).sentToday, 1);
  EXPECT_EQ(info_at(kMidnight).sentToday, 0);
}

TEST_F(LimitsTest, SettingsReadRules) {
  // This id has neither an account row nor settings, so every value seen here is a default.
  auto fresh = info_at(local(23, 0), "nobody");
  EXPECT_EQ(fresh.accountId, "nobody");
  EXPECT_FALSE(fresh.paused);
  EXPECT_FALSE(fresh.quietEnabled);
  EXPECT_EQ(fresh.quietFrom, "22:00");
  EXPECT_EQ(fresh.quietTo, "07:00");
  EXPECT_EQ(fresh.dailyCap, 0);
  EXPECT_EQ(fresh.phoneDailyCap, 20);
  EXPECT_EQ(fresh.sentToday, 0);

  add_account("fb", "facebook");
  add_account("za", "zalo");
  EXPECT_TRUE(info_at(local(23, 0), "fb").quietEnabled);
  EXPECT_TRUE(info_at(local(23, 0), "fb").quietNow);  // 22:00 to 07:00 by default
  EXPECT_FALSE(info_at(local(23, 0), "za").quietEnabled);
  set("quiet_enabled", "0", "fb");
  EXPECT_FALSE(info_at(local(23, 0), "fb").quietEnabled);  // a stored value beats the kind

  // Pause needs exactly "1", without trimming. The two caps treat bad input differently:
  // unreadable text gives 0, no cap, for daily_cap but the default 20 for phone_daily_cap. A
  // negative number becomes 0 for both.
  struct Case {
    const char* key;
    const char* value;
    int64_t daily, phone;
    bool paused;
  } cases[] = {
      {"scheduler_paused", "1", 0, 20, true},
      {"scheduler_paused", "true", 0, 20, false},
      {"scheduler_paused", " 1", 0, 20, false},
      {"daily_cap", "abc", 0, 20, false},
      {"daily_cap", " 15 ", 15, 20, false},
      {"daily_cap", "+7", 7, 20, false},
      {"daily_cap", "-3", 0, 20, false},
      {"daily_cap", "99999999999999999999", 0, 20, false},
      {"phone_daily_cap", "", 0, 20, false},
      {"phone_daily_cap", "x", 0, 20, false},
      {"phone_daily_cap", "-1", 0, 0, false},
      {"phone_daily_cap", "\xC2\xA0" "5", 0, 5, false},
  };
  for (const auto& c : cases) {
    // Clears what the previous case stored for "za", so that each row is judged against defaults.
    // The pattern matches keys ending in ":za" and leaves the other accounts alone.
    ASSERT_TRUE(db::execute(*conn, "DELETE FROM kv WHERE key LIKE '%:za'") >= 0);
    set(c.key, c.value, "za");
    auto info = info_at(local(12, 0), "za");
    EXPECT_EQ(info.dailyCap, c.daily) << c.key << "=" << c.value;
    EXPECT_EQ(info.phoneDailyCap, c.phone) << c.key << "=" << c.value;
    EXPECT_EQ(info.paused, c.paused) << c.key << "=" << c.value;
    EXPECT_EQ(info.blocked(), c.paused);
  }
}

TEST_F(LimitsTest, ManyAccountsAtOnceMatchOneByOne) {
  add_account("acc", "zalo");
  add_account("fb", "facebook");
  // This id starts with another account's id and contains a colon, so a loose prefix match or a
  // split at the colon would mix up the settings of the two.
  add_account("acc:2", "zalo");
  add_account("idle", "zalo");
  set("daily_cap", "2");
  set("scheduler_paused", "1", "fb");
  set("phone_daily_cap", "1", "fb");
  set("daily_cap", "5", "acc:2");
  add_job("done", local(9, 0));
  add_job("done", local(9, 5), "0901");
  add_job("done", kMidnight - 1);  // yesterday
  add_job("done", local(10, 0), "0902", "fb");
  add_job("pending", local(10, 0), "0903", "fb");
  for (int i = 0; i < 3; ++i) add_job("done", local(11, i), std::nullopt, "acc:2");
  add_job("done", local(11, 0), std::nullopt, "gone");  // an account no longer listed

  runtime::VirtualClock clock(local(12, 0) * 1000);
  std::vector<db::Account> accounts = *db::list_accounts(*conn);
  const std::vector<scheduler::SchedulerInfo> all = scheduler::scheduler_infos_of(*conn, accounts, clock);
  ASSERT_EQ(all.size(), accounts.size());
  // Comparing the JSON text covers each field it contains at once. Pairing by index also requires
  // the results to keep the order of the accounts passed in.
  for (size_t i = 0; i < all.size(); ++i)
    EXPECT_EQ(nlohmann::ordered_json(all[i]).dump(), nlohmann::ordered_json(info_at(local(12, 0), accounts[i].id)).dump());

  // An unknown id records a failure and returns an empty value, so the remaining checks still run.
  auto of = [&](const std::string& id) {
    for (const auto& info : all)
      if (info.accountId == id) return info;
    ADD_FAILURE() << id;
    return scheduler::SchedulerInfo{};
  };
  EXPECT_EQ(of("acc").sentToday, 2);
  EXPECT_EQ(of("acc").phoneSentToday, 1);
  EXPECT_TRUE(of("acc").capped);
  EXPECT_EQ(of("fb").sentToday, 1);
  EXPECT_TRUE(of("fb").phoneCapped);
  EXPECT_TRUE(of("fb").paused);
  EXPECT_EQ(of("acc:2").sentToday, 3);
  EXPECT_FALSE(of("acc:2").capped);
  EXPECT_EQ(of("idle").sentToday, 0);
  EXPECT_FALSE(of("idle").blocked());
}

// Today's counts of every account come from one read of today's range of a
// covering index: no walk of the sent history, no sort.
TEST_F(LimitsTest, TodaysCountsReadOnlyTodaysRange) {
  add_account("acc", "zalo");
  add_job("done", local(9, 0));
  std::vector<std::string> seen;
  // Installed after the setup, so the inserts are not recorded. SQLite calls back as a statement
  // starts, and sqlite3_sql gives its text with the placeholders still in it, ready to be prepared
  // again below.
  sqlite3_trace_v2(
      conn->getHandle(), SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void* stmt, void*) -> int {
        static_cast<std::vector<std::string>*>(ctx)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
        return 0;
      },
      &seen);
  runtime::VirtualClock clock(local(12, 0) * 1000);
  EXPECT_EQ(scheduler::scheduler_infos_of(*conn, *db::list_accounts(*conn), clock).at(0).sentToday, 1);
  // Has to be off before the loop: the EXPLAIN statements run on the same connection, and tracing
  // them would append to `seen` while it is being walked.
  sqlite3_trace_v2(conn->getHandle(), 0, nullptr, nullptr);
  int counts = 0;
  for (const auto& sql : seen) {
    if (sql.find("FROM jobs") == std::string::npos) continue;
    ++counts;
    // EXPLAIN QUERY PLAN describes the query without running it, so the placeholders can stay
    // unbound. Column 3 of each row holds the readable detail.
    SQLite::Statement plan(*conn, "EXPLAIN QUERY PLAN " + sql);
    std::string details;
    while (plan.executeStep()) details += plan.getColumn(3).getString() + "\n";
    EXPECT_NE(details.find("COVERING INDEX jobs_done_at (sent_at>?)"), std::string::npos) << details;
    // SQLite names a temporary B-tree in the plan when it has to sort or group rows outside an
    // index.
    EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << details;
  }
  // Also guards the loop itself: with no matching statement, the plan checks above would never
  // have run.
  EXPECT_EQ(counts, 1);
}

TEST_F(LimitsTest, DamagedJobTableCountsNothing) {
  set("daily_cap", "1");
  set("scheduler_paused", "1");
  // With the table gone the counts fall back to 0, so a cap of 1 is not reached. The pause lives
  // in the key-value table and must still be honoured.
  db::exec_batch(*conn, "DROP TABLE jobs;");
  auto info = info_at(local(12, 0));
  EXPECT_EQ(info.sentToday, 0);
  EXPECT_EQ(info.phoneSentToday, 0);
  EXPECT_FALSE(info.capped);
  EXPECT_TRUE(info.paused);
}

TEST_F(LimitsTest, JsonFormKeepsKeyOrder) {
  set("quiet_enabled", "1");
  set("quiet_from", " 22:00");
  set("daily_cap", "2");
  add_job("done", local(22, 10));
  add_job("done", local(22, 20), "0901");
  // ordered_json keeps keys in insertion order, so the text comparison pins the order as well as
  // the values. The stored space in quietFrom survives, while quietNow shows that the time was
  // still understood.
  nlohmann::ordered_json j = info_at(local(23, 0));
  EXPECT_EQ(j.dump(),
            R"({"accountId":"acc","paused":false,"quietNow":true,"quietEnabled":true,"quietFrom":" 22:00",)"
            R"("quietTo":"07:00","dailyCap":2,"sentToday":2,"capped":true,"phoneDailyCap":20,)"
            R"("phoneSentToday":1,"phoneCapped":false})");
}

TEST_F(LimitsTest, CommandBodyTakesTheLockAndUsesTheAppClock) {
  testing_support::FakeShell sh;
  runtime::Runtime rt(1);
  runtime::VirtualClock clock(local(23, 0) * 1000);
  runtime::SeededRandom rnd(1);
  // The state is built on the shell, runtime, clock and random source, so they are declared first
  // and destroyed after it.
  AppState state(sh, rt, clock, rnd, SQLite::Database(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE));
  {
    // The inner scope gives up the store before scheduler_info is called on the same state.
    auto lk = state.db();
    ASSERT_TRUE(db::ensure_schema(lk.db).ok());
    ASSERT_TRUE(db::kv_set(lk.db, db::account_key("quiet_enabled", "acc"), "1").ok());
  }
  auto info = scheduler::scheduler_info(state, "acc");
  EXPECT_TRUE(info.quietNow);
  // Only the clock moves, from 23:00 to 12:00, so a changed answer proves that the time comes from
  // the state's clock.
  clock.set(local(12, 0) * 1000);
  EXPECT_FALSE(scheduler::scheduler_info(state, "acc").quietNow);
  rt.stop();
}

}  // namespace
