/*
 * Checks the auto-reply queries by writing rows to a test database and reading them back: rules go
 * in through the upsert, while log entries and per-thread overrides are inserted with plain SQL.
 * Rows go in in an order other than the expected one, with distinct times, so a missing sort shows
 * up. Each test also plants a row of account "b" beside those of "a", and a list without its
 * account filter would return it.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/queries_autoreply.h"
#include "unit/store/queries_fixture.h"

namespace {

using store_test::must;

class AutoReplyQueries : public store_test::StoreTest {
 protected:
  // One time fills both createdAt and updatedAt, so a test that needs them to differ sets
  // updatedAt afterwards.
  static db::AutoReply rule(const std::string& id, const std::string& account, int64_t created_at) {
    db::AutoReply r;
    r.id = id;
    r.accountId = account;
    r.keywords = "giá, bao nhiêu";
    r.matchMode = "contains";
    r.scope = "friend";
    r.reply = "Dạ em báo giá ngay";
    r.cooldownSecs = 1800;
    r.createdAt = created_at;
    r.updatedAt = created_at;
    return r;
  }
};

TEST_F(AutoReplyQueries, RulesOldestFirstAndUpsertKeepsAccount) {
  must(db::upsert_auto_reply(conn(), rule("late", "a", 30)));
  must(db::upsert_auto_reply(conn(), rule("early", "a", 10)));
  must(db::upsert_auto_reply(conn(), rule("theirs", "b", 20)));

  // Same id as a stored rule, but with account "b" and creation time 999. The row must keep
  // account "a" and time 10 and take the other values; a stored 999 would also move it behind
  // "late" (30).
  auto change = rule("early", "b", 999);
  change.keywords = "ship";
  change.matchMode = "exact";
  change.scope = "group";
  change.reply = "Dạ shop giao toàn quốc";
  change.cooldownSecs = 0;
  change.enabled = false;
  change.updatedAt = 50;
  must(db::upsert_auto_reply(conn(), change));

  auto rules = must(db::list_auto_replies(conn(), "a"));
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].id, "early");
  EXPECT_EQ(rules[1].id, "late");
  const auto& r = rules[0];
  EXPECT_EQ(r.accountId, "a");
  EXPECT_EQ(r.createdAt, 10);
  EXPECT_EQ(r.updatedAt, 50);
  EXPECT_EQ(r.keywords, "ship");
  EXPECT_EQ(r.matchMode, "exact");
  EXPECT_EQ(r.scope, "group");
  EXPECT_EQ(r.cooldownSecs, 0);
  EXPECT_FALSE(r.enabled);

  // An id alone is not enough for a lookup: "early" belongs to "a", so asking for it under "b"
  // gives nothing.
  EXPECT_FALSE(must(db::get_auto_reply(conn(), "b", "early")).has_value());
  EXPECT_EQ(must(db::get_auto_reply(conn(), "b", "theirs"))->id, "theirs");
}

TEST_F(AutoReplyQueries, LogNewestFirstWithinLimit) {
  // The entry of "b" has the latest time, 999, so with a limit of 1 it would take the only place
  // if accounts were mixed.
  db::exec_batch(conn(),
                 "INSERT INTO auto_reply_log(account_id, target_id, target_name, rule_id, incoming, reply, error, at) "
                 "VALUES ('a', 't1', 'Lan', 'r1', 'giá?', 'Dạ', NULL, 100),"
                 "('a', 't2', 'Minh', 'tpl:x', 'ship?', 'Dạ', 'không gửi được', 300),"
                 "('a', 't3', 'Hoa', 'r1', 'alo', 'Dạ', NULL, 200),"
                 "('b', 't9', 'Khác', 'r9', 'x', 'y', NULL, 999);");
  auto one = must(db::list_auto_reply_log(conn(), "a", 1));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].targetId, "t2");
  EXPECT_EQ(one[0].ruleId, "tpl:x");
  EXPECT_EQ(one[0].error, "không gửi được");

  auto all = must(db::list_auto_reply_log(conn(), "a", 50));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].targetId, "t3");
  EXPECT_EQ(all[2].targetId, "t1");
  EXPECT_FALSE(all[2].error.has_value());
}

TEST_F(AutoReplyQueries, OverridesLatestChangeFirst) {
  db::exec_batch(conn(),
                 "INSERT INTO thread_autoreply(account_id, target_id, target_name, mode, source, ref_id, updated_at) "
                 "VALUES ('a', 't1', 'Lan', 'on', 'template', 'tp1', 100), ('a', 't2', 'Minh', 'off', '', '', 300),"
                 "('b', 't1', 'Khác', 'on', 'rule', 'r1', 200);");
  auto list = must(db::list_thread_autoreply(conn(), "a"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].target_id, "t2");
  EXPECT_EQ(list[1].target_id, "t1");

  // Both accounts have an override for "t1", and both are "on"; source and ref_id tell which row
  // was read.
  auto one = must(db::get_thread_autoreply(conn(), "a", "t1"));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->mode, "on");
  EXPECT_EQ(one->source, "template");
  EXPECT_EQ(one->ref_id, "tp1");
  EXPECT_EQ(one->target_name, "Lan");
  EXPECT_FALSE(must(db::get_thread_autoreply(conn(), "a", "t9")).has_value());
}

}  // namespace
