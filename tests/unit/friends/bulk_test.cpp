// Bulk recall: the Zalo-wide page task, the tool-sent recall in the
// background, the single-run guard, cancelling and the progress events.
#include "friends/bulk.h"
#include "friends_fixture.h"

namespace friends_test {
namespace {

// Account A starts signed in, with a page that recalls and cancels as asked, so a test sets just
// the answers it is about: then() queues a single answer, on() sets the standing one.
class Bulk : public FriendsFixture {
 protected:
  void SetUp() override {
    FriendsFixture::SetUp();
    // Both flags are globals that outlive a test. Left true, BULK_RUNNING would have the next run
    // refused as busy.
    friends::BULK_RUNNING = false;
    friends::BULK_CANCEL = false;
    open_account("A");
    on("status", PageReply::ok(Json{{"loggedIn", true}}));
    on("recallFriendRequest", PageReply::ok(Json{{"recalled", true}, {"state", "not_pending"}}));
    on("cancelTask", PageReply::ok(true));
  }
  // insert() stores a queued request, so the sent status is written straight into the table. The
  // rows all get the same sent_at, which therefore cannot tell them apart.
  void sent(const std::string& id) {
    insert(request(id, id));
    exec("UPDATE friend_requests SET status = 'sent', sent_at = 5 WHERE id = '" + id + "'");
  }
  // The friends-bulk payloads so far, as "done/total/running/note".
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    std::lock_guard lk(shell.mu);
    for (const auto& e : shell.events) {
      if (e.name != "friends-bulk") continue;
      const Json& p = e.payload;
      out.push_back(fmt::format("{}/{}/{}/{}", p["done"].get<uint64_t>(), p["total"].get<uint64_t>(),
                                p["running"].get<bool>() ? "on" : "off",
                                p["note"].is_null() ? "-" : p["note"].get<std::string>()));
    }
    return out;
  }
  // Lets the background recall run to its end on the virtual clock.
  void finish_background() {
    // At most 50 steps of 2 s, 100 s of virtual time, so a run that hangs ends in the check below.
    // That ASSERT leaves just this helper; the calling test goes on.
    for (int i = 0; i < 50 && friends::BULK_RUNNING; ++i) pass(2s);
    ASSERT_FALSE(friends::BULK_RUNNING);
  }
};

TEST_F(Bulk, ToolSentRecallGoesRowByRowAndSkipsRowsThatChanged) {
  for (auto id : {"a", "b", "c"}) sent(id);
  insert(request("q", "q"));
  // The second recall fails on the page: the run goes on.
  then("recallFriendRequest", PageReply::ok(Json{{"recalled", true}}));
  then("recallFriendRequest", PageReply::fail("boom"));
  // The command answers with the number of rows it took on, 3 here because q is still queued. The
  // recalls themselves happen later, in finish_background().
  auto n = run(friends::friend_recall_tool_sent(state, "A"));
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 3u);
  finish_background();
  // done counts rows dealt with, not rows recalled: b fails and still moves the count from 1 to 2.
  EXPECT_EQ(progress(), (std::vector<std::string>{"0/3/on/-", "0/3/on/-", "1/3/on/-", "2/3/on/-", "3/3/on/-",
                                                  "3/3/off/-"}));
  EXPECT_EQ(row("a").status, "recalled");
  EXPECT_EQ(row("b").error, "thu hồi: boom");
  EXPECT_EQ(row("c").status, "recalled");
  EXPECT_EQ(row("q").status, "queued");
  EXPECT_EQ(events_named("friends-changed"), 4u);  // after each row and at the end

  // A row accepted while the run waited for the window is left alone ("b",
  // whose recall failed, is still sent and goes again).
  for (auto id : {"d", "e"}) sent(id);
  // Holding A's place in the queue keeps the new run from reaching the page, which leaves time to
  // change d after the run has picked its rows b, d and e.
  auto held = state.queue.try_acquire("A", "test");
  ASSERT_TRUE(held);
  ASSERT_EQ(*run(friends::friend_recall_tool_sent(state, "A")), 3u);
  settle();
  exec("UPDATE friend_requests SET status = 'accepted' WHERE id = 'd'");
  held.reset();
  finish_background();
  EXPECT_EQ(row("d").status, "accepted");
  EXPECT_EQ(row("e").status, "recalled");
  EXPECT_EQ(row("b").status, "recalled");
  // Three calls from the first run plus b and e. d cost no call, yet it is counted in the final
  // 3/3.
  EXPECT_EQ(calls_of("recallFriendRequest").size(), 5u);
  // The first run left six events, 0 to 5, so index 6 is the first event of the second run.
  EXPECT_EQ(progress()[6], "0/3/on/Cửa sổ Zalo đang bận, xếp hàng chờ…");
  EXPECT_EQ(progress().back(), "3/3/off/-");
}

TEST_F(Bulk, OneRunAtATimeAndNothingToRecall) {
  EXPECT_EQ(run(friends::friend_recall_tool_sent(state, "A")).error(), "Không có lời mời nào do tool gửi đang chờ");
  EXPECT_EQ(run(friends::friend_recall_all_zalo(state, "nobody")).error(), "Không tìm thấy tài khoản");
  EXPECT_TRUE(progress().empty());
  sent("a");
  on("recallAllPending", PageReply::silent());
  auto p = std::make_shared<std::promise<Result<friends::RecallAllSummary>>>();
  auto fut = p->get_future();
  // The lambda captures nothing: it is a temporary that can be gone before the coroutine ends,
  // while the parameters are kept in the coroutine's frame, the shared promise among them.
  runtime::spawn(rt.executor(), [](AppState& s, auto out) -> runtime::Task<void> {
    out->set_value(co_await friends::friend_recall_all_zalo(s, "A"));
  }(state, p));
  for (int i = 0; i < 20 && calls_of("recallAllPending").empty(); ++i) settle();
  ASSERT_EQ(calls_of("recallAllPending").size(), 1u);
  // One flag guards both kinds of run, so the tool-sent recall is refused as well, although a is
  // waiting for it.
  EXPECT_EQ(run(friends::friend_recall_tool_sent(state, "A")).error(), friends::kBulkBusyText);
  EXPECT_EQ(run(friends::friend_recall_all_zalo(state, "A")).error(), friends::kBulkBusyText);
  // The page stops on the cancel; its text ends the run.
  EXPECT_TRUE(run(friends::friend_bulk_cancel(state, "A")).is_null());
  answer_held(calls_of("recallAllPending")[0], PageReply::fail("Đã huỷ"));
  for (int i = 0; i < 20 && fut.wait_for(0s) != std::future_status::ready; ++i) settle();
  EXPECT_EQ(fut.get().error(), "Đã huỷ");
  EXPECT_FALSE(friends::BULK_RUNNING);
  EXPECT_EQ(progress().back(), "0/0/off/Đã huỷ");
  EXPECT_EQ(row("a").status, "sent");
  EXPECT_EQ(calls_of("cancelTask").size(), 1u);
}

TEST_F(Bulk, ZaloWideRecallMarksSentRowsOnlyWhenNothingIsLeft) {
  sent("a");
  insert(request("q", "q"));
  then("recallAllPending", PageReply::ok(Json{{"recalled", 3}, {"names", {"X", "Y", "Z"}}, {"emptyAfter", false}}));
  auto s = run(friends::friend_recall_all_zalo(state, "A"));
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(Json(*s).dump(), R"({"recalled":3,"names":["X","Y","Z"],"emptyAfter":false})");
  // emptyAfter decides, not the count: 3 recalled with requests left over marks no row, while the
  // next answer, 0 recalled with nothing left, marks a.
  EXPECT_EQ(row("a").status, "sent");
  EXPECT_EQ(progress(), (std::vector<std::string>{"0/0/on/Đang mở Lời mời kết bạn trong cửa sổ Zalo…", "0/0/off/-"}));

  // The number in names is not a text and is dropped, so the list comes back empty.
  then("recallAllPending", PageReply::ok(Json{{"recalled", 0}, {"names", {1}}, {"emptyAfter", true}}));
  s = run(friends::friend_recall_all_zalo(state, "A"));
  EXPECT_EQ(Json(*s).dump(), R"({"recalled":0,"names":[],"emptyAfter":true})");
  EXPECT_EQ(row("a").status, "recalled");
  EXPECT_EQ(row("a").error, "Thu hồi hàng loạt trên Zalo");
  EXPECT_EQ(row("q").status, "queued");
  // An answer that is not an object is read as 0 recalled, no names and not empty; it is no error.
  then("recallAllPending", PageReply::ok(Json("odd")));
  EXPECT_EQ(Json(*run(friends::friend_recall_all_zalo(state, "A"))).dump(),
            R"({"recalled":0,"names":[],"emptyAfter":false})");
  EXPECT_EQ(events_named("friends-changed"), 3u);
}

TEST_F(Bulk, ACancelStopsTheToolSentRunAfterTheRowInProgress) {
  for (auto id : {"a", "b", "c", "d", "e"}) sent(id);
  on("recallFriendRequest", PageReply::silent());
  ASSERT_EQ(*run(friends::friend_recall_tool_sent(state, "A")), 5u);
  for (int i = 0; i < 20 && calls_of("recallFriendRequest").empty(); ++i) settle();
  answer_held(calls_of("recallFriendRequest")[0], PageReply::ok(Json{{"recalled", true}}));
  for (int i = 0; i < 20 && calls_of("recallFriendRequest").size() < 2; ++i) pass(500ms);
  ASSERT_EQ(calls_of("recallFriendRequest").size(), 2u);
  EXPECT_TRUE(run(friends::friend_bulk_cancel(state, "A")).is_null());
  answer_held(calls_of("recallFriendRequest")[1], PageReply::ok(Json{{"recalled", true}}));
  finish_background();
  // b was already on the page when the cancel came, so it is finished and counted: 2 of 5. The
  // note stays empty, unlike the Zalo-wide run, which ends with the page's own text.
  EXPECT_EQ(progress().back(), "2/5/off/-");
  for (auto id : {"c", "d", "e"}) EXPECT_EQ(row(id).status, "sent") << id;
}

TEST_F(Bulk, AReadinessFailureEndsTheRunWithItsText) {
  sent("a");
  on("status", PageReply::ok(Json{{"loggedIn", false}, {"url", "https://id.zalo.me/account"}}));
  // The command still succeeds, because readiness is checked in the background run; the failure
  // shows up as the note of the last event.
  ASSERT_TRUE(run(friends::friend_recall_tool_sent(state, "A")).ok());
  finish_background();
  const auto p = progress();
  EXPECT_TRUE(p.back().starts_with("0/1/off/")) << p.back();
  EXPECT_NE(p.back(), "0/1/off/-");
  EXPECT_EQ(row("a").status, "sent");
  // The flag went with the run: the next one starts.
  on("status", PageReply::ok(Json{{"loggedIn", true}}));
  EXPECT_TRUE(run(friends::friend_recall_tool_sent(state, "A")).ok());
  finish_background();
  EXPECT_EQ(row("a").status, "recalled");
}

}  // namespace
}  // namespace friends_test
