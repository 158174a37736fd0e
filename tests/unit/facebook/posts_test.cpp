/*
 * Checks the commands a user gives on posts: scheduling to several groups, posting now,
 * cancelling, deleting, listing and posting directly, as well as the clean-up of interrupted posts
 * at start. Posts sets up one account and six groups that differ in access, in being postable and
 * in the profile they belong to, and its cases look at returned posts, rows and events. Direct
 * adds a scripted page on top, because a direct post goes through the whole attempt before it
 * answers. Where two tasks compete for the account's window, they are started on the runtime and
 * the case moves the clock forward until they are done.
 */
#include "facebook/posts.h"

#include <fstream>
#include <limits>

#include "facebook/page.h"
#include "facebook/posting.h"
#include "settings/desktop.h"
#include "fb_fixture.h"
#include "support/pictures.h"

namespace facebook_test {
namespace {

namespace fs = std::filesystem;

class Posts : public FbFixture {
 protected:
  void SetUp() override {
    FbFixture::SetUp();
    fb_account("F");
    {
      auto lk = state.db();
      // Profile A is the one in use. The groups' profile ids are compared with it, which makes g5
      // a foreign group and leaves g6, with no id, usable.
      lk.db.exec("UPDATE accounts SET fb_profile_id = 'A', fb_profile_name = 'Lan Anh' WHERE id = 'F'");
    }
    img = test_pictures::write(dir / "a.png");
    // g1 public joined, g2 private not joined, g3 postable unknown, g4 not postable,
    // g5 of profile B, g6 of no profile.
    group("g1", "public", 1, "NULL", "'A'");
    group("g2", "private", 0, "NULL", "'A'");
    group("g3", "unknown", 1, "NULL", "'A'");
    group("g4", "public", 1, "0", "'A'");
    group("g5", "public", 1, "1", "'B'");
    group("g6", "private", 1, "1", "NULL");
  }
  // postable and profile are pasted in as SQL, not as quoted values, so "NULL" gives a real null
  // and "'A'" a string. Group g1 gets the fb_id fbg1 and an address ending in /groups/fbg1/.
  void group(const std::string& id, const std::string& privacy, int joined, const std::string& postable,
             const std::string& profile, const std::string& account = "F") {
    auto lk = state.db();
    lk.db.exec("INSERT INTO fb_groups (id, account_id, fb_id, name, url, synced_at, created_at, privacy, joined, "
               "source, postable, profile_id) VALUES ('" + id + "', '" + account + "', 'fb" + id + "', 'Nhóm " + id +
               "', 'https://www.facebook.com/groups/fb" + id + "/', 1, 1, '" + privacy + "', " +
               std::to_string(joined) + ", 'joined', " + postable + ", " + profile + ")");
  }
  // start is in seconds like the clock, while gap and jitter are in minutes. The default text has
  // blanks around it and a choice in braces, so that trimming and keeping the braces can be seen
  // on the stored post.
  Result<std::vector<db::FbPost>> schedule(std::vector<std::string> groups, std::optional<int64_t> start = {},
                                          std::optional<int64_t> gap = {}, std::optional<int64_t> jitter = {},
                                          std::string text = "  Chào nhóm {Bạn|Anh chị}  ",
                                          std::vector<std::string> images = {}) {
    return facebook::fb_schedule_posts(state, {"F", std::move(groups), std::move(text), std::move(images), start, gap,
                                               jitter});
  }
  // Without an argument the condition is 1, which holds for each row, so the whole table is
  // counted.
  int64_t rows(const std::string& where = "1") { return scalar("SELECT COUNT(*) FROM fb_posts WHERE " + where); }
  fs::path img;
};

TEST_F(Posts, ScheduleSpreadsTheUsableGroupsUnderOneBatch) {
  const int64_t now = clock.now();
  // g1 is named twice and gets two posts: repeats are kept, in the order given.
  auto r = schedule({"g1", "g2", "g3", "g4", "g5", "g6", "g1"}, now + 3600, 10, 5, "  Chào nhóm {Bạn|Anh chị}  ",
                    {img.string()});
  ASSERT_TRUE(r.ok()) << r.error();
  // g2 private and not joined, g4 not postable, g5 another profile: no rows, no slots.
  std::vector<std::string> groups;
  for (auto& p : *r) groups.push_back(*p.groupId);
  EXPECT_EQ(groups, (std::vector<std::string>{"g1", "g3", "g6", "g1"}));
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].runAt, now + 3600);
  for (size_t i = 1; i < r->size(); ++i) {
    // A gap of 10 minutes and a jitter of up to 5 give 600 to 900 s from one post to the next. g2
    // lies between g1 and g3 in the request, and the step between those two is still a single gap.
    const int64_t step = (*r)[i].runAt - (*r)[i - 1].runAt;
    EXPECT_GE(step, 600);
    EXPECT_LE(step, 600 + 300);
    EXPECT_EQ((*r)[i].batchId, (*r)[0].batchId);
  }
  const db::FbPost& p = (*r)[0];
  EXPECT_EQ(p.status, "queued");
  // The braces are stored as written; scheduling picks none of the choices.
  EXPECT_EQ(p.text, "Chào nhóm {Bạn|Anh chị}");
  EXPECT_EQ(p.images, std::vector<std::string>{img.string()});
  EXPECT_EQ(p.groupName, "Nhóm g1");
  EXPECT_EQ(p.groupUrl, "https://www.facebook.com/groups/fbg1/");
  EXPECT_EQ(p.profileId, "A");
  EXPECT_EQ(p.profileName, "Lan Anh");
  EXPECT_EQ(p.attempts, 0);
  EXPECT_EQ(p.id.size(), 32u);
  EXPECT_EQ(p.batchId->size(), 32u);
  EXPECT_EQ(rows(), 4);
  auto ev = shell.events_named("fb-posts-changed");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload, (Json{{"accountId", "F"}}));

  auto again = schedule({"g1"});
  ASSERT_TRUE(again.ok());
  // A batch is one call, so a second call gets an id of its own even for the same account.
  EXPECT_NE((*again)[0].batchId, p.batchId);
}

TEST_F(Posts, ScheduleTimesGapsAndJitterBounds) {
  const int64_t now = clock.now();
  struct Case {
    std::optional<int64_t> start, gap, jitter;
    int64_t first, min_step, max_step;
  };
  // A start in the past becomes now. Without values the gap is 45 minutes (2700 s) and the jitter
  // up to 20 (1200 s). A gap below one minute is raised to one, a negative jitter counts as 0, and
  // a huge one is cut to 1440 minutes, a day. In the last row the first post lies 10 s before the
  // largest value, so the second can move by at most 10 and the third not at all.
  const Case cases[] = {
      {now - 5000, std::nullopt, std::nullopt, now, 2700, 2700 + 1200},
      {now + 60, 0, 0, now + 60, 60, 60},
      {std::nullopt, -7, -3, now, 60, 60},
      {std::nullopt, 1, 99999, now, 60, 60 + 1440 * 60},
      // Huge values saturate instead of wrapping into the past.
      {std::numeric_limits<int64_t>::max() - 10, std::numeric_limits<int64_t>::max(), 0,
       std::numeric_limits<int64_t>::max() - 10, 0, 10},
  };
  for (const auto& c : cases) {
    auto r = schedule({"g1", "g3", "g6"}, c.start, c.gap, c.jitter);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].runAt, c.first);
    for (size_t i = 1; i < 3; ++i) {
      EXPECT_GE((*r)[i].runAt - (*r)[i - 1].runAt, c.min_step);
      EXPECT_LE((*r)[i].runAt - (*r)[i - 1].runAt, c.max_step);
    }
  }
}

TEST_F(Posts, ScheduleRefusalsAndAPartialFailure) {
  struct Case {
    std::string text;
    std::vector<std::string> images;
    std::vector<std::string> groups;
    std::string error;
  };
  // One picture over the limit of ten. Its row in the table names no group either, so the answer
  // also fixes the order: pictures are counted before the groups are looked at.
  const std::vector<std::string> eleven(11, img.string());
  const Case cases[] = {
      {" \n ", {}, {"g1"}, "Nhập nội dung hoặc chọn ảnh"},
      {"x", eleven, {}, "Tối đa 10 ảnh một bài"},
      {"x", {}, {}, "Chọn ít nhất một nhóm"},
      {"x", {(dir / "missing.png").string()}, {"g1"}, "Không thấy file ảnh " + (dir / "missing.png").string()},
      {"x", {dir.string()}, {"g1"}, "Không thấy file ảnh " + dir.string()},
      {"x", {img.string(), test_pictures::write_fake(dir)}, {"g1"},
       "Tệp không dùng được làm ảnh: " + (dir / "fake.jpg").string() + " (không phải ảnh JPEG, PNG, GIF hay WebP)"},
      {"x", {}, {"other"}, "Không tìm thấy nhóm other, đồng bộ lại danh sách"},
  };
  // The group exists, but under account G. Asked for by F it must look the same as one that is not
  // there.
  group("other", "public", 1, "1", "'A'", "G");
  for (const auto& c : cases) {
    auto r = schedule(c.groups, {}, {}, {}, c.text, c.images);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // Each refusal above comes before the first insert, so neither a row nor an event is left.
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(shell.events_named("fb-posts-changed").empty());

  // A second group that does not exist: the first post stays and is announced.
  auto r = schedule({"g1", "nope"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Không tìm thấy nhóm nope, đồng bộ lại danh sách");
  EXPECT_EQ(rows("status = 'queued'"), 1);
  EXPECT_EQ(shell.events_named("fb-posts-changed").size(), 1u);

  // Blanks with a picture: an empty text. Every group skipped: an empty list, still announced.
  auto blank = schedule({"g1"}, {}, {}, {}, "   ", {img.string()});
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ((*blank)[0].text, "");
  auto none = schedule({"g2", "g4", "g5"});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // One event from the partial failure, one from the blank text with a picture and one from the
  // empty list.
  EXPECT_EQ(shell.events_named("fb-posts-changed").size(), 3u);

  // The kind of account is checked as well: a Zalo account is turned away with its own message.
  add("Z", "zalo");
  auto zalo = facebook::fb_schedule_posts(state, {"Z", {"g1"}, "x", {}, {}, {}, {}});
  ASSERT_FALSE(zalo.ok());
  EXPECT_EQ(zalo.error(), "Tài khoản này không phải Facebook");
}

TEST_F(Posts, PostNowCancelDeleteAndList) {
  auto made = schedule({"g1", "g3", "g6"});
  ASSERT_TRUE(made.ok());
  const std::string a = (*made)[0].id, b = (*made)[1].id, c = (*made)[2].id;
  // The states are written straight into the table, so no page or posting run is needed to reach
  // them.
  exec("UPDATE fb_posts SET status = 'failed', attempts = 2, error = 'x', run_at = 5 WHERE id = '" + a + "'");
  exec("UPDATE fb_posts SET status = 'posted' WHERE id = '" + b + "'");
  EXPECT_EQ(*facebook::fb_post_now(state, a), 1);
  // Posting now clears the error and sets the time to the present but keeps the attempts, so tries
  // already made still count.
  EXPECT_EQ(scalar("SELECT attempts FROM fb_posts WHERE id = '" + a + "'"), 2);
  EXPECT_EQ(scalar("SELECT run_at FROM fb_posts WHERE id = '" + a + "'"), clock.now());
  EXPECT_EQ(scalar("SELECT error IS NULL AND status = 'queued' FROM fb_posts WHERE id = '" + a + "'"), 1);
  // The answer is the number of rows changed. A published post and an unknown id both give 0 and
  // are no error.
  EXPECT_EQ(*facebook::fb_post_now(state, b), 0);
  EXPECT_EQ(*facebook::fb_post_now(state, "unknown"), 0);
  auto ev = shell.events_named("fb-posts-changed");
  // Unlike scheduling, this event names no account.
  EXPECT_EQ(ev.back().payload, Json::object());

  EXPECT_EQ(*facebook::fb_cancel_post(state, b), 0);
  EXPECT_EQ(*facebook::fb_cancel_post(state, c), 1);
  EXPECT_EQ(rows("status = 'cancelled'"), 1);
  const size_t announced = shell.events_named("fb-posts-changed").size();

  exec("UPDATE fb_posts SET status = 'posting' WHERE id = '" + a + "'");
  // A post under way is refused because its run still has an outcome to write to that row.
  auto refused = facebook::fb_delete_post(state, a);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), facebook::kPostingDeleteText);
  EXPECT_EQ(*facebook::fb_delete_post(state, b), 1);
  EXPECT_EQ(*facebook::fb_delete_post(state, "unknown"), 0);
  EXPECT_EQ(shell.events_named("fb-posts-changed").size(), announced) << "deleting announces nothing";

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(schedule({"g1"}).ok());
  // Seven rows are left: a, c and the five new ones, with b deleted. A limit of 0 is raised to 1,
  // while the huge limit and the default both show all seven.
  EXPECT_EQ(facebook::fb_list_posts(state, "F", 0)->size(), 1u);
  EXPECT_EQ(facebook::fb_list_posts(state, "F", 5000)->size(), 7u);
  EXPECT_EQ(facebook::fb_list_posts(state, "F", std::nullopt)->size(), 7u);
  EXPECT_TRUE(facebook::fb_list_posts(state, "G", std::nullopt)->empty());
}

TEST_F(Posts, InterruptedPostsAreFailedAtStartNeverQueued) {
  auto made = schedule({"g1", "g3"});
  ASSERT_TRUE(made.ok());
  exec("UPDATE fb_posts SET status = 'posting' WHERE id = '" + (*made)[0].id + "'");
  {
    auto lk = state.db();
    // A row still "posting" at start belongs to a run that was cut off, and it may have been
    // published. It is failed with a request to look at the group, since queuing it again could
    // post twice. Posts that were waiting stay queued, and the answer counts the rows changed.
    EXPECT_EQ(facebook::recover_interrupted_posts(lk.db), 1);
  }
  EXPECT_EQ(rows("status = 'failed' AND error = 'Gián đoạn khi app tắt; kiểm tra nhóm rồi bấm Đăng ngay' AND "
                 "posted_at IS NULL"),
            1);
  EXPECT_EQ(rows("status = 'queued'"), 1);
}

// Posts with a page that publishes to g1. The base SetUp runs first, since the script refers to
// the group and profile made there.
class Direct : public Posts {
 protected:
  void SetUp() override {
    Posts::SetUp();
    // The page reports profile A, the profile g1 was stored under, so no case here is stopped by a
    // profile mismatch on the page.
    on("status", PageReply::ok(page_status({{"url", "https://www.facebook.com/groups/fbg1/"}, {"fbProfileId", "A"}})));
    on("navigate", PageReply::ok(true));
    on("groupState", PageReply::ok(Json{{"privacy", "public"}, {"joined", true}}));
    on("createPost", PageReply::ok(Json{{"posted", true}, {"postUrl", "https://www.facebook.com/groups/fbg1/posts/9/"}}));
  }
  // A real direct post to g1, started on the runtime; its answer comes in the future.
  std::future<Result<db::FbPost>> start_direct() {
    // Shared between the caller and the task, so the promise lives until the task has answered,
    // even though this method returns before that.
    auto p = std::make_shared<std::promise<Result<db::FbPost>>>();
    // State and promise are passed as arguments, not captured. The lambda object is gone when this
    // method returns, whereas a coroutine keeps its own copies of its parameters while it is
    // suspended.
    auto task = [](AppState& s, std::shared_ptr<std::promise<Result<db::FbPost>>> out) -> runtime::Task<void> {
      out->set_value(co_await facebook::fb_create_post(s, {"F", "g1", "Chào", {}, false}));
    };
    runtime::spawn(rt.executor(), task(state, p));
    return p->get_future();
  }
  Result<db::FbPost> direct(const std::string& group, bool dry, std::string text = " Chào ") {
    return run(facebook::fb_create_post(state, {"F", group, std::move(text), {}, dry}));
  }
};

TEST_F(Direct, AFakePictureIsRefusedBeforeAnythingIsStored) {
  const std::string fake = test_pictures::write_fake(dir);
  // A dry run stores no post in any case, but it must refuse the same pictures. The message names
  // the fake one, not the good one before it.
  for (bool dry : {false, true}) {
    auto r = run(facebook::fb_create_post(state, {"F", "g1", "Chào", {img.string(), fake}, dry}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Tệp không dùng được làm ảnh: " + fake + " (không phải ảnh JPEG, PNG, GIF hay WebP)");
  }
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(calls_of("createPost").empty());
}

TEST_F(Direct, ARealPostIsStoredPostingThenItsOutcome) {
  auto r = direct("g1", false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, "posted");
  EXPECT_EQ(r->postUrl, "https://www.facebook.com/groups/fbg1/posts/9/");
  EXPECT_EQ(r->text, "Chào");
  EXPECT_FALSE(r->batchId);
  EXPECT_EQ(rows("status = 'posted'"), 1);
  // The first event announces the row stored as "posting", the second its outcome.
  EXPECT_EQ(shell.events_named("fb-posts-changed").size(), 2u);
  EXPECT_EQ(count_events("fb-groups-changed"), 1u);
  EXPECT_EQ(calls_of("createPost")[0].params["dryRun"], false);
  auto history = state.queue.snapshot().history;
  // The note differs from the one for scheduled posts, which says "theo lịch", so the history
  // tells the two apart.
  EXPECT_EQ(history[0].note, "Đang đăng bài vào nhóm Nhóm g1");
  EXPECT_EQ(history[0].ended, clock.now()) << "no pause after a direct post";
}

TEST_F(Direct, ADryRunStoresAndAnnouncesNothing) {
  on("createPost", PageReply::ok(Json{{"dryRun", true}, {"typedChars", 120}, {"attached", 2}, {"closed", true}}));
  auto r = direct("g1", true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, "dry_run");
  // The summary of a dry run travels in the error field of a successful answer, with 120 and 2
  // taken from the page's reply.
  EXPECT_EQ(r->error, "Thử khô: gõ 120 ký tự, đính 2 ảnh, nút Đăng sáng, đã đóng hộp soạn");
  EXPECT_EQ(calls_of("createPost")[0].params["dryRun"], true);
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(shell.events_named("fb-posts-changed").empty());
  EXPECT_EQ(count_events("fb-groups-changed"), 0u);

  on("createPost", PageReply::ok(Json{{"typedChars", "many"}}));
  // A count that is not a number and a count that is absent both read as 0.
  EXPECT_EQ(direct("g1", true)->error, "Thử khô: gõ 0 ký tự, đính 0 ảnh, nút Đăng sáng, đã đóng hộp soạn");

  // Joining a group would be a lasting change, so a dry run stops where a real post would ask to
  // join.
  on("groupState", PageReply::ok(Json{{"privacy", "public"}, {"joined", false}}));
  auto unjoined = direct("g1", true);
  ASSERT_FALSE(unjoined.ok());
  EXPECT_EQ(unjoined.error(), "chưa tham gia nhóm (thử khô không tự tham gia)");
  EXPECT_TRUE(calls_of("joinGroup").empty());
  EXPECT_EQ(rows(), 0);
}

TEST_F(Direct, FailuresAreStoredOnceAndAnsweredAsTheAttemptGaveThem) {
  on("groupState", PageReply::ok(Json{{"privacy", "private"}, {"joined", false}}));
  auto skipped = direct("g1", false);
  ASSERT_FALSE(skipped.ok());
  // The caller gets the attempt's text with its mark, while the row holds the bare reason under
  // the status "skipped".
  EXPECT_EQ(skipped.error(), "SKIP: nhóm riêng tư, chưa tham gia");
  EXPECT_EQ(rows("status = 'skipped' AND error = 'nhóm riêng tư, chưa tham gia'"), 1);

  // The login page: failed at once, no retry, no notification.
  on("status", PageReply::ok(page_status({{"loginPage", true}, {"loggedIn", false}})));
  // The same login page makes a scheduled post wait half an hour and notify. A direct post has
  // someone waiting for the answer, so it fails right away.
  auto login = direct("g1", false);
  ASSERT_FALSE(login.ok());
  EXPECT_EQ(login.error(), std::string(facebook::kLoginReadyText) + "\n• bước: mở Facebook của tài khoản");
  EXPECT_EQ(rows("status = 'failed'"), 1);
  // Without waiting, a notification still on its way would be missed and the check below would
  // prove nothing.
  desktop::wait_notifications();
  std::lock_guard lk(shell.mu);
  EXPECT_TRUE(shell.notifications.empty());
}

TEST_F(Direct, RefusedBeforeAnythingIsStored) {
  // g5 is stored under profile B while the account uses A. This is seen from the tables alone,
  // before the page is asked anything.
  auto other = direct("g5", false);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "Nhóm này được đọc dưới hồ sơ khác (id B); Facebook đang dùng \"Lan Anh\". Chuyển hồ sơ "
                           "trong tab Facebook hoặc đọc lại danh sách nhóm");
  auto missing = direct("nope", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Không tìm thấy nhóm, đồng bộ lại danh sách nhóm");
  auto empty = direct("g1", false, "   ");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "Nhập nội dung hoặc chọn ảnh");
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(seen_calls().empty());
}

TEST_F(Direct, APublishedPostIsAnsweredEvenWhenItsRowCannotBeReadBack) {
  // The row turns unreadable once its outcome is written.
  exec("CREATE TRIGGER spoil AFTER UPDATE OF status ON fb_posts BEGIN UPDATE fb_posts SET created_at = 'bad' WHERE "
       "id = NEW.id; END");
  auto r = direct("g1", false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, "posted");
  EXPECT_EQ(r->postUrl, "https://www.facebook.com/groups/fbg1/posts/9/");
  EXPECT_FALSE(r->error);
}

// The next holder of the window (a loop pass, say) never finds the direct
// post's row still "posting".
TEST_F(Direct, TheOutcomeIsStoredBeforeTheWindowIsGivenBack) {
  auto f = start_direct();
  // Lets the direct post start and take the window first. Otherwise the second task could get it
  // before there is anything to check.
  settle();
  ASSERT_TRUE(state.queue.is_busy("F"));
  auto seen = std::make_shared<std::promise<std::string>>();
  auto s_f = seen->get_future();
  auto next = [](AppState& s, std::shared_ptr<std::promise<std::string>> out) -> runtime::Task<void> {
    // Waits in the queue behind the direct post and reads the status as soon as the window is
    // handed over, so an outcome stored any later would show as "posting".
    auto guard = co_await s.queue.acquire("F", "Đang đăng bài theo lịch vào nhóm X");
    auto lk = s.db();
    SQLite::Statement st(lk.db, "SELECT status FROM fb_posts");
    out->set_value(st.executeStep() ? st.getColumn(0).getString() : "(none)");
  };
  runtime::spawn(rt.executor(), next(state, seen));
  // The waits run on the fixture's clock, so it is pushed on a second at a time, at most 120
  // times. wait_for(0s) only looks whether the answer is there.
  for (int i = 0; i < 120 && s_f.wait_for(0s) != std::future_status::ready; ++i) pass(1s);
  ASSERT_EQ(s_f.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(s_f.get(), "posted");
  // The outcome may be stored a moment before the command answers, hence a short real wait.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get().ok());
}

TEST_F(Direct, WaitsForAHeldWindowWhileListedAsPosting) {
  // Holds the window as a scheduled post would, so the direct post has to queue.
  auto held = state.queue.try_acquire("F", "Đang đăng bài theo lịch vào nhóm X");
  auto f = start_direct();
  settle();
  // The row is stored before the window is obtained, so the user sees the post while it waits. The
  // page must not have been called yet.
  EXPECT_EQ(rows("status = 'posting'"), 1);
  EXPECT_TRUE(seen_calls().empty());
  // Gives the window back, and only now can the direct post reach the page.
  held.reset();
  for (int i = 0; i < 120 && f.wait_for(0s) != std::future_status::ready; ++i) pass(1s);
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  auto r = f.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, "posted");
}

}  // namespace
}  // namespace facebook_test
