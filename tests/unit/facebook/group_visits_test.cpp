/*
 * Tests the two commands that take an account's window through group pages: one reads details of
 * many groups, the other leaves a single group. The simulated page remembers the last address it
 * was sent to and answers according to that address, so a test sets up answers per group and then
 * runs the command. Results are checked on the stored rows, the visited addresses, the events and
 * the virtual times of the calls. Both commands must free the account when they end, after a
 * failure as well.
 */
#include "facebook/group_visits.h"

#include "facebook/posting.h"
#include "facebook/page.h"
#include "store/db.h"
#include "fb_fixture.h"

namespace facebook_test {
namespace {

using accounts_test::LogCapture;

bool has(LogCapture& logs, const std::string& line) { return logs.text().find(line) != std::string::npos; }

// A page that goes where it is sent: "status" reports the address of the
// last "navigate" (a checkpoint instead when the address is listed in
// `checkpoints`), and "groupState" answers what `states` holds for it.
class Visits : public FbFixture {
 protected:
  // Puts a page in front of the fixture's own. It handles navigate, status and groupState itself
  // and hands other methods to the fixture's page, where answers set with on() still work.
  void SetUp() override {
    FbFixture::SetUp();
    fb_account("F");
    // A second account of another kind, used as the owner of foreign groups and as the target of
    // refused calls.
    add("Z", "zalo");
    std::lock_guard lk(mu);
    auto inner = page;
    page = [this, inner](const PageCall& c) {
      std::optional<PageReply> r;
      {
        // The lock covers only the choice of the answer and ends before the reply is sent or the
        // call is passed on.
        std::lock_guard sl(site_mu);
        if (c.method == "navigate") {
          at = c.params.value("url", "");
          visited.push_back(at);
          r = PageReply::ok(true);
        } else if (c.method == "status") {
          Json st = page_status({{"url", at}, {"fbProfileId", acting}});
          // A checkpoint belongs to an address, so a run can get through some groups before it
          // meets one. The login page flag below applies to every address.
          if (checkpoints.count(at)) st["checkpoint"] = true;
          if (login_page) st.update(Json{{"loginPage", true}, {"loggedIn", false}});
          r = hung.count(at) ? PageReply::silent() : PageReply::ok(st);
        } else if (c.method == "groupState") {
          auto it = states.find(at);
          // With no answer prepared the page stays silent, so a forgotten entry shows up as a
          // time-out and not as an empty state.
          r = it == states.end() ? PageReply::silent() : it->second;
        }
      }
      if (!r) return inner(c);  // inner notes the call's time itself
      {
        // Calls answered here do not reach the fixture's page, so their time has to be noted here
        // for call_times to find them.
        std::lock_guard tl(times_mu);
        times.emplace_back(c.method, clock.now_ms());
      }
      answer_held(c, *r);
    };
  }

  // This address is also the key of `states`, `checkpoints` and `hung`. All three must be filled
  // through this function, or the lookups miss.
  static std::string url_of(const std::string& fb_id) { return "https://www.facebook.com/groups/" + fb_id + "/"; }
  // A stored group of account F: a known privacy and member count unless told.
  void stored(const std::string& fb_id, const std::string& name, const std::string& privacy = "public",
              std::optional<std::string> members = "1K", std::optional<std::string> profile = std::nullopt,
              const std::string& account = "F") {
    auto lk = state.db();
    // The row starts as joined with a sync time of 100, far below the test clock, so an unchanged
    // row is easy to recognise.
    db::execute(lk.db,
                "INSERT INTO fb_groups (id, account_id, fb_id, name, url, synced_at, created_at, privacy, joined, "
                "source, members, profile_id) VALUES (?1, ?2, ?3, ?4, ?5, 100, 100, ?6, 1, 'joined', ?7, ?8)",
                "row-" + fb_id, account, fb_id, name, url_of(fb_id), privacy, members, profile);
  }
  db::FbGroup row(const std::string& fb_id) {
    auto lk = state.db();
    auto g = db::get_fb_group(lk.db, "F", "row-" + fb_id);
    EXPECT_TRUE(g.ok() && *g) << fb_id;
    // A missing row has already failed the test above. The empty group only lets the remaining
    // checks run.
    return g.ok() && *g ? **g : db::FbGroup{};
  }
  Json progress() {
    Json out = Json::array();
    for (const auto& e : shell.events_named("fb-enrich-progress")) out.push_back(e.payload);
    return out;
  }
  static Json step(int done, int total, const std::string& name) {
    return Json{{"accountId", "F"}, {"done", done}, {"total", total}, {"name", name}};
  }

  std::mutex site_mu;
  std::string at = "https://www.facebook.com/";
  // Held as Json so that a test can make it null, for a page that names no profile.
  Json acting = "1001";
  std::vector<std::string> visited;
  std::set<std::string> checkpoints;
  std::set<std::string> hung;  // addresses whose page never answers "status"
  std::map<std::string, PageReply> states;
  bool login_page = false;
};

TEST_F(Visits, EnrichVisitsTheChosenGroupsInNameOrderAndStoresWhatThePageSays) {
  stored("c", "Nhóm C", "private", "5");
  stored("a", "Nhóm A", "unknown", std::nullopt);
  stored("b", "nhóm B", "public", "7");
  // Owned by account Z, so asking for it on behalf of F must not visit it.
  stored("x", "Nhóm X của người khác", "unknown", std::nullopt, std::nullopt, "Z");
  {
    std::lock_guard lk(site_mu);
    states[url_of("a")] = PageReply::ok({{"privacy", "private"}, {"members", "12K"}, {"joined", false},
                                         {"unavailable", false}, {"canPost", true}});
    // Gone: only postable changes, whatever else the page says.
    states[url_of("b")] = PageReply::ok({{"privacy", "private"}, {"members", "0"}, {"joined", false},
                                         {"unavailable", true}});
    // Nothing known: privacy and members stay, membership follows the page.
    states[url_of("c")] = PageReply::ok({{"privacy", "unknown"}, {"members", nullptr}, {"joined", false},
                                         {"unavailable", "true"}});
  }
  pass(10s);
  const int64_t start = clock.now_ms();

  // Five ids are asked for, out of name order. "row-x" belongs to Z and "nope" does not exist, so
  // both drop out without an error and the total is three.
  auto n = run(facebook::fb_enrich_groups(state, "F", {"row-c", "row-x", "nope", "row-b", "row-a"}));
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 3);
  // Sorted by name without regard to case: "nhóm B" with a small n still comes between A and C.
  EXPECT_EQ(visited, (std::vector<std::string>{url_of("a"), url_of("b"), url_of("c")}));
  // An event goes out before each visit with the number done so far, and a last one with 3 of 3
  // and no name.
  EXPECT_EQ(progress(), Json::array({step(0, 3, "Nhóm A"), step(1, 3, "nhóm B"), step(2, 3, "Nhóm C"),
                                     step(3, 3, "")}));
  // Group b counts too, since its postable flag was stored.
  EXPECT_EQ(count_events("fb-groups-changed"), 3u);

  auto a = row("a");
  EXPECT_EQ(a.privacy, "private");
  EXPECT_EQ(a.members, "12K");
  EXPECT_FALSE(a.joined);
  // The row holds seconds and the clock gives milliseconds.
  EXPECT_GE(a.syncedAt * 1000, start);
  auto b = row("b");
  EXPECT_EQ(b.postable, false);
  EXPECT_EQ(b.privacy, "public");
  EXPECT_EQ(b.members, "7");
  // The page said not joined, but for an unavailable group that is ignored, and the sync time of
  // 100 stays as well.
  EXPECT_TRUE(b.joined);
  EXPECT_EQ(b.syncedAt, 100);
  auto c = row("c");
  EXPECT_EQ(c.privacy, "private");
  EXPECT_EQ(c.members, "5");
  EXPECT_FALSE(c.joined);
  EXPECT_EQ(c.postable, std::nullopt);  // "unavailable" as a text is not the boolean
  EXPECT_GE(c.syncedAt * 1000, start);

  // After each stored group the window is kept for 800 to 2299 ms.
  auto asked = call_times("groupState", start), went = call_times("navigate", start);
  ASSERT_EQ(asked.size(), 3u);
  ASSERT_EQ(went.size(), 3u);
  // Three visits have two gaps between them. A gap runs from the question about one group to the
  // move to the next, and the upper bound allows 100 ms on top of the longest pause for the steps
  // in between.
  for (size_t i = 0; i + 1 < went.size(); ++i) {
    EXPECT_GE(went[i + 1] - asked[i], 800) << i;
    EXPECT_LE(went[i + 1] - asked[i], 2299 + 100) << i;
  }
}

TEST_F(Visits, EnrichWithoutIdsTakesTheGroupsThatNeedItAndNothingMeansNoWindow) {
  stored("a", "Nhóm A");
  stored("b", "Nhóm B");
  // Both groups have a known privacy and a member count, so none needs a visit. The run ends with
  // zero and makes no page call.
  auto none = run(facebook::fb_enrich_groups(state, "F", {}));
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(*none, 0);
  EXPECT_TRUE(seen_calls().empty());
  EXPECT_TRUE(shell.events_named("fb-enrich-progress").empty());
  EXPECT_FALSE(state.queue.is_busy("F"));

  stored("u", "Chưa rõ quyền", "unknown", "3");
  stored("m", "Chưa rõ số", "public", std::nullopt);
  {
    std::lock_guard lk(site_mu);
    states[url_of("u")] = PageReply::ok({{"privacy", "public"}});
    states[url_of("m")] = PageReply::ok({{"members", "9"}});
  }
  auto two = run(facebook::fb_enrich_groups(state, "F", {}));
  ASSERT_TRUE(two.ok()) << two.error();
  EXPECT_EQ(*two, 2);
  // Each group lacks one of the two values, and either gap is enough to be chosen. After the
  // shared "Chưa rõ " the q of "quyền" sorts before the s of "số".
  EXPECT_EQ(visited, (std::vector<std::string>{url_of("u"), url_of("m")}));
  EXPECT_EQ(row("u").privacy, "public");
  EXPECT_EQ(row("m").members, "9");
}

TEST_F(Visits, EnrichSkipsFailedGroupsAndStopsWhereTheUserMustAct) {
  LogCapture logs;
  stored("a", "A bỏ qua");       // groupState fails with a text that would need the user: skipped only
  stored("b", "B hỏng địa chỉ");  // the address does not parse: skipped
  stored("c", "C lưu được");
  stored("d", "D xác minh");      // a checkpoint on arrival: the run stops here
  stored("e", "E chưa tới");
  {
    auto lk = state.db();
    // stored() writes only well-formed addresses, so the broken one is put in afterwards.
    db::execute(lk.db, "UPDATE fb_groups SET url = 'không phải địa chỉ' WHERE fb_id = 'b'");
  }
  {
    std::lock_guard lk(site_mu);
    states[url_of("a")] = PageReply::fail("Tài khoản chưa đăng nhập");
    states[url_of("c")] = PageReply::ok({{"privacy", "private"}});
    // An answer is ready for E, so if the run went on past D the row would turn private and the
    // check below would fail.
    states[url_of("e")] = PageReply::ok({{"privacy", "private"}});
    checkpoints.insert(url_of("d"));
  }
  auto r = run(facebook::fb_enrich_groups(state, "F", {"row-a", "row-b", "row-c", "row-d", "row-e"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), facebook::kCheckpointGotoText);
  // What was stored before the stop is kept: the failure at D does not undo C.
  EXPECT_EQ(row("c").privacy, "private");
  EXPECT_EQ(row("e").privacy, "public");
  // B is missing because its address fails before the window is sent anywhere.
  EXPECT_EQ(visited, (std::vector<std::string>{url_of("a"), url_of("c"), url_of("d")}));
  EXPECT_EQ(count_events("fb-groups-changed"), 1u);
  Json got = progress();
  ASSERT_EQ(got.size(), 4u);  // no last event after a stop
  // The skipped groups A and B count as done: with C that makes 3 of 5 when D is reached.
  EXPECT_EQ(got.back(), step(3, 5, "D xác minh"));
  // Skipped groups are not part of the command's result, so the log is the place to look for them
  // and their reasons.
  EXPECT_TRUE(has(logs, "enrich A bỏ qua: Tài khoản chưa đăng nhập"));
  EXPECT_TRUE(has(logs, "enrich B hỏng địa chỉ: URL nhóm không hợp lệ"));
  EXPECT_TRUE(has(logs, "enrich D xác minh: Facebook yêu cầu xác minh tài khoản"));
  EXPECT_FALSE(state.queue.is_busy("F"));
}

// A group page that never answers is skipped like any other failure: the
// time-out's words about signing in do not stop the run.
TEST_F(Visits, EnrichGoesOnPastAHungGroupPage) {
  stored("h", "H treo");
  stored("n", "N sau");
  {
    std::lock_guard lk(site_mu);
    // Here the status call stays unanswered, so the visit fails while waiting for the page, before
    // groupState is asked.
    hung.insert(url_of("h"));
    states[url_of("n")] = PageReply::ok({{"privacy", "private"}});
  }
  auto r = run(facebook::fb_enrich_groups(state, "F", {"row-h", "row-n"}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(visited, (std::vector<std::string>{url_of("h"), url_of("n")}));
  EXPECT_EQ(row("n").privacy, "private");
}

TEST_F(Visits, EnrichRefusals) {
  EXPECT_EQ(run(facebook::fb_enrich_groups(state, "Z", {})).error(), "Tài khoản này không phải Facebook");
  EXPECT_EQ(run(facebook::fb_enrich_groups(state, "nobody", {})).error(), "Không tìm thấy tài khoản");
  // A group with unknown privacy gives the run something to visit. Without it the command would
  // return zero and not reach the login check.
  stored("a", "Nhóm A", "unknown");
  {
    std::lock_guard lk(site_mu);
    login_page = true;
  }
  auto r = run(facebook::fb_enrich_groups(state, "F", {}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), facebook::kLoginReadyText);
  // The refusal comes before the first step, so no progress may be shown for a run that did not
  // start.
  EXPECT_TRUE(shell.events_named("fb-enrich-progress").empty());
}

TEST_F(Visits, LeaveCases) {
  struct Case {
    const char* name;
    std::optional<std::string> group_profile;  // of the stored row
    Json acting;                               // the page's fbProfileId
    bool dry_run;
    PageReply answer;
    std::optional<std::string> error;  // the command's failure, else it answers the page's result
    bool joined_after;
    size_t events;
  };
  // Names both sides: the id stored with the group, then the name and id of the profile the page
  // is using.
  const std::string other =
      "Nhóm này thuộc hồ sơ khác (id 2002), Facebook đang dùng \"Trang Bánh\" (1001). Chuyển hồ sơ ở tab Facebook "
      "rồi thử lại";
  // The row changes only when the page answers `left` as a real true and the run is not a dry one.
  // The text "true" leaves it joined, and so does a dry run on a group already left. A group of
  // another profile is refused, but when the page names no profile there is nothing to compare and
  // the leave goes ahead.
  const std::vector<Case> cases = {
      {"left", "1001", "1001", false, PageReply::ok({{"left", true}}), std::nullopt, false, 1},
      {"already", std::nullopt, "1001", false, PageReply::ok({{"left", true}, {"already", true}}), std::nullopt,
       false, 1},
      {"dry run", "1001", "1001", true, PageReply::ok({{"dryRun", true}, {"menuHasLeave", true}}), std::nullopt, true,
       0},
      {"dry run on a left group", "1001", "1001", true, PageReply::ok({{"left", true}, {"already", true}}),
       std::nullopt, true, 0},
      {"not left", "1001", "1001", false, PageReply::ok({{"left", "true"}}), std::nullopt, true, 0},
      {"page fails", "1001", "1001", false, PageReply::fail("menu của nút Đã tham gia không có mục Rời nhóm"),
       "menu của nút Đã tham gia không có mục Rời nhóm", true, 0},
      {"other profile", "2002", "1001", false, PageReply::ok({{"left", true}}), other, true, 0},
      {"page without profile", "2002", nullptr, false, PageReply::ok({{"left", true}}), std::nullopt, false, 1},
  };
  {
    auto lk = state.db();
    // The profile name in the refusal text comes from this field of the account.
    db::execute(lk.db, "UPDATE accounts SET fb_profile_name = 'Trang Bánh' WHERE id = 'F'");
  }
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own group, so a row marked as left does not carry over into the next
    // case.
    const std::string id = "g" + std::to_string(++n);
    stored(id, std::string("Nhóm ") + c.name, "private", "3", c.group_profile);
    {
      std::lock_guard lk(site_mu);
      acting = c.acting;
      states.clear();
      visited.clear();
    }
    on("leaveGroup", c.answer);
    // Events and calls pile up over the loop, so each case is judged by the difference.
    const size_t events_before = count_events("fb-groups-changed");
    const size_t leave_calls = calls_of("leaveGroup").size();

    auto r = run(facebook::fb_leave_group(state, "F", "row-" + id, c.dry_run));
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.answer.data);
      // The window goes to the group's page exactly once, and the list was cleared above so that
      // earlier cases do not show.
      EXPECT_EQ(visited, std::vector<std::string>{url_of(id)});
      auto calls = calls_of("leaveGroup");
      ASSERT_EQ(calls.size(), leave_calls + 1);
      // The dry run is carried out by the page, which has to be told of it. Dropping this
      // parameter would turn a trial into a real leave.
      EXPECT_EQ(calls.back().params, Json({{"dryRun", c.dry_run}}));
    }
    const auto g = row(id);
    EXPECT_EQ(g.joined, c.joined_after);
    EXPECT_EQ(g.privacy, "private");
    // Leaving touches only the membership: privacy and postable stay as stored.
    EXPECT_EQ(g.postable, std::nullopt);
    EXPECT_EQ(count_events("fb-groups-changed") - events_before, c.events);
    EXPECT_FALSE(state.queue.is_busy("F"));
  }
}

TEST_F(Visits, LeaveRefusalsTakeNoWindow) {
  stored("a", "Nhóm A");
  stored("z", "Nhóm Zalo?", "public", "1", std::nullopt, "Z");
  EXPECT_EQ(run(facebook::fb_leave_group(state, "F", "nope", false)).error(), facebook::kNoGroupText);
  // The row exists but belongs to Z, and F gets the same text as for an id that does not exist.
  EXPECT_EQ(run(facebook::fb_leave_group(state, "F", "row-z", false)).error(), facebook::kNoGroupText);
  // The account is checked before the group: row-a is not one of Z's groups either, yet the text
  // is about the account.
  EXPECT_EQ(run(facebook::fb_leave_group(state, "Z", "row-a", false)).error(), "Tài khoản này không phải Facebook");
  // All three refusals are decided from the database, without a single call to the page.
  EXPECT_TRUE(seen_calls().empty());
}

}  // namespace
}  // namespace facebook_test
