// The friend-request queue, the settings in the key-value table, and the
// five synchronous commands.
#include "friends_fixture.h"

namespace friends_test {
namespace {

// Adds nothing to the fixture. Store functions are called on lk.db, taken once per test after the
// helper inserts; commands are called on state itself.
class FriendStore : public FriendsFixture {};

TEST_F(FriendStore, OnePersonPerAccountAndOrderOfInsertion) {
  insert(request("r1", "Một"));
  insert(request("r2", "Hai"));
  auto again = request("r9", "Một khác");
  // The id r9 is new, so the clash is on the uid alone: it repeats the one request() gave r1.
  // insert answers false for this, not an error.
  again.uid = "u-r1";
  auto lk = state.db();
  EXPECT_FALSE(*friends::insert(lk.db, again));
  // Same id and uid as the refused row, so uniqueness covers account and uid together, and the
  // refusal left no r9 behind.
  again.accountId = "B";
  EXPECT_TRUE(*friends::insert(lk.db, again));  // another account's own row

  auto listed = friends::list(lk.db, "A");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "r1");
  EXPECT_EQ((*listed)[1].id, "r2");
  // The refused insert must not rename the row it collided with.
  EXPECT_EQ((*listed)[0].name, "Một");
  Json j = (*listed)[0];
  // Pins the JSON form: adding or dropping a field fails here. An absent phone is counted too,
  // since it is written as null.
  EXPECT_EQ(j.size(), 14u);
  EXPECT_TRUE(j["phone"].is_null());
  EXPECT_EQ(j["status"], "queued");
}

TEST_F(FriendStore, NextQueuedPassesOverPhoneRequestsWhenTheyWait) {
  // p1 is first in the queue, so passing it over below can only come from the flag.
  insert(request("p1", "Số", "A", "0987654321"));
  insert(request("m1", "Thành viên"));
  auto lk = state.db();
  EXPECT_EQ((*friends::next_queued(lk.db, "A", true))->id, "p1");
  EXPECT_EQ((*friends::next_queued(lk.db, "A", false))->id, "m1");
  ASSERT_TRUE(friends::set_status(lk.db, "m1", "sent", std::nullopt, 100).ok());
  // p1 is still queued, but with phone requests waiting there is nothing to send: an empty
  // optional, not an error.
  EXPECT_FALSE(friends::next_queued(lk.db, "A", false)->has_value());
}

TEST_F(FriendStore, StatusStampsAndTheCountsBuiltOnThem) {
  insert(request("r1", "Một"));
  insert(request("r2", "Hai", "A", "0987654321"));
  auto lk = state.db();
  EXPECT_FALSE(friends::last_sent_at(lk.db, "A")->has_value());
  // The last argument is the time to stamp, so small made-up values do; the result is the number
  // of rows changed.
  ASSERT_EQ(*friends::set_status(lk.db, "r1", "sent", std::nullopt, 1000), 1);
  ASSERT_EQ(*friends::set_status(lk.db, "r2", "sent", std::nullopt, 2000), 1);
  ASSERT_EQ(*friends::set_status(lk.db, "r1", "accepted", std::string("x"), 3000), 1);
  ASSERT_EQ(*friends::set_status(lk.db, "r2", "recalled", std::nullopt, 4000), 1);
  EXPECT_EQ(*friends::set_status(lk.db, "nope", "sent", std::nullopt, 1), 0);
  // The outer star opens the result, the inner one the optional row.
  auto r1 = **friends::get(lk.db, "r1");
  EXPECT_EQ(r1.sentAt, 1000);  // accepted keeps the send's time
  EXPECT_EQ(r1.error, "x");
  EXPECT_EQ(r1.updatedAt, 3000);
  auto r2 = **friends::get(lk.db, "r2");
  EXPECT_EQ(r2.sentAt, 2000);
  EXPECT_EQ(r2.recalledAt, 4000);
  EXPECT_FALSE(r2.error.has_value());
  // Counting goes by sentAt, not status: r1 is accepted and r2 recalled by now. The bound is
  // inclusive, so 1000 still takes r1 and 1001 leaves only r2.
  EXPECT_EQ(*friends::count_sent_since(lk.db, "A", 1000), 2);  // whatever they became since
  EXPECT_EQ(*friends::count_sent_since(lk.db, "A", 1001), 1);
  EXPECT_EQ(*friends::count_phone_sent_since(lk.db, "A", 0), 1);
  EXPECT_EQ(**friends::last_sent_at(lk.db, "A"), 2000);
  ASSERT_TRUE(friends::set_status(lk.db, "r1", "sent", std::nullopt, 5000).ok());
  EXPECT_EQ((**friends::get(lk.db, "r1")).sentAt, 5000);  // a second send moves the time
  // Strictly before the cut-off.
  EXPECT_FALSE(friends::stale_sent(lk.db, "A", 5000)->has_value());
  // r2, sent at 2000, is older than both cut-offs but recalled, so it is not offered; the row must
  // still be in status sent.
  EXPECT_EQ((*friends::stale_sent(lk.db, "A", 5001))->id, "r1");
}

TEST_F(FriendStore, RequeueTakesBackOnlyEndedRequestsAndDeleteAnyRow) {
  for (auto [id, status] : {std::pair{"f", "failed"}, {"r", "recalled"}, {"k", "skipped"}, {"s", "sent"},
                            {"a", "accepted"}, {"q", "queued"}}) {
    insert(request(id, id));
    // Written past the store functions so that every row, whatever its status, has all three
    // columns filled and a missed reset shows.
    exec(fmt::format("UPDATE friend_requests SET status = '{}', sent_at = 5, recalled_at = 6, error = 'e' WHERE id = "
                     "'{}'",
                     status, id));
  }
  auto n = friends::friend_requeue(state, {"f", "r", "k", "s", "a", "q", "missing"});
  ASSERT_TRUE(n.ok());
  // f, r and k count; s, a and q are left as they were, and an unknown id is ignored.
  EXPECT_EQ(*n, 3);
  for (const char* id : {"f", "r", "k"}) {
    auto r = row(id);
    EXPECT_EQ(r.status, "queued") << id;
    EXPECT_FALSE(r.sentAt || r.recalledAt || r.error) << id;
  }
  EXPECT_EQ(row("s").status, "sent");
  EXPECT_EQ(*friends::friend_requeue(state, {}), 0);
  // One event for a call, not for a row, and the empty list announces itself too.
  EXPECT_EQ(events_named("friends-changed"), 2u);

  EXPECT_EQ(*friends::friend_delete(state, {"s", "a", "missing"}), 2);
  // Six rows less the two deleted; unlike requeueing, deleting takes sent and accepted rows.
  EXPECT_EQ(friends::friend_list(state, "A")->size(), 4u);
  EXPECT_EQ(events_named("friends-changed"), 3u);
}

TEST_F(FriendStore, SettingsReadWithDefaultsAndBounds) {
  EXPECT_EQ(settings("none"), friends::Settings{});
  // Numbers out of range are clamped (5000 a day gives 200), while text that does not parse or
  // overflows gives the default of 20. Flags are on for exactly "1". Reading keeps the spaces
  // around a message unless it is blank.
  struct Case {
    const char* key;
    const char* stored;
    std::function<bool(const friends::Settings&)> check;
  } cases[] = {
      {"per_day", "0", [](auto& s) { return s.perDay == 1; }},
      {"per_day", "5000", [](auto& s) { return s.perDay == 200; }},
      {"per_day", "12a", [](auto& s) { return s.perDay == 20; }},
      {"per_day", " 12", [](auto& s) { return s.perDay == 20; }},
      {"per_day", "+12", [](auto& s) { return s.perDay == 12; }},
      {"per_day", "99999999999999999999", [](auto& s) { return s.perDay == 20; }},
      {"gap_secs", "5", [](auto& s) { return s.gapSecs == 20; }},
      {"recall_days", "400", [](auto& s) { return s.recallDays == 365; }},
      {"recall_days", "-3", [](auto& s) { return s.recallDays == 0; }},
      {"enabled", "true", [](auto& s) { return !s.enabled; }},
      {"enabled", " 1", [](auto& s) { return !s.enabled; }},
      {"enabled", "1", [](auto& s) { return s.enabled; }},
      {"auto_recall", "1", [](auto& s) { return s.autoRecall; }},
      {"message", " \n ", [](auto& s) { return s.message == friends::kDefaultMessage; }},
      {"message", " Chào {name} ", [](auto& s) { return s.message == " Chào {name} "; }},
      {"phone_message", "", [](auto& s) { return s.phoneMessage == friends::default_phone_message(); }},
  };
  for (const auto& c : cases) {
    set(c.key, c.stored, "T");
    EXPECT_TRUE(c.check(settings("T"))) << c.key << " = '" << c.stored << "'";
    // Without this, a key stored by one case would still be set in the next.
    exec("DELETE FROM kv");
  }
}

TEST_F(FriendStore, SavingClampsTrimsAndAnswersWhatWasStored) {
  friends::Settings s;
  s.enabled = true;
  s.perDay = 0;
  s.gapSecs = 5000;
  s.recallDays = -1;
  s.message = "  Chào {name}\n";
  s.phoneMessage = " \t ";
  auto saved = friends::friend_save_settings(state, "A", s);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->perDay, 1);
  EXPECT_EQ(saved->gapSecs, 3600);
  EXPECT_EQ(saved->recallDays, 0);
  EXPECT_EQ(saved->message, "Chào {name}");
  // The answer carries the default text although the stored value, checked below, is empty: blank
  // means "use the default", which is filled in on reading.
  EXPECT_EQ(saved->phoneMessage, friends::kDefaultPhoneMessage);
  EXPECT_EQ(kv("fr_enabled:A"), "1");
  EXPECT_EQ(kv("fr_auto_recall:A"), "0");
  EXPECT_EQ(kv("fr_per_day:A"), "1");
  EXPECT_EQ(kv("fr_gap_secs:A"), "3600");
  EXPECT_EQ(kv("fr_recall_days:A"), "0");
  EXPECT_EQ(kv("fr_message:A"), "Chào {name}");
  EXPECT_EQ(kv("fr_phone_message:A"), "");
  EXPECT_EQ(events_named("friends-changed"), 1u);
  // A fresh read gives the saved values back. The string also pins field names and order, and the
  // placeholders stay unfilled.
  EXPECT_EQ(Json(friends::friend_settings(state, "A")).dump(),
            R"({"enabled":true,"autoRecall":false,"perDay":1,"gapSecs":3600,"recallDays":0,"message":"Chào {name}",)"
            R"("phoneMessage":"Xin chào {name}, mình là {me}. Mình tìm thấy bạn qua số điện thoại. Kết bạn với mình nhé!"})");
}

TEST(FriendGreetings, DefaultsAreTheStoredBytes) {
  // Sizes are in bytes, and accented letters take two or three in UTF-8, so a text that looks the
  // same but is composed differently fails.
  EXPECT_EQ(std::string(friends::kDefaultMessage).size(), 101u);
  EXPECT_EQ(std::string(friends::kDefaultPhoneMessage).size(), 113u);
}

}  // namespace
}  // namespace friends_test
