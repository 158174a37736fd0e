/*
 * Drives group sync, search, adding, listing and deletion against a scripted page and a real
 * SQLite table. Page answers are registered with `on` before an operation runs, rows are seeded by
 * plain SQL, and results are read back through db::list_fb_groups. Sync and search go through the
 * page and need `run`, while add, list and delete work on the database alone and return directly.
 * The "fb-groups-changed" event count is the shared evidence of which operations announce a
 * change.
 */
#include "facebook/groups.h"

#include "facebook/page.h"
#include "fb_fixture.h"

namespace facebook_test {
namespace {

// A complete object-shaped entry of the page's list. `total` is a key the stored row has no use
// for, so a sync that refused extra keys would fail with it.
Json page_group(const std::string& id, const std::string& name, Json note = nullptr) {
  return Json{{"fbId", id}, {"url", "https://www.facebook.com/groups/" + id + "/"}, {"name", name},
              {"note", std::move(note)}, {"total", 3}};
}

class Groups : public FbFixture {
 protected:
  void SetUp() override {
    FbFixture::SetUp();
    fb_account("F");
    // Defaults for tests that do not care about the page; a later `on` for the same call replaces
    // them.
    on("status", PageReply::ok(page_status()));
    on("navigate", PageReply::ok(true));
  }
  // The page's joined-groups page shows `groups` under profile `profile` (null: none).
  void joined(Json groups, Json profile) {
    // The shown address carries a query the sync did not ask for, so arrival has to be judged by
    // the path alone.
    on("status", PageReply::ok(page_status(
                     {{"fbProfileId", profile}, {"url", "https://www.facebook.com/groups/joins/?nav_source=tab"}})));
    on("myGroups", PageReply::ok(std::move(groups)));
  }
  // A stored row as an earlier sync or command left it.
  void stored_group(const std::string& fb_id, const std::string& source, Json profile, const std::string& privacy = "unknown") {
    auto lk = state.db();
    // `joined` is stored as 0 whatever the source, and members is fixed at '1,2K'. A test that
    // later sees joined true or other members therefore knows the code under test wrote it.
    SQLite::Statement st(lk.db,
                         "INSERT INTO fb_groups (id, account_id, fb_id, name, url, note, synced_at, created_at, privacy, "
                         "joined, source, members, profile_id) VALUES (?1, 'F', ?2, ?3, ?4, NULL, 100, 100, ?5, 0, ?6, "
                         "'1,2K', ?7)");
    st.bind(1, "row-" + fb_id);
    st.bind(2, fb_id);
    st.bind(3, "Nhóm " + fb_id);
    st.bind(4, "https://www.facebook.com/groups/" + fb_id + "/");
    st.bind(5, privacy);
    st.bind(6, source);
    // Binding with an index alone stores SQL NULL, which is how a row of no profile looks.
    if (profile.is_null())
      st.bind(7);
    else
      st.bind(7, profile.get<std::string>());
    st.exec();
  }
  std::vector<std::string> fb_ids() {
    auto lk = state.db();
    auto r = db::list_fb_groups(lk.db, "F");
    std::vector<std::string> out;
    for (auto& g : *r) out.push_back(g.fbId);
    // Sorted, so that the tests compare the set of rows and do not depend on the listing's own
    // order.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::optional<db::FbGroup> group(const std::string& fb_id) {
    auto lk = state.db();
    auto listed = db::list_fb_groups(lk.db, "F");
    for (auto& g : *listed)
      if (g.fbId == fb_id) return g;
    return std::nullopt;
  }
};

// Five rows are seeded alike for each case and only the acting profile differs. With profile A, a1
// (same profile) and none (no profile) go, b1 (other profile) stays, srch and imp stay for their
// source, and new arrives: four rows.
TEST_F(Groups, SyncReplacesTheActingProfilesJoinedRowsOnly) {
  struct Case {
    Json profile;
    std::vector<std::string> left;  // after a sync that sees only "new"
  };
  const Case cases[] = {
      // Profile A: B's rows stay, rows of no profile go; search and import rows stay.
      {"A", {"b1", "imp", "new", "srch"}},
      {"B", {"a1", "imp", "new", "srch"}},
      // No profile reported: every joined row goes.
      {nullptr, {"imp", "new", "srch"}},
  };
  for (const auto& c : cases) {
    {
      // Start each case from an empty table, or "new" and the survivors of the previous case would
      // be counted again. The inner scope gives the database handle back before stored_group asks
      // for its own.
      auto lk = state.db();
      lk.db.exec("DELETE FROM fb_groups");
    }
    stored_group("a1", "joined", "A");
    stored_group("b1", "joined", "B");
    stored_group("none", "joined", nullptr);
    stored_group("srch", "search", nullptr);
    stored_group("imp", "import", "A");
    joined(Json::array({page_group("new", "Nhóm mới")}), c.profile);
    auto r = run(facebook::fb_sync_groups(state, "F"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(fb_ids(), c.left) << c.profile;
    // The answer is the account's whole stored list after the sync, not just the one group the
    // page showed: 4, 4 and 3 entries for the three cases.
    EXPECT_EQ(r->size(), c.left.size());
    // A new row takes the profile the page's status reported, and stays without one when the
    // status had none.
    EXPECT_EQ(group("new")->profileId, c.profile.is_null() ? std::nullopt : std::optional<std::string>(c.profile));
  }
  // One event for each of the three syncs, however many rows it removed or added.
  EXPECT_EQ(count_events("fb-groups-changed"), 3u);
  auto history = state.queue.snapshot().history;
  // The three syncs hold the window under the same note, so index 0 fits whichever of them it is.
  EXPECT_EQ(history[0].note, facebook::kSyncNote);
  // Ready, then the joined-groups page of the configured site, then the list.
  auto nav = calls_of("navigate");
  EXPECT_EQ(nav[0].params["url"], "https://www.facebook.com/groups/joins/");
  auto mg = calls_of("myGroups");
  EXPECT_TRUE(mg[0].params.is_null());
}

// A sync finds s1 by its Facebook id and turns the search row into a joined one. Name, note,
// source, joined flag and profile come from the sync; privacy and members, which the page's entry
// lacks, keep their stored values.
TEST_F(Groups, ASyncedSearchRowBecomesJoinedKeepingWhatWasKnown) {
  stored_group("s1", "search", nullptr, "public");
  // The list may mix two shapes: objects, and arrays of exactly id, name, url and note in that
  // order.
  joined(Json::array({page_group("s1", "Tên mới", "Hoạt động 2 giờ trước"),
                      Json::array({"a2", "Mảng", "https://www.facebook.com/groups/a2/", nullptr})}),
         "A");
  auto r = run(facebook::fb_sync_groups(state, "F"));
  ASSERT_TRUE(r.ok()) << r.error();
  auto g = group("s1");
  EXPECT_EQ(g->source, "joined");
  EXPECT_EQ(g->privacy, "public");
  EXPECT_EQ(g->members, "1,2K");
  EXPECT_EQ(g->name, "Tên mới");
  EXPECT_EQ(g->note, "Hoạt động 2 giờ trước");
  EXPECT_TRUE(g->joined);
  EXPECT_EQ(g->profileId, "A");
  // a2 was not stored before and its entry says nothing of privacy, so there is no earlier value
  // to keep.
  EXPECT_EQ(group("a2")->privacy, "unknown");
  // Answered by name, case ignored.
  EXPECT_EQ((*r)[0].name, "Mảng");
}

// One unreadable entry rejects the whole list before a row is touched. Taking the readable part
// instead would drop a1, because a sync removes joined rows that the page did not show.
TEST_F(Groups, AnUnreadableListChangesNothing) {
  stored_group("a1", "joined", "A");
  // In order: no array at all, a good entry followed by one without url, a number as id, a number
  // as note, and an array entry with three items where four are needed.
  const Json bad[] = {
      Json::object(),
      Json::array({page_group("x", "X"), Json{{"fbId", "y"}, {"name", "Y"}}}),
      Json::array({Json{{"fbId", 7}, {"name", "Y"}, {"url", "u"}}}),
      Json::array({Json{{"fbId", "y"}, {"name", "Y"}, {"url", "u"}, {"note", 3}}}),
      Json::array({Json::array({"y", "Y", "u"})}),
  };
  // a1 is seeded once and not restored between answers, so a deletion by any of them would still
  // show in the check after the loop.
  for (const auto& answer : bad) {
    joined(answer, "A");
    auto r = run(facebook::fb_sync_groups(state, "F"));
    ASSERT_FALSE(r.ok()) << answer;
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // detail after it open.
    EXPECT_EQ(r.error().rfind("Danh sách nhóm không đọc được: ", 0), 0u) << r.error();
  }
  EXPECT_EQ(fb_ids(), (std::vector<std::string>{"a1"}));
  EXPECT_EQ(count_events("fb-groups-changed"), 0u);
  // A failed sync must give the window back too, or the account's later work would wait for good.
  EXPECT_FALSE(state.queue.is_busy("F"));
}

TEST_F(Groups, SearchLimitsTrimmedKeywordAndItsEncoding) {
  on("status", PageReply::ok(page_status({{"url", "https://www.facebook.com/groups/search/groups/?q=b%C3%A1n+h%C3%A0ng"}})));
  // `pending` and `meta` are extra. The comparison below takes the whole object, so it fails if
  // either is passed on.
  const Json found = Json::array({Json{{"fbId", "9"}, {"name", "Bán hàng"}, {"url", "https://www.facebook.com/groups/9/"},
                                       {"privacy", "public"}, {"members", "12K"}, {"joined", false},
                                       {"pending", false}, {"meta", "x"}}});
  on("searchGroups", PageReply::ok(found));
  struct Case {
    std::optional<int64_t> limit;
    int64_t asked;
  };
  // The limit is forced into 1 to 100, and a missing one means 100: 0 and -5 become 1, 500 becomes
  // 100, 30 passes unchanged.
  for (const Case c : {Case{std::nullopt, 100}, Case{0, 1}, Case{-5, 1}, Case{500, 100}, Case{30, 30}}) {
    auto r = run(facebook::fb_search_groups(state, "F", "  bán hàng \n", c.limit));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(Json((*r)[0]), (Json{{"fbId", "9"}, {"name", "Bán hàng"}, {"url", "https://www.facebook.com/groups/9/"},
                                   {"privacy", "public"}, {"members", "12K"}, {"joined", false}}));
    // Calls pile up over the loop, so the newest one belongs to this case.
    EXPECT_EQ(calls_of("searchGroups").back().params, (Json{{"limit", c.asked}}));
  }
  // The outer spaces and the newline are gone before encoding, the inner space becomes a plus, and
  // each accented letter becomes its UTF-8 bytes.
  EXPECT_EQ(calls_of("navigate")[0].params["url"], "https://www.facebook.com/groups/search/groups/?q=b%C3%A1n+h%C3%A0ng");
  EXPECT_EQ(state.queue.snapshot().history[0].note, "Đang tìm nhóm Facebook: bán hàng");
  EXPECT_EQ(facebook::search_url("a b"), "https://www.facebook.com/groups/search/groups/?q=a+b");
  // Found groups are only returned. Storing them is left to fb_add_groups, so there is no change
  // to announce.
  EXPECT_EQ(count_events("fb-groups-changed"), 0u);
  EXPECT_TRUE(fb_ids().empty()) << "nothing stored";

  // The page call's limit: 2 × limit + 60 s, at most 600 s.
  EXPECT_EQ(facebook::search_limit(100), std::chrono::seconds(260));
  EXPECT_EQ(facebook::search_limit(1), std::chrono::seconds(62));
  // 2 × 400 + 60 is 860, which the cap cuts to 600.
  EXPECT_EQ(facebook::search_limit(400), std::chrono::seconds(600));
  // With no limit given the search asks for 100, so a page that never answers is given 2 × 100 +
  // 60 = 260 seconds.
  on("searchGroups", PageReply::silent());
  const int64_t t0 = clock.now_ms();
  auto late = run(facebook::fb_search_groups(state, "F", "x", std::nullopt));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), bridge::timeout_text(260s, "searchGroups"));
  // Only a lower bound: the clock is read before the whole operation, which does more than this
  // one call.
  EXPECT_GE(clock.now_ms() - t0, 260000);
}

TEST_F(Groups, SearchRefusalsAndAnUnreadableAnswer) {
  // The account does not exist either, yet the keyword is what gets reported: it is checked first.
  auto empty = run(facebook::fb_search_groups(state, "nobody", " \t", std::nullopt));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "Nhập từ khoá");
  // The entry has no url, and as with the sync one incomplete entry makes the whole answer
  // unreadable.
  on("searchGroups", PageReply::ok(Json::array({Json{{"fbId", "9"}, {"name", "x"}}})));
  on("status", PageReply::ok(page_status({{"url", "https://www.facebook.com/groups/search/groups/?q=x"}})));
  auto bad = run(facebook::fb_search_groups(state, "F", "x", 5));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("Kết quả tìm nhóm không đọc được: ", 0), 0u) << bad.error();
}

TEST_F(Groups, AddMergesFoundGroupsUnderTheStoredProfile) {
  {
    auto lk = state.db();
    // Adding does not ask the page who is acting; it takes the profile id stored on the account,
    // so that is set here.
    lk.db.exec("UPDATE accounts SET fb_profile_id = 'A' WHERE id = 'F'");
  }
  stored_group("old", "joined", "B", "private");
  auto none = facebook::fb_add_groups(state, "F", {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Chưa chọn nhóm nào");

  // The same group is picked twice, first without a name and then with name and privacy, around a
  // group that is already stored under another profile.
  std::vector<db::FoundGroup> picked = {
      {"n1", "", "https://www.facebook.com/groups/n1/", std::nullopt, std::nullopt, std::nullopt},
      {"old", "", "https://x/", std::nullopt, "3K", true},
      {"n1", "Tên", "https://www.facebook.com/groups/n1/", "public", std::nullopt, std::nullopt},
  };
  auto r = facebook::fb_add_groups(state, "F", picked);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->found, 3u);
  // Only n1's first entry creates a row. Its second entry merges into that row, and "old" was
  // there before.
  EXPECT_EQ(r->added, 1u);
  ASSERT_EQ(r->ids.size(), 3u);
  // There is one id per picked entry, in the order picked, so a duplicate repeats its row's id.
  EXPECT_EQ(r->ids[0], r->ids[2]);
  EXPECT_EQ(r->ids[1], "row-old");
  const Json expected = {{"found", 3}, {"added", 1}, {"ids", r->ids}};
  EXPECT_EQ(Json(*r).dump(), expected.dump());

  auto n1 = group("n1");
  EXPECT_EQ(n1->name, "Tên") << "the id was the name until a name came";
  EXPECT_EQ(n1->privacy, "public");
  EXPECT_FALSE(n1->joined);
  EXPECT_EQ(n1->source, "search");
  EXPECT_EQ(n1->profileId, "A");
  // For a stored row an empty name and a missing privacy change nothing, while members (1,2K to
  // 3K) and the joined flag are taken over. Source and url stay as stored, even though the pick
  // brought another address.
  auto old = group("old");
  EXPECT_EQ(old->name, "Nhóm old");
  EXPECT_EQ(old->privacy, "private");
  EXPECT_EQ(old->members, "3K");
  EXPECT_TRUE(old->joined);
  EXPECT_EQ(old->source, "joined");
  EXPECT_EQ(old->url, "https://www.facebook.com/groups/old/");
  // One event covers the whole pick, and the refused empty pick sent none.
  EXPECT_EQ(count_events("fb-groups-changed"), 1u);
}

TEST_F(Groups, ListAndDeleteLookAtTheAccountOnly) {
  stored_group("a1", "joined", "A");
  auto listed = facebook::fb_list_groups(state, "F");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 1u);
  // An unknown account gives an empty list, not an error.
  EXPECT_TRUE(facebook::fb_list_groups(state, "nobody")->empty());

  // The row must belong to the named account. row-a1 is F's, so deleting it as G removes 0 rows
  // and still succeeds, and the event is sent all the same, naming G.
  auto other = facebook::fb_delete_group(state, "G", "row-a1");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(*other, 0);
  auto ev = shell.events_named("fb-groups-changed");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload, (Json{{"accountId", "G"}}));
  auto mine = facebook::fb_delete_group(state, "F", "row-a1");
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(*mine, 1);
  EXPECT_TRUE(fb_ids().empty());
  EXPECT_EQ(count_events("fb-groups-changed"), 2u);
}

}  // namespace
}  // namespace facebook_test
