/*
 * Pins down two tables of an account: the queue of group posts, from being due to finished or
 * queued again, and the groups, where syncs of joined groups and results of searches or imports
 * merge into the same rows. Posts are addressed by the id the caller chose. Groups are looked up
 * here by fbId, but the state, info and posted calls take the row's own generated id, so a test
 * reads the group first. A sync removes joined groups whose synced_at it did not renew, which is
 * why tests age rows before syncing.
 */
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/queries_facebook.h"
#include "unit/store/queries_fixture.h"

namespace {

using store_test::must;

class FacebookQueries : public store_test::StoreTest {
 protected:
  // run_at comes before created_at and both are plain integers, so swapping them compiles and
  // changes which post is due.
  static db::FbPost post(const std::string& id, int64_t run_at, int64_t created_at,
                         const std::string& status = "queued", const std::string& account = "fb") {
    db::FbPost p;
    p.id = id;
    p.accountId = account;
    p.groupId = "g1";
    p.groupName = "Nhóm mua bán";
    p.groupUrl = "https://www.facebook.com/groups/1";
    p.text = "Bài đăng {a|b}";
    p.status = status;
    p.createdAt = created_at;
    p.runAt = run_at;
    return p;
  }

  void put(const db::FbPost& p) { must(db::insert_fb_post(conn(), p)); }
  // Dereferences the lookup without a check, so the post must exist; for a missing id call
  // get_fb_post directly.
  db::FbPost stored(const std::string& id) { return *must(db::get_fb_post(conn(), id)); }

  std::optional<std::string> due(int64_t at, const std::string& account = "fb") {
    auto p = must(db::next_due_fb_post(conn(), account, at));
    if (!p) return std::nullopt;
    return p->id;
  }

  // Filled by position, as found() is too: the order of the values has to follow the order of the
  // fields in the struct.
  static db::PageGroup joined(const std::string& fb_id, const std::string& name) {
    return {fb_id, name, "https://www.facebook.com/groups/" + fb_id, std::nullopt};
  }

  // An argument left out becomes an empty optional, meaning the value was not given. That is a
  // different case from false or "unknown", and the tests below use both.
  static db::FoundGroup found(const std::string& fb_id, const std::string& name,
                              std::optional<std::string> privacy = std::nullopt,
                              std::optional<std::string> members = std::nullopt,
                              std::optional<bool> is_joined = std::nullopt) {
    return {fb_id, name, "https://www.facebook.com/groups/" + fb_id, privacy, members, is_joined};
  }

  // Returns a copy of the row as it is now, so a test has to call it again after each change.
  std::optional<db::FbGroup> group_by_fb_id(const std::string& fb_id, const std::string& account = "fb") {
    for (auto& g : must(db::list_fb_groups(conn(), account))) {
      if (g.fbId == fb_id) return g;
    }
    return std::nullopt;
  }

  // A group's synced_at moved into the past, as if an earlier sync had seen it.
  void age(const std::string& fb_id) {
    // Two syncs run back to back can get the same time, and then a group missing from the second
    // would not look older than it. Taking off 100 makes the difference certain without waiting.
    db::execute(conn(), "UPDATE fb_groups SET synced_at = synced_at - 100 WHERE fb_id = ?1", fb_id);
  }
};

TEST_F(FacebookQueries, DueOrderAndRules) {
  // At 99 only "earliest-due" has reached its time, but it is failed. At 200 "future" is still one
  // short of its 201. The post of "fb2" has the lowest run_at of all and would win if accounts
  // were mixed.
  put(post("late-created", 100, 20));
  put(post("early-created", 100, 10));
  put(post("earliest-due", 50, 30, "failed"));
  put(post("future", 201, 1));
  put(post("other-account", 1, 1, "queued", "fb2"));

  EXPECT_EQ(due(99), std::nullopt) << "only queued posts are due";
  EXPECT_EQ(due(100), "early-created") << "equal run_at: the one created first; run_at equal to the time is due";
  // Finishing takes the post out of the queue, which lets the next one with the same run_at come
  // up.
  must(db::finish_fb_post(conn(), "early-created", "posted", "https://fb/p/1", std::nullopt));
  EXPECT_EQ(due(100), "late-created");
  must(db::finish_fb_post(conn(), "late-created", "skipped", std::nullopt, "Nhóm không cho đăng"));
  EXPECT_EQ(due(200), std::nullopt);
  EXPECT_EQ(due(1, "fb2"), "other-account");
}

TEST_F(FacebookQueries, DuePostQueryUsesAnIndex) {
  put(post("p", 1, 1));
  // The lookup must be a single statement, so that the plan of run[0] describes all of it.
  auto run = statements_of([&] { must(db::next_due_fb_post(conn(), "fb", 5)); });
  ASSERT_EQ(run.size(), 1u);
  bool indexed = false;
  for (const auto& d : plan_of(run[0])) {
    // This also refuses a walk through a whole index, which the plan reports as a scan of the
    // table too; the query has to search by key.
    EXPECT_EQ(d.find("SCAN fb_posts"), std::string::npos) << d;
    if (d.find("USING INDEX fb_posts_queue") != std::string::npos) indexed = true;
  }
  EXPECT_TRUE(indexed) << run[0];
}

TEST_F(FacebookQueries, InsertedPostReadsBackAndListsNewestFirst) {
  auto p = post("a", 10, 1);
  p.images = {"/tmp/1.jpg", "/tmp/2.jpg"};
  p.batchId = "batch";
  p.profileId = "pf1";
  p.profileName = "Trang bán hàng";
  put(p);
  put(post("b", 10, 3));
  put(post("c", 10, 2));
  // A second insert with the same id fails instead of overwriting the stored post.
  EXPECT_FALSE(db::insert_fb_post(conn(), p).ok());

  auto got = stored("a");
  EXPECT_EQ(got.images, p.images);
  EXPECT_EQ(got.batchId, "batch");
  EXPECT_EQ(got.profileName, "Trang bán hàng");
  // All three have run_at 10, so createdAt decides: 3, 2, 1 gives b, c, a, and the limit of 2
  // drops "a".
  auto list = must(db::list_fb_posts(conn(), "fb", 2));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "b");
  EXPECT_EQ(list[1].id, "c");
  EXPECT_FALSE(must(db::get_fb_post(conn(), "missing")).has_value());
}

TEST_F(FacebookQueries, FinishSetsPostedAtExceptForFailures) {
  // posted_at tells whether postedAt must be set. It is set for "skipped" and "pending_approval"
  // too, so a value there does not prove that the post was published.
  struct Case {
    const char* status;
    bool posted_at;
  } cases[] = {{"failed", false}, {"skipped", true}, {"posted", true}, {"pending_approval", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The status doubles as the id, which gives each case its own row.
    auto p = post(c.status, 1, 1, "posting");
    p.error = "lỗi cũ";
    put(p);
    must(db::finish_fb_post(conn(), c.status, c.status, std::nullopt, std::nullopt));
    auto got = stored(c.status);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.postedAt.has_value(), c.posted_at);
    EXPECT_FALSE(got.error.has_value()) << "a finish without an error clears the old one";
  }
  // Finishing an id that is not stored is not an error.
  must(db::finish_fb_post(conn(), "missing", "posted", std::nullopt, std::nullopt));
}

TEST_F(FacebookQueries, RequeueOnlyFromTheAllowedStatuses) {
  // changed is the expected row count and also picks the expected values below: 1 means the new
  // ones, 0 means the post stays exactly as it was.
  struct Case {
    const char* status;
    uint64_t changed;
  } cases[] = {{"queued", 1},  {"failed", 1}, {"cancelled", 1},       {"skipped", 1},
               {"posting", 1}, {"posted", 0}, {"pending_approval", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto p = post(c.status, 1, 1, c.status);
    p.attempts = 2;
    p.error = "cũ";
    put(p);
    // For an allowed status the post becomes queued with run_at 500, attempts go from 2 to 3 and
    // the new error replaces the old. "posted" and "pending_approval" keep 1, 2 and "cũ".
    EXPECT_EQ(must(db::requeue_fb_post(conn(), c.status, 500, "thử lại", true)), c.changed);
    auto got = stored(c.status);
    EXPECT_EQ(got.status, c.changed ? "queued" : c.status);
    EXPECT_EQ(got.runAt, c.changed ? 500 : 1);
    EXPECT_EQ(got.attempts, c.changed ? 3 : 2);
    EXPECT_EQ(got.error, c.changed ? "thử lại" : "cũ");
  }
  // The loop has already put this post back in the queue with 3 attempts and an error, so the call
  // shows that an empty error clears the stored one.
  must(db::requeue_fb_post(conn(), "cancelled", 600, std::nullopt, false));
  auto again = stored("cancelled");
  EXPECT_EQ(again.attempts, 3) << "no attempt counted unless asked";
  EXPECT_FALSE(again.error.has_value());
  EXPECT_EQ(must(db::requeue_fb_post(conn(), "missing", 1, std::nullopt, true)), 0u);
}

TEST_F(FacebookQueries, SyncAddsUpdatesAndRemovesOnlyUnseenJoinedGroups) {
  EXPECT_EQ(must(db::replace_fb_groups(conn(), "fb", {joined("1", "Một"), joined("2", "Hai")}, std::nullopt)).added,
            2u);
  auto one = group_by_fb_id("1");
  EXPECT_EQ(one->source, "joined");
  EXPECT_TRUE(one->joined);
  EXPECT_EQ(one->privacy, "unknown");
  EXPECT_FALSE(one->postable.has_value());
  EXPECT_FALSE(one->members.has_value());
  // A new group gets the same value for both times, so a later difference shows that the row was
  // synced or aged.
  EXPECT_EQ(one->syncedAt, one->createdAt);

  must(db::add_found_fb_groups(conn(), "fb", "search", {found("s", "Tìm thấy")}, std::nullopt));
  must(db::add_found_fb_groups(conn(), "fb", "import", {found("i", "Nhập")}, std::nullopt));
  // All four are aged, so after the next sync three of them look unseen. Only "2" has the source
  // "joined", hence one removal.
  for (const char* g : {"1", "2", "s", "i"}) age(g);

  auto synced = must(db::replace_fb_groups(conn(), "fb", {joined("1", "Một (mới)")}, std::nullopt));
  EXPECT_EQ(synced.added, 0u);
  EXPECT_EQ(synced.removed, 1u);
  EXPECT_EQ(group_by_fb_id("1")->name, "Một (mới)");
  EXPECT_FALSE(group_by_fb_id("2").has_value());
  EXPECT_TRUE(group_by_fb_id("s").has_value()) << "search and import rows are never removed by a sync";
  EXPECT_TRUE(group_by_fb_id("i").has_value());
}

TEST_F(FacebookQueries, SyncWithProfileRemovesOnlyThatProfilesAndUnassignedGroups) {
  // One sync stores all three (three syncs a second apart would remove each
  // other's groups), then each is given its profile.
  must(db::replace_fb_groups(conn(), "fb", {joined("mine", "M"), joined("theirs", "T"), joined("loose", "L")},
                             std::nullopt));
  db::execute(conn(), "UPDATE fb_groups SET profile_id = 'p1' WHERE fb_id = 'mine'");
  db::execute(conn(), "UPDATE fb_groups SET profile_id = 'p2' WHERE fb_id = 'theirs'");
  // With profile "p1" the sync may remove unseen groups of "p1" and those with no profile: "mine"
  // and "loose", two in all. "theirs" is just as old but belongs to "p2".
  for (const char* g : {"mine", "theirs", "loose"}) age(g);

  auto synced = must(db::replace_fb_groups(conn(), "fb", {joined("new", "N")}, "p1"));
  EXPECT_EQ(synced.added, 1u);
  EXPECT_EQ(synced.removed, 2u);
  EXPECT_FALSE(group_by_fb_id("mine").has_value());
  EXPECT_FALSE(group_by_fb_id("loose").has_value());
  EXPECT_TRUE(group_by_fb_id("theirs").has_value());
  EXPECT_EQ(group_by_fb_id("new")->profileId, "p1");
}

TEST_F(FacebookQueries, SyncTurnsFoundGroupIntoJoinedKeepingWhatWasLearnt) {
  // Stores details that a joined page entry does not carry, such as the member count and the
  // profile, so that the later sync has something it could lose.
  must(db::add_found_fb_groups(conn(), "fb", "search", {found("1", "Cũ", "private", "1,2K", false)}, "p1"));
  auto before = *group_by_fb_id("1");
  // The three optional values are joined, postable and privacy; an empty one leaves the stored
  // value alone.
  must(db::set_fb_group_state(conn(), before.id, std::nullopt, true, std::nullopt));
  must(db::touch_fb_group_posted(conn(), before.id));

  auto page = joined("1", "Mới");
  page.note = "12 bài mới";
  must(db::replace_fb_groups(conn(), "fb", {page}, std::nullopt));
  auto after = *group_by_fb_id("1");
  // The row is updated in place, so an id read before the sync still leads to the same group.
  EXPECT_EQ(after.id, before.id);
  EXPECT_EQ(after.source, "joined");
  EXPECT_TRUE(after.joined);
  EXPECT_EQ(after.name, "Mới");
  EXPECT_EQ(after.note, "12 bài mới");
  EXPECT_EQ(after.privacy, "private");
  EXPECT_EQ(after.members, "1,2K");
  EXPECT_EQ(after.postable, true);
  EXPECT_TRUE(after.lastPostedAt.has_value());
  EXPECT_EQ(after.profileId, "p1") << "no profile given keeps the stored one";
}

TEST_F(FacebookQueries, FoundGroupsNeverOverwriteKnownValues) {
  must(db::replace_fb_groups(conn(), "fb", {joined("1", "Đã tham gia")}, std::nullopt));
  must(db::add_found_fb_groups(conn(), "fb", "search", {found("2", "Hai", "public", "500", true)}, "p1"));

  // A value that is given does replace a stored one: "1" gets a new name and joined goes from true
  // to false. What never replaces is an empty name, an "unknown" privacy or an absent value, which
  // "2" checks with two such entries.
  auto added = must(db::add_found_fb_groups(
      conn(), "fb", "search",
      {found("1", "Tên mới", "private", "3,4K", false), found("2", "", "unknown"), found("2", "", std::nullopt)},
      std::nullopt));
  EXPECT_EQ(added.inserted, 0u);
  // There is one id for each entry given, in the same order, even when nothing was inserted.
  ASSERT_EQ(added.ids.size(), 3u);
  EXPECT_EQ(added.ids[1], added.ids[2]);

  auto one = *group_by_fb_id("1");
  EXPECT_EQ(one.source, "joined") << "a search never changes the source";
  EXPECT_EQ(one.name, "Tên mới");
  EXPECT_EQ(one.privacy, "private");
  EXPECT_EQ(one.members, "3,4K");
  EXPECT_FALSE(one.joined);

  auto two = *group_by_fb_id("2");
  EXPECT_EQ(two.name, "Hai") << "an empty name never replaces a stored one";
  EXPECT_EQ(two.privacy, "public") << "unknown or absent privacy never replaces a known one";
  EXPECT_EQ(two.members, "500");
  EXPECT_TRUE(two.joined);
  EXPECT_EQ(two.profileId, "p1");
}

TEST_F(FacebookQueries, NewFoundGroups) {
  // The order matters: the first "123" has no name and creates the row, and the last one finds it
  // already there.
  auto added = must(db::add_found_fb_groups(
      conn(), "fb", "import", {found("123", ""), found("456", "Có tên", "public"), found("123", "Lần hai")}, "p9"));
  EXPECT_EQ(added.inserted, 2u);
  ASSERT_EQ(added.ids.size(), 3u);
  EXPECT_EQ(added.ids[0], added.ids[2]) << "listed twice: inserted once, its id given twice";
  EXPECT_EQ(std::set<std::string>(added.ids.begin(), added.ids.end()).size(), 2u);
  // These are the generated ids of the rows, 32 characters long, and not the short fbIds passed
  // in.
  for (const auto& id : added.ids) EXPECT_EQ(id.size(), 32u);

  auto g = *group_by_fb_id("123");
  EXPECT_EQ(g.id, added.ids[0]);
  EXPECT_EQ(g.name, "Lần hai") << "inserted with its fbId as name, then named by the second entry";
  EXPECT_EQ(g.source, "import");
  EXPECT_FALSE(g.joined) << "a new found group without a joined value is not joined";
  EXPECT_EQ(g.privacy, "unknown");
  EXPECT_FALSE(g.postable.has_value());
  EXPECT_FALSE(g.note.has_value());
  EXPECT_EQ(g.profileId, "p9");

  must(db::add_found_fb_groups(conn(), "fb", "search", {found("789", "")}, std::nullopt));
  // No second entry follows here, so the fbId stays as the name.
  EXPECT_EQ(group_by_fb_id("789")->name, "789");
  EXPECT_FALSE(group_by_fb_id("123", "fb-other").has_value());
}

TEST_F(FacebookQueries, GroupInfoAndState) {
  must(db::replace_fb_groups(conn(), "fb", {joined("1", "Một")}, std::nullopt));
  const auto id = group_by_fb_id("1")->id;
  // Puts synced_at 100 back, so that both an unchanged and a renewed time can be recognised below.
  age("1");
  const int64_t aged = group_by_fb_id("1")->syncedAt;

  must(db::set_fb_group_state(conn(), id, false, true, "public"));
  auto s = *group_by_fb_id("1");
  EXPECT_FALSE(s.joined);
  EXPECT_EQ(s.postable, true);
  EXPECT_EQ(s.privacy, "public");
  EXPECT_EQ(s.syncedAt, aged) << "the state leaves synced_at";
  // With all three values empty the call changes nothing.
  must(db::set_fb_group_state(conn(), id, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(group_by_fb_id("1")->postable, true);

  // Unlike the state call, this one also renews synced_at. It turns joined back to true, while
  // "unknown" leaves the privacy "public" that was set above.
  must(db::set_fb_group_info(conn(), id, "unknown", true, "2K"));
  auto i = *group_by_fb_id("1");
  EXPECT_EQ(i.privacy, "public");
  EXPECT_TRUE(i.joined);
  EXPECT_EQ(i.members, "2K");
  EXPECT_GT(i.syncedAt, aged);
  // A known privacy does replace the stored one, and the absent member count keeps "2K".
  must(db::set_fb_group_info(conn(), id, "private", std::nullopt, std::nullopt));
  EXPECT_EQ(group_by_fb_id("1")->privacy, "private");
  EXPECT_EQ(group_by_fb_id("1")->members, "2K");

  // The account is part of the lookup: a valid row id gives nothing under another account.
  EXPECT_EQ(must(db::get_fb_group(conn(), "fb", id))->fbId, "1");
  EXPECT_FALSE(must(db::get_fb_group(conn(), "fb-other", id)).has_value());
}

TEST_F(FacebookQueries, GroupsListedByNameIgnoringOnlyAsciiCase) {
  // Names starting with an ASCII letter come first. "Ă" and "Đ" both begin with byte 0xC4, so
  // their second bytes, 0x82 and 0x90, decide, and "Ăn vặt" comes before "Đồ cũ".
  must(db::replace_fb_groups(conn(), "fb",
                             {joined("1", "bán hàng"), joined("2", "Đồ cũ"), joined("3", "Ăn vặt"), joined("4", "An toàn"),
                              joined("5", "cho thuê")},
                             std::nullopt));
  std::vector<std::string> names;
  for (const auto& g : must(db::list_fb_groups(conn(), "fb"))) names.push_back(g.name);
  EXPECT_EQ(names, (std::vector<std::string>{"An toàn", "bán hàng", "cho thuê", "Ăn vặt", "Đồ cũ"}));
}

}  // namespace
