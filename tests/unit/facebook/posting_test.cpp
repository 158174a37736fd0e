/*
 * Runs one group post against scripted page answers and checks what is left behind: the post row,
 * the group row, the calls made to the page, the events and the notifications. SetUp writes group
 * g1 and scripts a page on which the whole way to a published post succeeds, and a case then
 * replaces the answers it is about. The usual path is make_post, run_task, then stored, group,
 * notes or calls_of to look at the result. Time comes from the fixture's clock, so waits of many
 * minutes are checked by comparing clock readings. The last test needs no fixture and checks how
 * error texts are sorted and marked.
 */
#include "facebook/posting.h"

#include <fstream>

#include "base/tz.h"
#include "bridge/bridge.h"
#include "facebook/page.h"
#include "fb_fixture.h"
#include "support/pictures.h"
#include "settings/desktop.h"

namespace facebook_test {
namespace {

constexpr const char* kGroupUrl = "https://www.facebook.com/groups/777/";
namespace fs = std::filesystem;

// Turns a task without a result into one that yields true at its end, so that run() has a value to
// hand back.
runtime::Task<bool> finished(runtime::Task<void> t) {
  co_await std::move(t);
  co_return true;
}

// The row, the page script and the posts share one group: id 777 stands in the row's fb_id, in
// kGroupUrl and in the link answered by createPost. A case that overrides the page's answers
// inherits the rest from SetUp.
class Posting : public FbFixture {
 protected:
  void SetUp() override {
    FbFixture::SetUp();
    acct = fb_account("F");
    {
      auto lk = state.db();
      // The row starts as privacy unknown, joined 0 and no postable value. A later "public",
      // joined or postable can therefore only come from the posting run. The enclosing block gives
      // the database lock back before anything else runs.
      lk.db.exec(
          "INSERT INTO fb_groups (id, account_id, fb_id, name, url, synced_at, created_at, privacy, joined, source) "
          "VALUES ('g1', 'F', '777', 'Hội Bánh', 'https://www.facebook.com/groups/777/', 1, 1, 'unknown', 0, "
          "'joined')");
    }
    // The page reports the group's own address from the start, so a post to g1 finds itself on the
    // right page.
    on("status", PageReply::ok(page_status({{"url", kGroupUrl}})));
    on("navigate", PageReply::ok(true));
    on("groupState", PageReply::ok(Json{{"privacy", "public"}, {"joined", true}, {"canPost", true}}));
    on("createPost", PageReply::ok(Json{{"posted", true}, {"pending", false},
                                       {"postUrl", "https://www.facebook.com/groups/777/posts/1/"}}));
  }

  // Stores the post already in "posting" and returns a separate copy of it. The task works from
  // the copy it is given, so a field changed on the copy afterwards reaches the task without
  // changing the row, and stored() must be used to see the outcome.
  db::FbPost make_post(int64_t attempts = 0, std::optional<std::string> group = "g1") {
    db::FbPost p;
    // Numbered p1, p2 and so on within one test, because several cases insert many posts into the
    // same database.
    p.id = "p" + std::to_string(++n_);
    p.accountId = "F";
    p.groupId = std::move(group);
    p.groupName = "Hội Bánh";
    p.groupUrl = kGroupUrl;
    p.text = "Bánh mới ra lò";
    p.status = "posting";
    p.createdAt = clock.now();
    p.runAt = clock.now();
    p.attempts = attempts;
    auto lk = state.db();
    EXPECT_TRUE(db::insert_fb_post(lk.db, p).ok());
    return p;
  }
  // The outer result says whether the query worked and the inner one whether a row was found,
  // hence the two dereferences. What is returned is a copy, so it can be used after the lock is
  // gone.
  db::FbPost stored(const std::string& id) {
    auto lk = state.db();
    auto r = db::get_fb_post(lk.db, id);
    EXPECT_TRUE(r && *r);
    return **r;
  }
  db::FbGroup group() {
    auto lk = state.db();
    return **db::get_fb_group(lk.db, "F", "g1");
  }
  // The whole task: the window taken as the loop takes it.
  void run_task(const db::FbPost& p) {
    // The window has to be free at once. If an earlier run kept it, the next run_task stops here.
    // The guard is then moved into the task, which holds the window until it lets go of it.
    auto guard = state.queue.try_acquire("F", "Đang đăng bài theo lịch vào nhóm Hội Bánh");
    ASSERT_TRUE(guard);
    run(finished(facebook::post_task(state, acct, p, std::move(*guard))));
    // Notifications may still be on their way when the task has ended. Waiting here lets a case
    // count them straight after run_task.
    desktop::wait_notifications();
  }
  // Copies the list under the shell's mutex. Notifications add up over a whole test, so a case
  // with several runs compares against an earlier count.
  std::vector<std::pair<std::string, std::string>> notes() {
    std::lock_guard lk(shell.mu);
    return shell.notifications;
  }
  // Builds the marker from the clock as it stands at the call, so it has to be called before
  // run_task moves the time on. The number is the try being made, one more than the attempts
  // already stored: a post with attempts 1 gets "lần 2".
  std::string prefix_now(int64_t n) {
    return "[lần " + std::to_string(n) + " · " + tz::at(clock.now()).format("%H:%M:%S %d/%m") + "] ";
  }

  db::Account acct;
  int n_ = 0;
};

TEST_F(Posting, APublishedPostAndItsGroup) {
  auto p = make_post();
  const int64_t t0 = clock.now_ms();
  run_task(p);
  auto s = stored(p.id);
  EXPECT_EQ(s.status, "posted");
  EXPECT_EQ(s.postUrl, "https://www.facebook.com/groups/777/posts/1/");
  EXPECT_FALSE(s.error);
  EXPECT_TRUE(s.postedAt);
  auto g = group();
  EXPECT_TRUE(g.lastPostedAt);
  EXPECT_TRUE(g.joined);
  EXPECT_EQ(g.postable, true);
  EXPECT_EQ(g.privacy, "public");

  auto cp = calls_of("createPost");
  ASSERT_EQ(cp.size(), 1u);
  // The whole object is compared, so a parameter added or dropped on the way to the page fails
  // here too.
  EXPECT_EQ(cp[0].params, (Json{{"text", "Bánh mới ra lò"}, {"images", Json::array()}, {"dryRun", false},
                               {"profileUrl", "https://www.facebook.com/me/"}, {"profileName", "Lan Anh"}}));
  EXPECT_EQ(calls_of("navigate")[0].params["url"], kGroupUrl);
  EXPECT_TRUE(calls_of("joinGroup").empty());
  // Both events with the account, then the closing pause holding the window.
  auto posts = shell.events_named("fb-posts-changed");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].payload, (Json{{"accountId", "F"}}));
  EXPECT_EQ(count_events("fb-groups-changed"), 1u);
  EXPECT_EQ(state.queue.snapshot().history.size(), 1u);
  // The clock must have moved at least 2000 ms by the end, which shows the pause took place, and
  // the window is free only after the task is over.
  EXPECT_GE(clock.now_ms() - t0, 2000);
  EXPECT_FALSE(state.queue.is_busy("F"));
  EXPECT_TRUE(notes().empty());
}

// One table for the answers that end a post without a retry: published, waiting for approval, or
// skipped. The group row is checked along with the post, since the group's answer also decides
// whether it counts as postable.
TEST_F(Posting, EachGroupAnswerLeadsToItsOutcome) {
  struct Case {
    const char* what;
    Json group_state;
    // Set only where the run is expected to reach the join step: the group is not joined, not
    // known to be private and has no request pending.
    std::optional<PageReply> join;
    PageReply create;
    const char* status;
    std::optional<std::string> error;  // stored, without the marker
    std::optional<bool> postable;
  };
  // The unavailable row also says joined, so being unavailable outweighs membership. Rows skipped
  // before publishing still script a successful createPost: a run that went on by mistake would
  // not end as "skipped". An empty createPost answer counts as posted, because only pending
  // changes a successful outcome here.
  const Case cases[] = {
      {"pending approval", Json{{"privacy", "public"}, {"joined", true}}, std::nullopt,
       PageReply::ok(Json{{"posted", true}, {"pending", true}}), "pending_approval", std::nullopt, true},
      {"an answer without posted or link", Json{{"joined", true}}, std::nullopt, PageReply::ok(Json::object()),
       "posted", std::nullopt, true},
      {"unavailable", Json{{"unavailable", true}, {"joined", true}}, std::nullopt, PageReply::ok(true), "skipped",
       "nhóm không tồn tại hoặc không xem được", false},
      {"membership pending", Json{{"pending", true}}, std::nullopt, PageReply::ok(true), "skipped",
       "đã gửi yêu cầu tham gia, chờ quản trị viên duyệt", false},
      {"private, not joined", Json{{"privacy", "private"}, {"joined", false}}, std::nullopt, PageReply::ok(true),
       "skipped", "nhóm riêng tư, chưa tham gia", false},
      {"join asks questions", Json{{"privacy", "public"}, {"joined", false}}, PageReply::ok("questions"),
       PageReply::ok(true), "skipped", "nhóm hỏi câu hỏi khi tham gia, bạn vào nhóm bằng tay trước", false},
      {"join pending", Json{{"joined", false}}, PageReply::ok("pending"), PageReply::ok(true), "skipped",
       "đã gửi yêu cầu tham gia, chờ quản trị viên duyệt", false},
      {"join does nothing", Json{{"joined", false}}, PageReply::ok(Json{{"x", 1}}), PageReply::ok(true), "skipped",
       "không tham gia được nhóm", false},
      {"joined on the way", Json{{"joined", false}}, PageReply::ok("joined"),
       PageReply::ok(Json{{"posted", true}, {"postUrl", "https://www.facebook.com/groups/777/posts/2/"}}), "posted",
       std::nullopt, true},
      {"the page's own skip", Json{{"joined", true}}, std::nullopt,
       PageReply::fail("SKIP:  nhóm không cho bạn đăng bài (không có ô soạn bài) "), "skipped",
       "nhóm không cho bạn đăng bài (không có ô soạn bài)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    on("groupState", PageReply::ok(c.group_state));
    if (c.join) on("joinGroup", *c.join);
    on("createPost", c.create);
    {
      auto lk = state.db();
      // The cases share g1. Without the reset, a postable or last_posted_at left by one case could
      // satisfy the next. Privacy is not reset, so the check after the loop also shows that an
      // earlier "public" was overwritten.
      lk.db.exec("UPDATE fb_groups SET postable = NULL, joined = 0, last_posted_at = NULL");
    }
    auto p = make_post();
    run_task(p);
    auto s = stored(p.id);
    EXPECT_EQ(s.status, c.status);
    // A skip stores the bare reason. The page's own "SKIP:  nhóm ... " loses the mark and the
    // blanks on both sides, and no "[lần" marker is put in front.
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(s.attempts, 0);
    auto g = group();
    EXPECT_EQ(g.postable, c.postable);
    // A post waiting for approval stamps the group just as a published one does. Only a skip
    // leaves last_posted_at empty.
    EXPECT_EQ(g.lastPostedAt.has_value(), std::string(c.status) != "skipped");
  }
  EXPECT_TRUE(notes().empty());
  // A group state without privacy records "unknown".
  EXPECT_EQ(group().privacy, "unknown");
}

TEST_F(Posting, OrdinaryFailuresAreTriedThreeTimesThenFailWithOneNotification) {
  // The page text quoted in the error says "đăng nhập": it must not make the
  // post wait for the user.
  const std::string page_text =
      "hộp soạn bài không mở\n• bước: mở hộp soạn bài\n• trang: https://www.facebook.com/groups/777/\n"
      "• Facebook hiện: \"Đăng nhập để xem thêm · Xác minh\"";
  on("createPost", PageReply::fail(page_text));
  auto p = make_post(0);
  run_task(p);
  auto s = stored(p.id);
  EXPECT_EQ(s.status, "queued");
  EXPECT_EQ(s.attempts, 1);
  const int64_t now = clock.now();
  // The retry is set 600 to 900 s after the failure, but now is read after the closing pause has
  // moved the clock. With a pause of 5 s the earliest retry lies at now + 595, which the 6 s of
  // slack allow.
  EXPECT_GE(s.runAt, now + 600 - 6);
  EXPECT_LE(s.runAt, now + 900);
  ASSERT_TRUE(s.error);
  // rfind with position 0 can match only at the very start, so this asks whether the text begins
  // with the marker. The time inside the marker is left out of the comparison.
  EXPECT_EQ(s.error->rfind("[lần 1 · ", 0), 0u) << *s.error;
  EXPECT_NE(s.error->find("] " + page_text), std::string::npos) << *s.error;
  EXPECT_TRUE(notes().empty());

  // The copy is brought into step with the row by hand, as a fresh read of the row would do. One
  // attempt going in gives two coming out.
  p.attempts = 1;
  run_task(p);
  EXPECT_EQ(stored(p.id).attempts, 2);
  EXPECT_TRUE(notes().empty());

  // With two attempts behind it this is the third and last try: the status becomes "failed"
  // instead of "queued".
  p.attempts = 2;
  run_task(p);
  s = stored(p.id);
  EXPECT_EQ(s.status, "failed");
  EXPECT_FALSE(s.postedAt);
  EXPECT_EQ(s.error->rfind("[lần 3 · ", 0), 0u);
  auto n = notes();
  // One notification over all three runs, so the two failures that were retried stayed quiet.
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].first, facebook::kFailedTitle);
  EXPECT_EQ(n[0].second.rfind("Hội Bánh: [lần 3 · ", 0), 0u) << n[0].second;
  // A failed post changes no group row.
  EXPECT_FALSE(group().lastPostedAt);
}

// A page that never answers is an ordinary failure: an attempt counted and a
// retry 600 to 900 s later, never "Facebook needs you", though the time-out
// text speaks of signing in.
TEST_F(Posting, AHungPageIsAFailureNotAWaitForTheUser) {
  on("status", PageReply::silent());
  auto p = make_post();
  const int64_t t0 = clock.now();
  run_task(p);
  auto s = stored(p.id);
  EXPECT_EQ(s.status, "queued");
  EXPECT_EQ(s.attempts, 1);
  // The failure falls somewhere between t0 and the end of the run. The lower bound is therefore
  // counted from the start and the upper one from the end.
  EXPECT_GE(s.runAt, t0 + 600);
  EXPECT_LE(s.runAt, clock.now() + 900);
  ASSERT_TRUE(s.error);
  EXPECT_NE(s.error->find("chưa đăng nhập"), std::string::npos) << *s.error;  // the text as it was
  for (const auto& [title, body] : notes()) EXPECT_NE(title, facebook::kNeedsUserTitle) << body;
  EXPECT_TRUE(calls_of("createPost").empty());
}

TEST_F(Posting, WhatNeedsTheUserWaitsHalfAnHourWithoutCountingAnAttempt) {
  on("status", PageReply::ok(page_status({{"loginPage", true}, {"loggedIn", false}})));
  auto p = make_post(1);
  const int64_t t0 = clock.now();
  // Built before the run because the marker holds the time of the failure. The post has attempts
  // 1, so the text says "lần 2", yet the stored count must stay at 1: waiting for the user uses up
  // no try.
  const std::string expected =
      prefix_now(2) + facebook::kLoginReadyText + std::string("\n• bước: mở Facebook của tài khoản");
  run_task(p);
  auto s = stored(p.id);
  EXPECT_EQ(s.status, "queued");
  EXPECT_EQ(s.attempts, 1);
  // An exact time, unlike the random 600 to 900 s of an ordinary retry.
  EXPECT_EQ(s.runAt, t0 + 1800);
  EXPECT_EQ(s.error, expected);
  auto n = notes();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].first, facebook::kNeedsUserTitle);
  EXPECT_EQ(n[0].second, expected);
  EXPECT_TRUE(calls_of("createPost").empty());

  // A blocked account waits for the user the same way.
  on("status", PageReply::ok(page_status({{"blocked", true}})));
  auto b = make_post(0);
  run_task(b);
  EXPECT_EQ(stored(b.id).status, "queued");
  EXPECT_EQ(stored(b.id).attempts, 0);
  EXPECT_EQ(notes().size(), 2u);
}

// Once the publish button may have been pressed, nobody knows whether the post is up, and a retry
// could publish it twice. Such a post fails at once and the user is asked to look at the group. A
// failure that surely came before the press goes the ordinary way and is queued again.
TEST_F(Posting, APublishWithoutAnAnswerIsFailedForTheUserAndNeverTriedAgain) {
  struct Case {
    const char* what;
    PageReply create;
    bool unknown;
  };
  // The two failures differ in the step they name: waiting for the composer to close comes after
  // the press, waiting for the button to light up comes before it. Silence from createPost counts
  // as unknown as well.
  const Case cases[] = {
      {"no answer in time", PageReply::silent(), true},
      {"a failure after the press", PageReply::fail("hộp soạn bài không đóng sau khi bấm Đăng (2 phút)\n• bước: bấm "
                                                    "Đăng, chờ hộp soạn đóng\n• trang: x\n• Facebook hiện: \"\""),
       true},
      {"a failure before the press", PageReply::fail("nút Đăng vẫn bị mờ sau 20s\n• bước: chờ nút Đăng sáng"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    on("createPost", c.create);
    auto p = make_post(0);
    const size_t notes_before = notes().size();
    const int64_t t0 = clock.now_ms();
    run_task(p);
    auto s = stored(p.id);
    if (c.unknown) {
      EXPECT_EQ(s.status, "failed");
      // No attempt is counted although the text is marked "lần 1", since the marker names the try
      // that was under way.
      EXPECT_EQ(s.attempts, 0);
      ASSERT_TRUE(s.error);
      EXPECT_NE(s.error->find("Không rõ bài đã lên nhóm hay chưa"), std::string::npos) << *s.error;
      EXPECT_NE(s.error->find("Mở nhóm Hội Bánh kiểm tra"), std::string::npos);
      EXPECT_EQ(s.error->rfind("[lần 1 · ", 0), 0u);
      auto n = notes();
      ASSERT_EQ(n.size(), notes_before + 1);
      EXPECT_EQ(n.back().first, facebook::kUnknownOutcomeTitle);
    } else {
      EXPECT_EQ(s.status, "queued");
      EXPECT_EQ(s.attempts, 1);
      EXPECT_EQ(notes().size(), notes_before);
    }
    if (std::string(c.what) == "no answer in time") {
      // 420000 ms is the same 420 s that the time-out text below is built with, so the wait and
      // the message must agree.
      EXPECT_GE(clock.now_ms() - t0, 420000) << "the core waits out the page's own worst case";
      EXPECT_EQ(s.error->find(bridge::timeout_text(420s, "createPost")) != std::string::npos, true);
    }
  }
  // The loop never takes a failed post again: only the user's "post now" does.
  EXPECT_EQ(calls_of("createPost").size(), 3u);
}

TEST_F(Posting, PicturesAreReadFirstAndBadNamesNeverThrow) {
  auto p = make_post(0);
  {
    auto lk = state.db();
    lk.db.exec("UPDATE fb_posts SET images = '[\"/nonexistent/a.png\"]' WHERE id = '" + p.id + "'");
  }
  // The copy needs the picture as well as the row, because the task reads the copy.
  p.images = {"/nonexistent/a.png"};
  run_task(p);
  auto s = stored(p.id);
  // An unreadable picture is an ordinary failure: it is queued again with an attempt counted, not
  // skipped.
  EXPECT_EQ(s.status, "queued");
  EXPECT_EQ(s.attempts, 1);
  EXPECT_NE(s.error->find("đọc ảnh /nonexistent/a.png"), std::string::npos) << *s.error;
  EXPECT_TRUE(calls_of("status").empty()) << "the page is not touched";

  // A file name that is not UTF-8 reaches the page as "photo", never as a throw.
  const fs::path img = test_pictures::write(dir / "b\xff\xfe.png", "....");
  db::FbPost q = make_post(0);
  // The bytes 0xff and 0xfe occur in no valid UTF-8 text, so this name cannot be passed on as a
  // JSON string as it stands.
  q.images = {img.string()};
  run_task(q);
  EXPECT_EQ(stored(q.id).status, "posted");
  auto cp = calls_of("createPost");
  ASSERT_EQ(cp.back().params["images"].size(), 1u);
  EXPECT_EQ(cp.back().params["images"][0]["name"], "photo");
  EXPECT_EQ(cp.back().params["images"][0]["mime"], "image/png");
}

TEST_F(Posting, AnAddressThatIsNoGroupIsNeverOpened) {
  // The home page has a composer too: the user's own timeline's.
  on("status", PageReply::ok(page_status({{"url", "https://www.facebook.com/"}})));
  // Ways to leave /groups/ or to name no group. A browser resolves "groups/../" to the home page,
  // reads %2e as a dot and takes a backslash for a slash, so the encoded and mixed spellings lead
  // there too. The others have an empty or dot-only id, an encoded slash or question mark inside
  // the id, another path, or are no address at all.
  for (const char* url : {"https://www.facebook.com/groups/../", "https://www.facebook.com/groups/%2e%2e/",
                          "https://www.facebook.com/groups/%2E./", "https://www.facebook.com/groups/..\\",
                          "https://www.facebook.com/groups/.", "https://www.facebook.com/groups/",
                          "https://www.facebook.com/groups/x%2F..%2F..%2F", "https://www.facebook.com/groups/a%3Fb/",
                          "https://www.facebook.com/", "https://www.facebook.com/me/", "không phải địa chỉ"}) {
    SCOPED_TRACE(url);
    auto p = make_post();
    // Only the copy gets the bad address. The row keeps the good one, so the refusal shows that
    // the address handed to the task is what gets checked.
    p.groupUrl = url;
    run_task(p);
    auto s = stored(p.id);
    EXPECT_EQ(s.status, "skipped");
    EXPECT_EQ(s.error, std::string("địa chỉ nhóm không phải một nhóm Facebook: ") + url +
                           "; đồng bộ hoặc nhập lại danh sách nhóm");
  }
  EXPECT_TRUE(calls_of("navigate").empty());
  EXPECT_TRUE(calls_of("groupState").empty());
  EXPECT_TRUE(calls_of("createPost").empty());
  // A dry run stops at the same place.
  auto p = make_post();
  p.groupUrl = "https://www.facebook.com/groups/../";
  // post_once hands its result back to the caller, so the skip is seen here as an error that still
  // carries its mark.
  auto dry = run(facebook::post_once(state, acct, p, true));
  ASSERT_FALSE(dry.result.ok());
  EXPECT_TRUE(facebook::is_skip(dry.result.error()));
  EXPECT_TRUE(calls_of("navigate").empty());
}

TEST_F(Posting, AFakePictureStopsThePostBeforeThePage) {
  const std::string fake = test_pictures::write_fake(dir);
  auto p = make_post(0);
  {
    auto lk = state.db();
    lk.db.exec("UPDATE fb_posts SET images = '[\"" + fake + "\"]' WHERE id = '" + p.id + "'");
  }
  p.images = {fake};
  run_task(p);
  auto s = stored(p.id);
  EXPECT_NE(s.status, "posted");
  // The time in the marker is left out by comparing only the end. The compared part starts with
  // the marker's closing bracket, so nothing may stand between marker and reason.
  EXPECT_TRUE(s.error.value_or("").ends_with("] đọc ảnh " + fake + ": không phải ảnh JPEG, PNG, GIF hay WebP"))
      << s.error.value_or("");
  EXPECT_TRUE(calls_of("createPost").empty());
}

TEST_F(Posting, APostWithoutGroupRowChangesNoGroup) {
  // The post keeps g1's address but names no group id. It is still published, and g1 staying as it
  // was shows that the group row is not looked up by address.
  auto p = make_post(0, std::nullopt);
  run_task(p);
  EXPECT_EQ(stored(p.id).status, "posted");
  auto g = group();
  EXPECT_FALSE(g.lastPostedAt);
  EXPECT_FALSE(g.postable);
  EXPECT_EQ(g.privacy, "unknown");
}

TEST_F(Posting, TheScheduledProfileIsSwitchedToFirst) {
  // Sets the profile on the copy after the row is inserted, so the task learns it from the copy
  // alone.
  auto with_profile = [this](std::optional<std::string> id, std::optional<std::string> name) {
    db::FbPost p = make_post(0);
    p.profileId = std::move(id);
    p.profileName = std::move(name);
    return p;
  };
  // The page acts as 1001; the post belongs to 2002.
  then("status", PageReply::ok(page_status({{"url", kGroupUrl}})));
  // The order of the status answers matters: the first gives the profile in use before the switch,
  // the second the one found after it.
  on("switchProfile", PageReply::ok(Json{{"switching", true}}));
  then("status", PageReply::ok(page_status({{"fbName", "Tiệm Hoa"}, {"fbProfileId", "2002"},
                                            {"fbProfileUrl", "https://www.facebook.com/profile.php?id=2002"}})));
  auto p = with_profile("2002", "Tiệm Hoa");
  run_task(p);
  EXPECT_EQ(stored(p.id).status, "posted");
  // The switch is asked for by name alone. Whether it reached the right profile is decided
  // afterwards, by the id in the next status answer.
  EXPECT_EQ(calls_of("switchProfile")[0].params, (Json{{"name", "Tiệm Hoa"}}));
  auto cp = calls_of("createPost").back().params;
  EXPECT_EQ(cp["profileName"], "Tiệm Hoa");
  EXPECT_EQ(cp["profileUrl"], "https://www.facebook.com/profile.php?id=2002");
  // The profile found after the switch is also saved on the account, replacing the one known
  // before.
  EXPECT_EQ(account("F")->fbProfileId, "2002");

  // Switched, but the page reports another id: the user must re-read the groups.
  then("status", PageReply::ok(page_status({{"url", kGroupUrl}})));
  then("status", PageReply::ok(page_status({{"fbName", "Tiệm Hoa"}, {"fbProfileId", "3003"}})));
  auto q = with_profile("2002", "Tiệm Hoa");
  run_task(q);
  auto s = stored(q.id);
  EXPECT_EQ(s.status, "queued");
  EXPECT_EQ(s.attempts, 0) << "needs the user: no attempt counted";
  EXPECT_NE(s.error->find("Đã chuyển sang \"Tiệm Hoa\" nhưng Facebook báo hồ sơ id 3003 thay vì 2002"),
            std::string::npos)
      << *s.error;

  // No name stored: the page refuses the empty name, the post waits for the user.
  on("switchProfile", PageReply::fail("thiếu tên hồ sơ"));
  then("status", PageReply::ok(page_status({{"url", kGroupUrl}})));
  auto r = with_profile("2002", std::nullopt);
  run_task(r);
  s = stored(r.id);
  EXPECT_EQ(s.status, "queued");
  EXPECT_NE(s.error->find("Facebook đang dùng hồ sơ \"Lan Anh\" nhưng bài này được lên lịch dưới \"\" và không tự "
                          "chuyển hồ sơ được (thiếu tên hồ sơ)"),
            std::string::npos)
      << *s.error;
  // The step line must close the text. needs_user recognises this step, as the table in the last
  // test shows, and that is what makes the post wait instead of counting an attempt.
  EXPECT_EQ(s.error->substr(s.error->size() - std::string("\n• bước: chuyển hồ sơ").size()), "\n• bước: chuyển hồ sơ");

  // The page reports no profile id: no switch.
  const size_t switches = calls_of("switchProfile").size();
  // Without an id from the page there is nothing to compare 2002 with, so the post goes out under
  // the profile in use.
  on("status", PageReply::ok(page_status({{"url", kGroupUrl}, {"fbProfileId", nullptr}})));
  auto t = with_profile("2002", "Tiệm Hoa");
  run_task(t);
  EXPECT_EQ(stored(t.id).status, "posted");
  EXPECT_EQ(calls_of("switchProfile").size(), switches);
}

TEST(PostingTexts, NeedsUserSkipAndPrefix) {
  struct Case {
    const char* text;
    bool needs;
    // PageError is the kind for which the words decide, so rows that test wording leave it out.
    Fail kind = Fail::PageError;
  };
  // Named so that it outlives the table, which keeps only a pointer to its characters.
  const std::string timeout = bridge::timeout_text(std::chrono::seconds(3), "status");
  // Time-outs, a lost view and a missing window are never the user's business, even when the text
  // says "đăng nhập", while SignedOut always is, whatever the text. For page errors the words
  // count in either case, Vietnamese capitals included. Words quoted on the "Facebook hiện" line
  // are ignored, but a step line after the quote is still read.
  const Case cases[] = {
      // The kind decides before any word is read.
      {timeout.c_str(), false, Fail::TimedOut},
      {"Facebook chưa sẵn sàng: Bridge không trả lời sau 3s (method status). Trang Zalo có thể chưa tải xong hoặc "
       "chưa đăng nhập.\n• bước: mở Facebook của tài khoản",
       false, Fail::TimedOut},
      {bridge::kViewGoneText, false, Fail::ViewGone},
      {"Cần đăng nhập", false, Fail::NoWindow},
      {"trang không rõ", true, Fail::SignedOut},
      {"Facebook yêu cầu xác minh tài khoản", true},
      {"CHECKPOINT reached", true},
      {"Tài khoản Facebook đang BỊ CHẶN tạm thời", true},
      {"Bạn không được đăng vào nhóm này", true},
      {"lỗi\n• bước: chuyển hồ sơ", true},
      {"Cần Đăng Nhập lại", true},
      {"hộp soạn bài không mở\n• bước: mở hộp soạn bài\n• Facebook hiện: \"Đăng nhập · xác minh\"", false},
      {"x\n• Facebook hiện: \"checkpoint\"\n• bước: chuyển hồ sơ", true},
      {"nút Đăng vẫn bị mờ sau 20s", false},
  };
  for (const auto& c : cases) EXPECT_EQ(facebook::needs_user(c.kind, c.text), c.needs) << c.text;

  EXPECT_TRUE(facebook::is_skip("SKIP: x"));
  // The mark counts only at the very start and in capitals. A leading blank already makes the text
  // an ordinary error.
  EXPECT_FALSE(facebook::is_skip(" SKIP: x"));
  EXPECT_FALSE(facebook::is_skip("skip: x"));
  // Repeated marks are removed along with the blanks and line breaks around the reason.
  EXPECT_EQ(facebook::skip_reason("SKIP:SKIP:  nhóm riêng tư \n"), "nhóm riêng tư");
  // 2023-11-14 22:13:20 UTC is 05:13:20 on the 15th at UTC+7.
  EXPECT_EQ(facebook::attempt_prefix(3, 1700000000, "x"), "[lần 3 · 05:13:20 15/11] x");
}

}  // namespace
}  // namespace facebook_test
