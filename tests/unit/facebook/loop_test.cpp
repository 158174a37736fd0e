/*
 * Checks which queued posts the scheduler takes and what holds it back: pause, quiet hours, daily
 * cap, run time and a busy window. Posts go straight into the database and settings into the
 * key-value store, with a clock the tests set. pick_due_posts marks a post "posting" and returns
 * it with a guard on the account's window; fb_loop_pass picks in the same way, starts the tasks
 * and announces the change. The window stays taken for as long as the guard lives, so the tests
 * drop guards to free it.
 */
#include "facebook/loop.h"

#include "base/tz.h"
#include "fb_fixture.h"
#include "store/kv.h"

namespace facebook_test {
namespace {

class Loop : public FbFixture {
 protected:
  void SetUp() override {
    FbFixture::SetUp();
    // 10:13 at UTC+7: outside the default quiet hours of a Facebook account.
    clock.set(1'700'018'000'000LL);
  }
  // A post of `account` with status, run time and (optional) outcome time.
  std::string post(const std::string& account, const std::string& status, int64_t run_at,
                   std::optional<int64_t> posted_at = std::nullopt, int64_t created_at = 0) {
    db::FbPost p;
    // The counter makes ids unique within a test, and the id also gives each post its own group
    // name and address.
    p.id = "p" + std::to_string(++n_);
    p.accountId = account;
    p.groupName = "Nhóm " + p.id;
    p.groupUrl = "https://www.facebook.com/groups/" + p.id + "/";
    p.text = "x";
    p.status = status;
    p.runAt = run_at;
    p.postedAt = posted_at;
    // 0 stands for "now". Tests about ties pass their own creation times.
    p.createdAt = created_at ? created_at : clock.now();
    auto lk = state.db();
    // EXPECT, since ASSERT returns without a value and cannot be used in a function that returns a
    // string.
    EXPECT_TRUE(db::insert_fb_post(lk.db, p).ok());
    return p.id;
  }
  std::string status_of(const std::string& id) {
    auto lk = state.db();
    // The post must exist: the result is dereferenced without a check.
    return (*db::get_fb_post(lk.db, id))->status;
  }
  // This is a real pick, not a preview: the returned posts are "posting" afterwards and will not
  // be picked again.
  std::vector<std::string> picked_ids() {
    auto picked = facebook::pick_due_posts(state);
    std::vector<std::string> out;
    for (auto& p : picked) out.push_back(p.post.id);
    return out;  // the guards go here: the windows are free again
  }
  void set(const std::string& key, const std::string& account, const std::string& value) {
    put(db::account_key(key, account), value);
  }
  int n_ = 0;
};

TEST_F(Loop, InfoOfAnAccountWithoutPosts) {
  fb_account("F", false);
  auto info = facebook::fb_scheduler_info(state, "F");
  EXPECT_EQ(Json(info), (Json{{"paused", false}, {"quietNow", false}, {"dailyCap", 50}, {"postedToday", 0},
                              {"capped", false}, {"queued", 0}, {"nextRunAt", nullptr}, {"busy", false}}));
  // Any automation holding the window makes it busy; overdue posts show as next.
  post("F", "queued", clock.now() - 100);
  // Both posts count as queued, due or not. The next run is the smaller time, now - 100, even
  // though it has passed.
  post("F", "queued", clock.now() + 100);
  // Held under a note that has nothing to do with posting, to show that `busy` follows the window
  // and not the posts.
  auto guard = state.queue.try_acquire("F", "Đang đọc danh sách nhóm Facebook");
  info = facebook::fb_scheduler_info(state, "F");
  EXPECT_TRUE(info.busy);
  EXPECT_EQ(info.queued, 2);
  EXPECT_EQ(info.nextRunAt, clock.now() - 100);
}

TEST_F(Loop, TheDailyCapCountsPublishedPendingAndPostingOfToday) {
  fb_account("F", false);
  set("fb_daily_cap", "F", "3");
  // The day starts at local midnight, and the outcome time, not the run time, decides whether a
  // post belongs to it.
  const int64_t midnight = tz::midnight_ts_at(clock.now());
  post("F", "posted", 0, midnight + 10);
  // Exactly midnight already belongs to today.
  post("F", "pending_approval", 0, midnight);
  post("F", "posting", 0, midnight - 1);  // yesterday's outcome: not counted
  // Failed and skipped posts have an outcome today but published nothing, so they use up none of
  // the cap.
  post("F", "failed", 0, midnight + 20);
  post("F", "skipped", 0, midnight + 20);
  const std::string due = post("F", "queued", clock.now());
  auto info = facebook::fb_scheduler_info(state, "F");
  // The post at midnight + 10 and the one at midnight itself: 2 of 3, so there is room for one
  // more.
  EXPECT_EQ(info.postedToday, 2);
  EXPECT_FALSE(info.capped);
  post("F", "posting", 0, midnight + 30);
  info = facebook::fb_scheduler_info(state, "F");
  EXPECT_EQ(info.postedToday, 3);
  // Reaching the cap is enough: 3 of 3 is capped.
  EXPECT_TRUE(info.capped);
  EXPECT_TRUE(picked_ids().empty());
  // A capped account's post is left as it was, so it can run once there is room.
  EXPECT_EQ(status_of(due), "queued");
  set("fb_daily_cap", "F", "0");  // no limit
  EXPECT_FALSE(facebook::fb_scheduler_info(state, "F").capped);
  // The same post is picked as soon as the cap is lifted, which shows that only the cap held it
  // back.
  EXPECT_EQ(picked_ids(), std::vector<std::string>{due});
}

TEST_F(Loop, SkipsPausedQuietAndEmptyAccountsAndNonFacebookRows) {
  fb_account("P", false);
  fb_account("Q", false);
  fb_account("E", false);
  // An account of another platform: its due post must be passed over although its row looks like
  // the others.
  add("Z", "zalo");
  set("scheduler_paused", "P", db::kv_bool(true));
  set("quiet_from", "Q", "09:00");
  set("quiet_to", "Q", "11:00");
  const std::string p = post("P", "queued", clock.now());
  const std::string q = post("Q", "queued", clock.now());
  const std::string z = post("Z", "queued", clock.now());
  // E has a queued post, but its time comes in 60 seconds.
  post("E", "queued", clock.now() + 60);  // queued but not due
  // 10:13 lies between 09:00 and 11:00.
  EXPECT_TRUE(facebook::fb_scheduler_info(state, "Q").quietNow);
  EXPECT_TRUE(picked_ids().empty());
  EXPECT_EQ(status_of(p), "queued");
  EXPECT_EQ(status_of(q), "queued");
  EXPECT_EQ(status_of(z), "queued");
  EXPECT_TRUE(shell.events_named("fb-posts-changed").empty());
}

TEST_F(Loop, OnePostPerAccountEarliestFirstAndABusyWindowWaits) {
  fb_account("A", false);
  fb_account("B", false);
  fb_account("C", false);
  const int64_t now = clock.now();
  // The earliest run time wins and the earlier creation breaks a tie: a_tie_old and a_tie_new both
  // run at now - 20, and now - 40 comes before now - 30. The winner is inserted last of the three,
  // so insertion order cannot give the right answer by chance.
  const std::string a_late = post("A", "queued", now - 10, std::nullopt, now - 50);
  const std::string a_tie_new = post("A", "queued", now - 20, std::nullopt, now - 30);
  const std::string a_tie_old = post("A", "queued", now - 20, std::nullopt, now - 40);
  // A run time equal to the current time is already due.
  const std::string b = post("B", "queued", now);
  const std::string c = post("C", "queued", now);
  auto sync = state.queue.try_acquire("C", "Đang đọc danh sách nhóm Facebook");

  auto picked = facebook::pick_due_posts(state);
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].post.id, a_tie_old);
  EXPECT_EQ(picked[1].post.id, b);
  EXPECT_EQ(status_of(a_tie_old), "posting");
  EXPECT_EQ(status_of(a_tie_new), "queued");
  EXPECT_EQ(status_of(b), "posting");
  EXPECT_EQ(status_of(c), "queued") << "held by a sync: tried at a later pass";
  EXPECT_TRUE(picked[0].guard.holds());
  EXPECT_TRUE(state.queue.is_busy("A"));
  auto snap = state.queue.snapshot();
  ASSERT_FALSE(snap.accounts.empty());
  EXPECT_EQ(snap.accounts[0].holder->note, "Đang đăng bài theo lịch vào nhóm Nhóm " + a_tie_old);
  // While A's task holds its window, A's next post waits.
  auto again = facebook::pick_due_posts(state);
  // A is held by the first pick, B has no post left and C is still held by the sync.
  EXPECT_TRUE(again.empty());
  // Destroying the picks destroys their guards and frees A and B; C is freed by the reset that
  // follows.
  picked.clear();
  sync.reset();
  auto third = facebook::pick_due_posts(state);
  ASSERT_EQ(third.size(), 2u);
  // a_tie_old stays "posting" and is not taken again although its window is free. Next in line is
  // a_tie_new at now - 20, ahead of a_late at now - 10.
  EXPECT_EQ(third[0].post.id, a_tie_new);
  EXPECT_EQ(third[1].post.id, c);
  (void)a_late;
}

TEST_F(Loop, APassAnnouncesOnceAndRunsTheAccountsInParallel) {
  fb_account("A");
  fb_account("B");
  on("status", PageReply::silent());  // both tasks wait on their pages at once
  post("A", "queued", clock.now());
  post("B", "queued", clock.now());
  // The return value is the number of posts started, and the pass does not wait for them to
  // finish.
  EXPECT_EQ(facebook::fb_loop_pass(state), 2u);
  auto ev = shell.events_named("fb-posts-changed");
  // One event for the pass, not one per post, and its payload names no account.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload, Json::object());
  settle();
  EXPECT_EQ(calls_of("status").size(), 2u) << "both tasks started without waiting for each other";
  EXPECT_TRUE(state.queue.is_busy("A"));
  EXPECT_TRUE(state.queue.is_busy("B"));
  // Long enough to outlast the tasks' waits for pages that never answer, after which both must
  // have let go of their windows.
  pass(std::chrono::minutes(5));
  EXPECT_FALSE(state.queue.is_busy("A"));
  EXPECT_FALSE(state.queue.is_busy("B"));
  // The ended attempts leave nothing due, so the next pass does not start the same posts over
  // again.
  EXPECT_EQ(facebook::fb_loop_pass(state), 0u);
}

}  // namespace
}  // namespace facebook_test
