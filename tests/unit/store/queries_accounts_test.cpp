/*
 * Checks the account queries against a test database: listing and lookup, status updates, deletion
 * and the overview figures. Deletion gets the most attention, because an account's data is spread
 * over twelve tables and over kv keys that end in its id. Those tests fill the tables for one or
 * two accounts, delete one, and count what is left. Two accounts are used wherever a query that
 * forgets its account filter would otherwise go unnoticed.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/kv.h"
#include "store/queries_accounts.h"
#include "store/queries_jobs.h"
#include "unit/store/queries_fixture.h"

namespace {

using store_test::must;

// fill_tables and rows_of must cover the same tables: the tests rely on a filled account counting
// exactly 12 rows, one for each table. A new per-account table belongs in both lists.
class AccountQueries : public store_test::StoreTest {
 protected:
  // One row of `account_id` in every per-account table.
  void fill_tables(const std::string& id) {
    // Each statement has the single parameter ?1, used several times. Where a table has an id of
    // its own, it is built from a prefix and the account id, such as 'j-aaa', so that two accounts
    // can be filled without a clash.
    for (const char* sql : {
             "INSERT INTO jobs(id, account_id, target_id, target_name, text, run_at, status, created_at) "
             "VALUES('j-' || ?1, ?1, 't', 'n', 'x', 1, 'running', 1)",
             "INSERT INTO batches(id, account_id, name, created_at) VALUES('b-' || ?1, ?1, 'b', 1)",
             "INSERT INTO contacts(account_id, id, kind, name, updated_at) VALUES(?1, 'c', 'friend', 'n', 1)",
             "INSERT INTO contact_tags(account_id, contact_id, tag) VALUES(?1, 'c', 'vip')",
             "INSERT INTO templates(id, name, text, created_at, updated_at, account_id) "
             "VALUES('tp-' || ?1, 'n', 'x', 1, 1, ?1)",
             "INSERT INTO auto_replies(id, account_id, keywords, reply, created_at, updated_at) "
             "VALUES('r-' || ?1, ?1, 'k', 'r', 1, 1)",
             "INSERT INTO auto_reply_log(account_id, target_id, target_name, rule_id, incoming, reply, at) "
             "VALUES(?1, 't', 'n', 'r', 'i', 'o', 1)",
             "INSERT INTO thread_notes(account_id, target_id, text, updated_at) VALUES(?1, 't', 'note', 1)",
             "INSERT INTO thread_autoreply(account_id, target_id, mode, updated_at) VALUES(?1, 't', 'on', 1)",
             "INSERT INTO fb_groups(id, account_id, fb_id, name, url, synced_at, created_at) "
             "VALUES('g-' || ?1, ?1, 'f', 'n', 'u', 1, 1)",
             "INSERT INTO fb_posts(id, account_id, group_name, group_url, text, status, created_at) "
             "VALUES('p-' || ?1, ?1, 'n', 'u', 'x', 'queued', 1)",
             "INSERT INTO friend_requests(id, account_id, uid, name, group_id, group_name, created_at, updated_at) "
             "VALUES('f-' || ?1, ?1, 'u', 'n', 'g', 'gn', 1, 1)",
         }) {
      db::execute(conn(), sql, id);
    }
  }

  int64_t rows_of(const std::string& id) {
    int64_t n = 0;
    for (const char* table : {"jobs", "batches", "contacts", "contact_tags", "templates", "auto_replies",
                              "auto_reply_log", "thread_notes", "thread_autoreply", "fb_groups", "fb_posts",
                              "friend_requests"}) {
      // A table name can't be bound as a parameter, so it is joined in from the fixed list above;
      // the account id is bound.
      SQLite::Statement st(conn(), std::string("SELECT COUNT(*) FROM ") + table + " WHERE account_id = ?1");
      st.bind(1, id);
      st.executeStep();
      n += st.getColumn(0).getInt64();
    }
    return n;
  }

  // Tells a missing key from a stored value; a failed read is handled by must and does not pass as
  // "missing".
  bool has_key(const std::string& key) { return must(db::kv_get(conn(), key)).has_value(); }
};

TEST_F(AccountQueries, ListsOldestFirstAndLooksUp) {
  // The newer account is inserted first, so insertion order would give the wrong answer.
  add_account("b", "zalo", 2000);
  add_account("a", "facebook", 1000);
  auto all = must(db::list_accounts(conn()));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "a");
  EXPECT_EQ(all[1].id, "b");

  EXPECT_EQ(must(db::get_account(conn(), "a"))->kind, "facebook");
  EXPECT_FALSE(must(db::get_account(conn(), "zzz")).has_value());
  // Inserting an id that exists is refused with an error result; it does not overwrite the stored
  // account.
  EXPECT_FALSE(db::insert_account(conn(), account("a")).ok()) << "a second account with an existing id";

  auto zalo = db::zalo_accounts(all);
  ASSERT_EQ(zalo.size(), 1u);
  EXPECT_EQ(zalo[0].id, "b");
}

TEST_F(AccountQueries, StatusKeepsNameAndAvatarWhenAbsent) {
  auto a = account("a");
  a.zaloName = "Lan";
  a.avatar = "https://img/lan.png";
  must(db::insert_account(conn(), a));

  // Taken before the update, so the lastSeen written by it can't be smaller, even when both fall
  // in the same second.
  const int64_t before = db::now();
  // The result is the number of rows changed: 1 here, and 0 for the unknown id at the end, which
  // is not treated as an error.
  EXPECT_EQ(must(db::set_account_status(conn(), "a", "logged_in", std::nullopt, std::nullopt)), 1u);
  auto got = must(db::get_account(conn(), "a"));
  EXPECT_EQ(got->status, "logged_in");
  EXPECT_EQ(got->zaloName, "Lan");
  EXPECT_EQ(got->avatar, "https://img/lan.png");
  ASSERT_TRUE(got->lastSeen.has_value());
  EXPECT_GE(*got->lastSeen, before);

  // A name that is given replaces the stored one, so absent means "keep" and not "clear".
  must(db::set_account_status(conn(), "a", "logged_out", "Lan Anh", std::nullopt));
  EXPECT_EQ(must(db::get_account(conn(), "a"))->zaloName, "Lan Anh");
  EXPECT_EQ(must(db::set_account_status(conn(), "missing", "logged_in", std::nullopt, std::nullopt)), 0u);
}

TEST_F(AccountQueries, DeleteRemovesEveryRowAndKeyOfTheAccountOnly) {
  add_account("aaa");
  add_account("bbb");
  fill_tables("aaa");
  fill_tables("bbb");
  // The first four keys belong to the deleted account under different prefixes. The last two must
  // survive: one is another account's, the other is app-wide and has no account id.
  for (const char* key : {"scheduler_paused:aaa", "fr_per_day:aaa", "templates_seeded:aaa", "contacts_synced:aaa",
                          "scheduler_paused:bbb", "app:prevent_sleep"}) {
    must(db::kv_set(conn(), key, "1"));
  }

  must(db::delete_account(conn(), "aaa"));

  EXPECT_FALSE(must(db::get_account(conn(), "aaa")).has_value());
  EXPECT_EQ(rows_of("aaa"), 0) << "running jobs go too";
  EXPECT_EQ(rows_of("bbb"), 12);
  for (const char* gone : {"scheduler_paused:aaa", "fr_per_day:aaa", "templates_seeded:aaa", "contacts_synced:aaa"}) {
    EXPECT_FALSE(has_key(gone)) << gone;
  }
  EXPECT_TRUE(has_key("scheduler_paused:bbb"));
  EXPECT_TRUE(has_key("app:prevent_sleep"));
}

// Keys are matched by exact suffix: an id is never a pattern, never folded in
// case, and never matches the tail of a longer id.
TEST_F(AccountQueries, DeleteMatchesKeySuffixExactly) {
  // Each pair is an id to delete and a different one whose key a looser match would take along.
  struct Case {
    const char* deleted;
    const char* other;
  } cases[] = {
      {"a_c", "abc"},     // "_" would match any one character
      {"%", "xyz"},       // "%" would match every key
      {"ABC", "abc"},     // LIKE folds ASCII case
      {"bc", "abc"},      // a shorter id is the tail of a longer one
      {"a%", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deleted);
    add_account(c.deleted);
    add_account(c.other);
    const std::string mine = std::string("scheduler_paused:") + c.deleted;
    const std::string theirs = std::string("scheduler_paused:") + c.other;
    must(db::kv_set(conn(), mine, "1"));
    must(db::kv_set(conn(), theirs, "1"));

    must(db::delete_account(conn(), c.deleted));
    EXPECT_FALSE(has_key(mine));
    EXPECT_TRUE(has_key(theirs));
    // "abc" serves as the other account in several cases, so it has to go before the next round
    // adds it again.
    must(db::delete_account(conn(), c.other));
  }
}

// None of these three ids has an account. "bc" ends the key "scheduler_paused:abc" only without
// its colon, since ":bc" is not a suffix of it. The empty id is the harder case: ":" really is the
// end of "odd:", so comparing suffixes alone would delete that key.
TEST_F(AccountQueries, DeleteOfUnknownIdLeavesKeys) {
  add_account("abc");
  must(db::kv_set(conn(), "scheduler_paused:abc", "1"));
  must(db::kv_set(conn(), "odd:", "1"));

  must(db::delete_account(conn(), "abc-gone"));
  must(db::delete_account(conn(), ""));  // ":" followed by nothing is the tail of "odd:"
  must(db::delete_account(conn(), "bc"));
  EXPECT_TRUE(has_key("scheduler_paused:abc"));
  EXPECT_TRUE(has_key("odd:"));
}

TEST_F(AccountQueries, DeleteRollsBackOnFailure) {
  add_account("aaa");
  fill_tables("aaa");
  must(db::kv_set(conn(), "scheduler_paused:aaa", "1"));
  // The trigger makes the delete on accounts fail with the message 'blocked' while the other
  // tables can still be emptied. A delete that is not one transaction would leave the account
  // behind without its data.
  db::exec_batch(conn(),
                 "CREATE TRIGGER no_delete BEFORE DELETE ON accounts BEGIN SELECT RAISE(ABORT, 'blocked'); END;");

  auto r = db::delete_account(conn(), "aaa");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "blocked");
  // All 12 rows and the key are back, so the kv table is covered by the same transaction as the
  // others.
  EXPECT_EQ(rows_of("aaa"), 12);
  EXPECT_TRUE(has_key("scheduler_paused:aaa"));
}

TEST_F(AccountQueries, OverviewOfEmptyAccountIsZero) {
  add_account("a");
  // Counts can't be negative, so a sum of zero means that each of the ten is zero. The two times
  // are empty and not 0, which would read as a real moment.
  auto o = must(db::account_overview(conn(), "a", 0, 0));
  EXPECT_EQ(o.sentToday + o.pending + o.running + o.doneTotal + o.failed7d + o.batchesActive + o.friends + o.groups +
                o.unread + o.pinned,
            0);
  EXPECT_FALSE(o.lastSentAt.has_value());
  EXPECT_FALSE(o.nextRunAt.has_value());
}

TEST_F(AccountQueries, OverviewCountsOneAccount) {
  add_account("a");
  add_account("b");
  // Both are lower bounds in the same time scale as the jobs: today applies to sentAt, week to
  // run_at. Small round numbers make it easy to place a job just inside or outside.
  const int64_t today = 10'000;
  const int64_t week = 5'000;
  auto put = [&](const std::string& id, const std::string& acc, const std::string& status, int64_t run_at,
                 std::optional<int64_t> sent_at, std::optional<std::string> batch) {
    auto j = job(id, acc, run_at, status);
    j.sentAt = sent_at;
    j.batchId = batch;
    must(db::insert_job(conn(), j));
  };
  put("d1", "a", "done", 100, today + 5, "b1");      // sent today
  put("d2", "a", "done", 100, today - 5, "b1");      // sent before today
  put("p1", "a", "pending", 9'000, std::nullopt, "b2");
  put("p2", "a", "pending", 3'000, std::nullopt, "b2");  // overdue still counts as next run
  put("r1", "a", "running", 100, std::nullopt, "b3");
  // Failed jobs have no sentAt, so the window goes by run_at: 5001 is counted, 4999 is not, which
  // gives failed7d = 1.
  put("f1", "a", "failed", week + 1, std::nullopt, std::nullopt);
  put("f2", "a", "failed", week - 1, std::nullopt, std::nullopt);  // due before the window
  // Account b's job has the earliest run_at of all, and its batch is pending too. If the account
  // filter were lost, nextRunAt would be 1 and batchesActive 3.
  put("x1", "b", "pending", 1, std::nullopt, "b9");
  db::exec_batch(conn(),
                 "INSERT INTO contacts(account_id, id, kind, name, updated_at, pinned, unread) VALUES"
                 "('a', 'c1', 'friend', 'n', 1, 1, 3), ('a', 'c2', 'friend', 'n', 1, 0, 2),"
                 "('a', 'g1', 'group', 'n', 1, 1, 0), ('b', 'c1', 'friend', 'n', 1, 1, 9);");

  auto o = must(db::account_overview(conn(), "a", today, week));
  EXPECT_EQ(o.sentToday, 1);
  EXPECT_EQ(o.pending, 2);
  EXPECT_EQ(o.running, 1);
  // Counts d1 and d2 whatever their date, while sentToday takes only d1, sent at 10005.
  EXPECT_EQ(o.doneTotal, 2);
  EXPECT_EQ(o.failed7d, 1);
  EXPECT_EQ(o.lastSentAt, today + 5);
  // The earliest run_at among pending jobs, 3000 from p2. The running job r1 at 100 is earlier but
  // has already started.
  EXPECT_EQ(o.nextRunAt, 3'000);
  // Batches are counted once each and only with unfinished jobs: b2 has two pending ones, b3 a
  // running one, and b1 is all done.
  EXPECT_EQ(o.batchesActive, 2);
  EXPECT_EQ(o.friends, 2);
  EXPECT_EQ(o.groups, 1);
  // A sum over the contacts, 3 + 2 + 0, not the number of contacts with unread messages. The 9 of
  // account b stays out.
  EXPECT_EQ(o.unread, 5);
  // Friends and groups both count: c1 and g1.
  EXPECT_EQ(o.pinned, 2);
}

}  // namespace
