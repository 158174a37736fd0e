// The friend-request loop on the virtual clock with a fake page, the page
// actions' stored outcomes, the greeting and the on-demand commands.
#include "base/tz.h"
#include "bridge/bridge.h"
#include "base/config.h"
#include "bridge/readiness.h"
#include "bridge/windows.h"
#include "sending/signed_out.h"
#include "settings/desktop.h"
#include "friends_fixture.h"

namespace friends_test {
namespace {

// Runs the loop one tick at a time against a page that is signed in and sends what it is asked to.
// Each test changes the answers, settings or times it needs.
class FriendLoop : public FriendsFixture {
 protected:
  void SetUp() override {
    FriendsFixture::SetUp();
    open_account("A");
    // {me} in the greeting comes from the Zalo name; the account's own name is the fallback, as
    // the preview test shows for B.
    exec("UPDATE accounts SET zalo_name = 'Lan Anh' WHERE id = 'A'");
    set("enabled", "1");
    set("message", "Chào {name}, mình là {me} ở {group}");
    on("friendIds", PageReply::ok(Json::array()));
    on("addFriend", PageReply::ok(Json{{"sent", true}, {"buttons", Json::array()}}));
    on("addFriendByPhone", PageReply::ok(Json{{"sent", true}, {"matched", "x"}}));
    on("status", PageReply::ok(Json{{"loggedIn", true}}));
  }
  // Runs one tick to its end. last_check is kept between calls because it holds back the next
  // acceptance check; with a fresh one each pass would ask for the friend ids again. This member
  // hides the pass(duration) that the bulk tests use, so time is moved with clock.advance() here.
  void pass() { run(finished(friends::run_pass(state, last_check))); }
  db::Account account() {
    auto lk = state.db();
    return **db::get_account(lk.db, "A");
  }
  void sent_at(const std::string& id, int64_t at, const std::string& status = "sent") {
    exec(fmt::format("UPDATE friend_requests SET status = '{}', sent_at = {} WHERE id = '{}'", status, at, id));
  }
  friends::LastCheck last_check;
};

TEST_F(FriendLoop, SendsOneAtATimeWithTheGreetingAndKeepsTheGap) {
  insert(request("r1", "Khách Một"));
  insert(request("r2", "Khách Hai"));
  const int64_t t0 = clock.now();
  pass();
  ASSERT_EQ(calls_of("friendIds").size(), 1u);  // the first tick checks acceptances
  auto sends = calls_of("addFriend");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].params, (Json{{"groupQuery", "Nhóm Bán Hàng"},
                                   {"groupId", "g300000000001"},
                                   {"name", "Khách Một"},
                                   {"uid", "u-r1"},
                                   {"phone", nullptr},
                                   {"message", "Chào Khách Một, mình là Lan Anh ở Nhóm Bán Hàng"}}));
  auto r1 = row("r1");
  EXPECT_EQ(r1.status, "sent");
  EXPECT_EQ(r1.sentAt, t0);
  EXPECT_EQ(r1.message, "Chào Khách Một, mình là Lan Anh ở Nhóm Bán Hàng");
  EXPECT_EQ(events_named("friends-changed"), 1u);

  pass();  // the gap (90 s and a random extra of up to 45) holds the next one
  EXPECT_EQ(calls_of("addFriend").size(), 1u);
  // 89 s is under the smallest gap of 90, so nothing may go out whatever the random extra was. The
  // next 46 s make it 135, which is 90 plus the largest extra of 45, so the send is then due for
  // certain.
  clock.advance(89s);
  pass();
  EXPECT_EQ(calls_of("addFriend").size(), 1u);
  clock.advance(46s);
  pass();
  ASSERT_EQ(calls_of("addFriend").size(), 2u);
  EXPECT_EQ(row("r2").status, "sent");
  EXPECT_EQ(calls_of("friendIds").size(), 1u);  // not again before 300 s
  // The acceptance check has an interval of its own: 135 s after the first check was too early,
  // 435 s is enough.
  clock.advance(300s);
  pass();
  EXPECT_EQ(calls_of("friendIds").size(), 2u);
}

// A test may run the loop on a clock of its own: the gap, the acceptance
// checks and the stamps of what the loop did are all kept on that clock,
// whatever the program's clock says.
TEST_F(FriendLoop, OnAClockOfItsOwnTheLoopKeepsItsGapAndStampsThere) {
  // An hour ahead of the program's clock, so a stamp taken from the wrong clock cannot pass for
  // the right one.
  runtime::VirtualClock pace(clock.now_ms() + 3'600'000);
  auto pass_on_pace = [&] { run(finished(friends::run_pass(state, last_check, &pace))); };
  insert(request("r1", "Khách Một"));
  insert(request("r2", "Khách Hai"));
  pass_on_pace();
  ASSERT_EQ(calls_of("addFriend").size(), 1u);
  EXPECT_EQ(row("r1").sentAt, pace.now());
  EXPECT_EQ(row("r1").updatedAt, pace.now());
  clock.advance(400s);  // the program's time opens neither the gap nor a new check
  pass_on_pace();
  EXPECT_EQ(calls_of("addFriend").size(), 1u);
  EXPECT_EQ(calls_of("friendIds").size(), 1u);
  pace.advance(135s);  // the 90 s gap and the largest extra
  pass_on_pace();
  ASSERT_EQ(calls_of("addFriend").size(), 2u);
  EXPECT_EQ(row("r2").sentAt, pace.now());
  EXPECT_EQ(calls_of("friendIds").size(), 1u);
  pace.advance(300s);
  pass_on_pace();
  EXPECT_EQ(calls_of("friendIds").size(), 2u);
}

TEST_F(FriendLoop, DailyLimitCountsEveryRequestSentSinceLocalMidnight) {
  set("per_day", "2");
  const int64_t now = clock.now();
  const int64_t midnight = tz::midnight_ts_at(now);
  insert(request("a", "A"));
  insert(request("b", "B"));
  insert(request("q", "Q"));
  // Accepted and recalled requests count by their sent time, so the limit of 2 is full. The 1000 s
  // must not reach back over local midnight, or both would belong to yesterday.
  sent_at("a", now - 1000, "accepted");
  sent_at("b", now - 1000, "recalled");
  pass();
  EXPECT_TRUE(calls_of("addFriend").empty());
  sent_at("b", midnight - 1, "recalled");  // yesterday's does not count
  pass();
  EXPECT_EQ(calls_of("addFriend").size(), 1u);
}

TEST_F(FriendLoop, PhoneCapHoldsPhoneRequestsWhileMemberRequestsGoOut) {
  put("phone_daily_cap:A", "2");
  for (auto id : {"p1", "p2"}) {
    insert(request(id, id, "A", std::string("09000000") + (id[1] == '1' ? "01" : "02")));
    sent_at(id, clock.now() - 1000);
  }
  insert(request("p3", "Số", "A", "0987654321"));
  // p3 is made a second earlier than m1, so m1 going out shows that a held phone request does not
  // block a request made after it.
  clock.advance(1s);
  insert(request("m1", "Thành viên"));
  pass();
  EXPECT_TRUE(calls_of("addFriendByPhone").empty());
  ASSERT_EQ(calls_of("addFriend").size(), 1u);
  EXPECT_EQ(row("m1").status, "sent");
  EXPECT_EQ(row("p3").status, "queued");
}

TEST_F(FriendLoop, AcceptancesFromTheFriendIdsIncludingQueuedOnes) {
  insert(request("q", "Q"));
  insert(request("s", "S"));
  insert(request("x", "X"));
  sent_at("s", clock.now() - 10);
  set("enabled", "0");
  set("auto_recall", "1");
  // An answer that is not a list of texts changes nothing.
  then("friendIds", PageReply::ok(Json::array({"u-q", 5})));
  // This pass still asks the page because auto_recall is on; with both switches off the account
  // would be skipped.
  pass();
  EXPECT_EQ(row("q").status, "queued");
  // The clock has not moved, so the 300 s interval would hold back the second check; clearing
  // last_check lets it run.
  last_check.clear();
  then("friendIds", PageReply::ok(Json::array({"u-q", "u-s", "someone"})));
  pass();
  EXPECT_EQ(row("q").status, "accepted");
  EXPECT_EQ(row("s").status, "accepted");
  // s keeps its sent time when it is accepted, and so still counts towards that day's limit.
  EXPECT_EQ(row("s").sentAt, clock.now() - 10);
  EXPECT_EQ(row("x").status, "queued");
  EXPECT_TRUE(calls_of("addFriend").empty());  // sending is off
  EXPECT_EQ(events_named("friends-changed"), 1u);
}

TEST_F(FriendLoop, BothSwitchesOffSkipTheAccountEntirely) {
  set("enabled", "0");
  insert(request("q", "Q"));
  pass();
  EXPECT_TRUE(seen_calls().empty());
}

TEST_F(FriendLoop, AStaleRequestIsRecalledAndThatTickSendsNothing) {
  set("auto_recall", "1");
  set("recall_days", "7");
  insert(request("old", "Cũ"));
  insert(request("old2", "Cũ hai"));
  insert(request("q", "Q"));
  // Eight days is past the limit of seven. old is 5 s older than old2 and is recalled first.
  sent_at("old", clock.now() - 8 * 86400);
  sent_at("old2", clock.now() - 8 * 86400 + 5);
  then("recallFriendRequest", PageReply::ok(Json{{"recalled", true}, {"state", "not_pending"}}));
  pass();
  auto recalls = calls_of("recallFriendRequest");
  // One recall a tick, although old2 is stale as well.
  ASSERT_EQ(recalls.size(), 1u);
  EXPECT_FALSE(recalls[0].params.contains("message"));
  EXPECT_EQ(recalls[0].params["uid"], "u-old");
  EXPECT_EQ(row("old").status, "recalled");
  EXPECT_EQ(row("old").recalledAt, clock.now());
  EXPECT_TRUE(calls_of("addFriend").empty());

  // A recall the page cannot do fails the request, so it is not tried again.
  then("recallFriendRequest", PageReply::ok(Json{{"recalled", false}, {"state", "pending"}}));
  pass();
  EXPECT_EQ(row("old2").status, "failed");
  EXPECT_EQ(row("old2").error, "Không tự thu hồi được (Không thấy nút thu hồi). Thu hồi tay trên Zalo nếu cần.");
  // With nothing stale left, the third tick gets round to sending, which accounts for the one
  // addFriend call; the recall count stays at 2.
  pass();
  EXPECT_EQ(calls_of("recallFriendRequest").size(), 2u);
  EXPECT_EQ(calls_of("addFriend").size(), 1u);
}

// A time-out leaves the request queued with the text kept as its error, where an error from the
// page itself would fail it, as WhatASendStores shows. Each tick makes one attempt: two passes,
// two calls.
TEST_F(FriendLoop, ALoggedOutPageKeepsTheQueue) {
  for (auto id : {"a", "b", "c"}) insert(request(id, id));
  // A page that never answers: the bridge's own time-out, not a text.
  const std::string timeout = bridge::timeout_text(friends::kActionLimit, "addFriend");
  on("addFriend", PageReply::silent());
  pass();
  // 200 s is beyond the largest gap of 135, so the gap is not what holds the requests back.
  clock.advance(200s);
  pass();
  for (auto id : {"a", "b", "c"}) EXPECT_EQ(row(id).status, "queued") << id;
  EXPECT_EQ(row("a").error, timeout);
  EXPECT_EQ(calls_of("addFriend").size(), 2u);
  // Once the page answers again, the same request goes out.
  on("addFriend", PageReply::ok(Json{{"sent", true}}));
  clock.advance(200s);
  pass();
  EXPECT_EQ(row("a").status, "sent");
  // A successful send clears the error the time-out left.
  EXPECT_FALSE(row("a").error.has_value());
}

// A page on Zalo's sign-in screen fails every action with its own text
// ("không tìm thấy ô tìm kiếm"): the pass asks the page first and leaves the
// queue, stale requests included, as it is, with one notice per sign-out.
TEST_F(FriendLoop, ASignedOutAccountKeepsItsQueueAndResumesAfterTheSignIn) {
  set("auto_recall", "1");
  set("recall_days", "7");
  for (auto id : {"a", "b"}) insert(request(id, id));
  insert(request("old", "Cũ"));
  sent_at("old", clock.now() - 8 * 86400);
  on("status", PageReply::ok(Json{{"loggedIn", false}, {"host", bridge::url_host(config::zalo_login_url())}}));
  on("addFriend", PageReply::fail("không tìm thấy ô tìm kiếm"));
  on("recallFriendRequest", PageReply::fail("không tìm thấy ô tìm kiếm"));
  // Six ticks 200 s apart are all past the sending gap, so it is the sign-out alone that keeps a,
  // b and old where they are.
  for (int i = 0; i < 6; ++i) {
    pass();
    clock.advance(200s);
  }
  EXPECT_TRUE(calls_of("addFriend").empty());
  EXPECT_TRUE(calls_of("recallFriendRequest").empty());
  EXPECT_EQ(calls_of("status").size(), 1u);  // then the stored status holds it back
  for (auto id : {"a", "b"}) {
    EXPECT_EQ(row(id).status, "queued") << id;
    EXPECT_FALSE(row(id).error.has_value()) << id;
  }
  EXPECT_EQ(row("old").status, "sent");
  EXPECT_EQ(account().status, "logged_out");
  // Notifications may arrive after the pass has ended, so they are waited for before they are
  // counted. The wait comes before taking shell.mu, which guards the list they end up in.
  desktop::wait_notifications();
  {
    std::lock_guard lk(shell.mu);
    ASSERT_EQ(shell.notifications.size(), 1u);
    EXPECT_EQ(shell.notifications[0].first, signed_out::kTitle);
    // The notice counts the queued requests a and b; old, already sent, is not among them.
    EXPECT_NE(shell.notifications[0].second.find("2 lời mời kết bạn"), std::string::npos)
        << shell.notifications[0].second;
  }

  // Signed in again (the page's own status event stores it): work goes on.
  exec("UPDATE accounts SET status = 'logged_in' WHERE id = 'A'");
  on("status", PageReply::ok(Json{{"loggedIn", true}}));
  on("addFriend", PageReply::ok(Json{{"sent", true}}));
  on("recallFriendRequest", PageReply::ok(Json{{"recalled", true}}));
  pass();
  // The stale request goes first and its recall uses up the tick, so a has to wait for the next
  // pass.
  EXPECT_EQ(row("old").status, "recalled");
  pass();
  EXPECT_EQ(row("a").status, "sent");
}

TEST_F(FriendLoop, WhatASendStores) {
  const std::string greeting = "Chào X, mình là Lan Anh ở Nhóm Bán Hàng";
  // ok tells whether the page gave an answer, not whether a request went out: already none fails
  // the row but returns success. A message is stored just for a real send, so a request found
  // pending becomes sent without one. The text "true" is not the boolean and counts as not sent.
  struct Case {
    PageReply reply;
    const char* status;
    std::optional<std::string> error;
    std::optional<std::string> message;
    bool ok;
  } cases[] = {
      {PageReply::ok(Json{{"sent", true}}), "sent", std::nullopt, greeting, true},
      {PageReply::ok(Json{{"sent", false}, {"already", "pending"}}), "sent", std::nullopt, std::nullopt, true},
      {PageReply::ok(Json{{"sent", false}, {"already", "friend"}}), "accepted", std::nullopt, std::nullopt, true},
      {PageReply::ok(Json{{"sent", false}, {"already", "none"}}), "failed", "Zalo không hiện nút Kết bạn",
       std::nullopt, true},
      {PageReply::ok(Json{{"sent", "true"}}), "failed", "Zalo không hiện nút Kết bạn", std::nullopt, true},
      {PageReply::fail("không thấy nút gửi lời mời"), "failed", "không thấy nút gửi lời mời", std::nullopt, false},
      // A page's own words never keep a request queued, whatever they say.
      {PageReply::fail(accounts::kNotLoggedInText), "failed", accounts::kNotLoggedInText, std::nullopt, false},
  };
  int n = 0;
  for (auto& c : cases) {
    const std::string id = "r" + std::to_string(++n);
    auto r = request(id, "X");
    insert(r);
    then("addFriend", c.reply);
    auto out = run(friends::send_one(state, account(), r));
    auto got = row(id);
    EXPECT_EQ(got.status, c.status) << id;
    EXPECT_EQ(got.error, c.error) << id;
    EXPECT_EQ(got.message, c.message) << id;
    EXPECT_EQ(out.ok(), c.ok) << id;
    // sentAt goes with the status sent, so a request found pending, where nothing went out now,
    // gets a time too.
    EXPECT_EQ(got.sentAt.has_value(), std::string(c.status) == "sent") << id;
  }

  // No window to act in: the request stays queued with the reason.
  shell.close_view("zalo-A");
  auto r = request("closed", "X");
  insert(r);
  EXPECT_FALSE(run(friends::send_one(state, account(), r)).ok());
  EXPECT_EQ(row("closed").status, "queued");
  EXPECT_EQ(row("closed").error, bridge::kNoWindowText);
}

TEST_F(FriendLoop, APhoneRequestGoesByPhoneWithThePhoneGreeting) {
  set("phone_message", "Alo {name}, {me} đây");
  auto r = request("p", "Khách Số", "A", "0987654321");
  insert(r);
  ASSERT_TRUE(run(friends::send_one(state, account(), r)).ok());
  auto calls = calls_of("addFriendByPhone");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].params["phone"], "0987654321");
  EXPECT_EQ(calls[0].params["uid"], "p:0987654321");
  // phone_message is used in place of message, with the name taken from the request.
  EXPECT_EQ(calls[0].params["message"], "Alo Khách Số, Lan Anh đây");
}

TEST_F(FriendLoop, WhatARecallStores) {
  const std::string timeout = bridge::timeout_text(120s, "recallFriendRequest");
  // Where recalled is false, state decides: not_pending counts as recalled with a note, friend as
  // accepted, and unknown leaves the row sent. error is the text stored in the row, failure the
  // text returned. An unknown state returns a failure without touching the stored e0, while a
  // time-out puts its text in both.
  struct Case {
    PageReply reply;
    const char* status;
    std::optional<std::string> error;
    std::optional<std::string> failure;
  } cases[] = {
      {PageReply::ok(Json{{"recalled", true}, {"state", "not_pending"}}), "recalled", std::nullopt, std::nullopt},
      {PageReply::ok(Json{{"recalled", false}, {"state", "not_pending"}}), "recalled",
       "Lời mời không còn chờ trên Zalo", std::nullopt},
      {PageReply::ok(Json{{"recalled", false}, {"state", "friend"}}), "accepted", std::nullopt, std::nullopt},
      {PageReply::ok(Json{{"recalled", false}, {"state", "unknown"}}), "sent", "e0", "Không thấy nút thu hồi"},
      {PageReply::fail(timeout), "sent", "thu hồi: " + timeout, "thu hồi: " + timeout},
  };
  int n = 0;
  for (auto& c : cases) {
    const std::string id = "r" + std::to_string(++n);
    auto r = request(id, "X");
    insert(r);
    // The old error e0 makes it possible to tell a cleared error from an untouched or a replaced
    // one.
    exec("UPDATE friend_requests SET status = 'sent', sent_at = 5, error = 'e0' WHERE id = '" + id + "'");
    then("recallFriendRequest", c.reply);
    // row(id) reads the request again; r is still the queued value from before the update.
    auto out = run(friends::recall_one(state, account(), row(id)));
    auto got = row(id);
    EXPECT_EQ(got.status, c.status) << id;
    EXPECT_EQ(got.error, c.error) << id;
    EXPECT_EQ(out.ok() ? std::optional<std::string>() : std::optional<std::string>(out.error()), c.failure) << id;
    EXPECT_EQ(got.recalledAt.has_value(), std::string(c.status) == "recalled") << id;
  }
}

TEST(FriendGreeting, Rendering) {
  runtime::SeededRandom rng(1);
  runtime::VirtualClock clock;
  auto render = [&](std::string_view t, std::string_view name, std::string_view me, std::string_view group) {
    return friends::render_message(t, name, me, group, rng, clock);
  };
  const std::string a148(148, 'a');
  // ư takes two bytes in UTF-8, so these strings tell a limit in characters from one in bytes: 151
  // of them are cut to 149 and the ellipsis, 150 in all.
  std::string u151;
  for (int i = 0; i < 151; ++i) u151 += "ư";
  std::string u149;
  for (int i = 0; i < 149; ++i) u149 += "ư";
  // The limit is 150: exactly 150 letters stay whole. 148 letters, a space and ten more make 159;
  // cut at 149 the text would end in the space, which is dropped, so 148 letters and the ellipsis
  // remain.
  struct Case {
    std::string tmpl, me, group, want;
  } cases[] = {
      {"Chào {name}, mình là {me}. Nhóm {group}", "Lan Anh", "Bán Hàng", "Chào Khách, mình là Lan Anh. Nhóm Bán Hàng"},
      {"[{me}] {group}", "", "G", "[] G"},
      // The group's own braces are read by the template language.
      {"Nhóm {group}", "x", "Hội {name}", "Nhóm Hội Khách"},
      {"  Chào\n\n {name}\t\u00a0nhé  ", "x", "g", "Chào Khách nhé"},
      {std::string(150, 'b'), "x", "g", std::string(150, 'b')},
      {a148 + " bbbbbbbbbb", "x", "g", a148 + "…"},
      {u151, "x", "g", u149 + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.tmpl, "Khách", c.me, c.group), c.want) << c.tmpl;
}

class FriendNow : public FriendLoop {};

TEST_F(FriendNow, SendNowAnswersTheRequestAndTellsTheList) {
  insert(request("r", "X"));
  // An accepted request is still sent on demand: the stored status does not keep the page from
  // being asked, and the page's answer overwrites it.
  exec("UPDATE friend_requests SET status = 'accepted' WHERE id = 'r'");
  then("addFriend", PageReply::ok(Json{{"sent", false}, {"already", "none"}}));
  auto out = run(friends::friend_send_now(state, "r"));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->status, "failed");
  EXPECT_EQ(out->error, "Zalo không hiện nút Kết bạn");
  EXPECT_EQ(events_named("friends-changed"), 1u);
  EXPECT_EQ(run(friends::friend_send_now(state, "missing")).error(), "Không thấy lời mời");
  // Stored for an account that does not exist, so the request is found and the account is not.
  auto orphan = request("o", "O", "gone");
  insert(orphan);
  EXPECT_EQ(run(friends::friend_send_now(state, "o")).error(), "Không tìm thấy tài khoản");
  EXPECT_EQ(events_named("friends-changed"), 1u);
}

TEST_F(FriendNow, AFailedRecallThatReachedThePageStillTellsTheList) {
  insert(request("r", "X"));
  sent_at("r", 5);
  then("recallFriendRequest", PageReply::fail("Bridge không trả lời"));
  auto out = run(friends::friend_recall_now(state, "r"));
  EXPECT_EQ(out.error(), "thu hồi: Bridge không trả lời");
  EXPECT_EQ(row("r").status, "sent");
  EXPECT_EQ(row("r").error, "thu hồi: Bridge không trả lời");
  // The recall changed the row's error, so the list has to be told although the command itself
  // failed.
  EXPECT_EQ(events_named("friends-changed"), 1u);
  // A page that is not ready is never reached: nothing changed, no event.
  on("status", PageReply::ok(Json{{"loggedIn", false}, {"url", "https://id.zalo.me/account"}}));
  EXPECT_FALSE(run(friends::friend_recall_now(state, "r")).ok());
  EXPECT_EQ(events_named("friends-changed"), 1u);
}

TEST_F(FriendNow, CheckAcceptedCountsAndAlwaysTellsTheList) {
  insert(request("r", "X"));
  auto n = run(friends::friend_check_accepted(state, "A"));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(events_named("friends-changed"), 1u);
  then("friendIds", PageReply::ok(Json::array({"u-r"})));
  // The second check goes to the page without the clock being moved, so the command is not held to
  // the loop's 300 s interval. r counts as accepted although it was still queued.
  EXPECT_EQ(*run(friends::friend_check_accepted(state, "A")), 1);
  EXPECT_EQ(row("r").status, "accepted");
  EXPECT_EQ(run(friends::friend_check_accepted(state, "nobody")).error(), "Không tìm thấy tài khoản");
}

TEST_F(FriendNow, PreviewUsesTheSenderOfARealSend) {
  const std::string t = "{name} {group} {me}";
  EXPECT_EQ(friends::friend_preview_message(state, "A", t), "Nguyễn Văn A Tên nhóm Lan Anh");
  add("B");  // no Zalo name: the account's own name, as a send would
  EXPECT_EQ(friends::friend_preview_message(state, "B", t), "Nguyễn Văn A Tên nhóm Tài khoản B");
  // An unknown account is no error in the preview; the sender just reads Tôi.
  EXPECT_EQ(friends::friend_preview_message(state, "nobody", t), "Nguyễn Văn A Tên nhóm Tôi");
  EXPECT_EQ(friends::friend_preview_message(state, "A", "  "), "");
}

}  // namespace
}  // namespace friends_test
