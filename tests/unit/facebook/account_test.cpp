/*
 * Checks how a Facebook page's status report changes the stored account and which events follow,
 * and how the profile commands use the page. The status tests feed reports straight into on_status
 * and then read the row and the shell's events, so they need no window. The profile tests open
 * one, script the page's answers and look at the result, the queue's history and whether the
 * account is still busy. Event counts add up within a test, so the order of the reports matters.
 */
#include "facebook/account.h"

#include "facebook/page.h"
#include "fb_fixture.h"

namespace facebook_test {
namespace {

class Status : public FbFixture {
 protected:
  void SetUp() override {
    FbFixture::SetUp();
    // The account gets no window, since on_status is called directly with a report.
    fb_account("F", false);
  }
  void report(const Json& st, const std::string& id = "F") { facebook::on_status(state, id, st); }
  // Written by SQL, so a test can plant a value that a real report would not leave, and then see
  // whether the report touched it.
  void set_last_seen(int64_t t) {
    auto lk = state.db();
    lk.db.exec("UPDATE accounts SET last_seen = " + std::to_string(t) + " WHERE id = 'F'");
  }
};

TEST_F(Status, TheWordFollowsThePrecedenceAndNothingWithoutOne) {
  struct Case {
    Json flags;
    const char* word;  // nullptr: ignored
  };
  // A checkpoint outranks being logged in, which outranks the login page. Only a real boolean true
  // counts: in the third case the text "true" is passed over and the login page decides. In the
  // fourth, 1 and null do not count and the login page is false, so no word is left and the report
  // is ignored.
  const Case cases[] = {
      {{{"checkpoint", true}, {"loggedIn", true}, {"loginPage", true}}, "checkpoint"},
      {{{"checkpoint", false}, {"loggedIn", true}, {"loginPage", true}}, "logged_in"},
      {{{"loggedIn", "true"}, {"loginPage", true}}, "logged_out"},
      {{{"checkpoint", 1}, {"loggedIn", nullptr}, {"loginPage", false}}, nullptr},
      {Json::object(), nullptr},
  };
  for (const auto& c : cases) {
    // Planted anew for each case, so that both a write and the lack of one can be seen after the
    // report.
    set_last_seen(5);
    {
      auto lk = state.db();
      lk.db.exec("UPDATE accounts SET status = 'new' WHERE id = 'F'");
    }
    Json st = c.flags;
    // A name goes along with each report, including the two without a status word, which must be
    // ignored all the same.
    st["fbName"] = "Lan Anh";
    report(st);
    auto a = account("F");
    if (c.word) {
      EXPECT_EQ(a->status, c.word) << c.flags;
      EXPECT_NE(a->lastSeen, 5) << c.flags;
      EXPECT_EQ(a->zaloName, "Lan Anh");
    } else {
      EXPECT_EQ(a->status, "new") << c.flags;
      EXPECT_EQ(a->lastSeen, 5) << "untouched: " << c.flags;
    }
  }
}

TEST_F(Status, OnlyAChangeIsAnnouncedAndACheckpointOncePerChange) {
  report(page_status());
  // The same report again changes nothing, so the count below stays at one.
  report(page_status());
  EXPECT_EQ(count_events("accounts-changed"), 1u);
  Json check = {{"checkpoint", true}, {"loggedIn", false}, {"url", "https://www.facebook.com/checkpoint/1"}};
  for (int i = 0; i < 4; ++i) report(check);  // every 10 s from the page
  // One event for the login and one for the checkpoint. The three repeats add none.
  EXPECT_EQ(count_events("accounts-changed"), 2u);
  auto cp = shell.events_named("facebook-checkpoint");
  ASSERT_EQ(cp.size(), 1u);
  EXPECT_EQ(cp[0].payload, (Json{{"accountId", "F"}}));
  // Back to normal, then a second checkpoint: announced again.
  report(page_status());
  // The same report as before counts as new because a normal status came in between.
  report(check);
  EXPECT_EQ(count_events("facebook-checkpoint"), 2u);
}

TEST_F(Status, NameAvatarAndProfileRules) {
  report(page_status());
  auto a = account("F");
  EXPECT_EQ(a->zaloName, "Lan Anh");
  EXPECT_EQ(a->avatar, "https://cdn.example/a.jpg");
  EXPECT_EQ(a->fbProfileId, "1001");
  EXPECT_EQ(a->fbProfileName, "Lan Anh");
  EXPECT_EQ(a->fbProfileKind, "personal");

  // A blank name keeps the stored one and changes nothing; an empty avatar is stored.
  report(page_status({{"fbName", "  "}, {"fbAvatar", ""}, {"fbProfileKind", nullptr}}));
  a = account("F");
  EXPECT_EQ(a->zaloName, "Lan Anh");
  EXPECT_EQ(a->avatar, "");
  // A null kind keeps the stored one, unlike the empty avatar, which overwrites.
  EXPECT_EQ(a->fbProfileKind, "personal");
  EXPECT_EQ(count_events("accounts-changed"), 1u);

  // The name alone is no change of the account; of the profile it is.
  report(page_status({{"fbName", "Lan Anh Nguyễn"}}));
  // The status is the same as before. The event comes from the profile name, which is taken from
  // the same fbName.
  EXPECT_EQ(count_events("accounts-changed"), 2u);
  EXPECT_EQ(account("F")->fbProfileName, "Lan Anh Nguyễn");

  // Logged out: no profile id, the profile fields stay.
  report(Json{{"loginPage", true}, {"loggedIn", false}, {"fbProfileId", nullptr}});
  a = account("F");
  EXPECT_EQ(a->status, "logged_out");
  EXPECT_EQ(a->fbProfileId, "1001");
  EXPECT_EQ(a->fbProfileName, "Lan Anh Nguyễn");
  EXPECT_EQ(count_events("accounts-changed"), 3u);

  // Another profile while the state stays.
  report(page_status());
  report(page_status({{"fbProfileId", "2002"}, {"fbName", "Tiệm Hoa"}, {"fbProfileKind", "page"}}));
  a = account("F");
  EXPECT_EQ(a->fbProfileId, "2002");
  EXPECT_EQ(a->fbProfileKind, "page");
  // Two more than before: the return to logged_in makes four, and the change from profile 1001 to
  // 2002 makes five.
  EXPECT_EQ(count_events("accounts-changed"), 5u);
}

TEST_F(Status, AnAccountWithoutARowStillAnnounces) {
  report(page_status(), "ghost");
  EXPECT_EQ(count_events("accounts-changed"), 1u);
  // The event goes out, but no row is created for the unknown id.
  EXPECT_FALSE(account("ghost"));
}

TEST_F(Status, LoadRequiresAFacebookAccount) {
  add("Z", "zalo");
  auto z = facebook::load_fb_account(state, "Z");
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error(), facebook::kNotFacebookText);
  auto none = facebook::load_fb_account(state, "nobody");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Không tìm thấy tài khoản");
  EXPECT_TRUE(facebook::load_fb_account(state, "F").ok());
  {
    auto lk = state.db();
    // Dropping the table makes the lookup itself fail, which must not be reported as an account
    // that was not found.
    lk.db.exec("DROP TABLE accounts");
  }
  auto broken = facebook::load_fb_account(state, "F");
  ASSERT_FALSE(broken.ok());
  // Only the prefix is compared, because the rest of the text comes from the database.
  EXPECT_EQ(broken.error().rfind("db: ", 0), 0u) << broken.error();
}

class Profiles : public FbFixture {
 protected:
  void SetUp() override {
    FbFixture::SetUp();
    fb_account("F");
    // The standing answer is a logged-in page, so the commands get past their ready check unless a
    // test replaces it.
    on("status", PageReply::ok(page_status()));
  }
};

TEST_F(Profiles, ListHoldsTheWindowWithItsNoteAndAnswersThePage) {
  const Json rows = Json::array({Json{{"name", "Lan Anh"}, {"active", true}, {"kind", "personal"}, {"id", "1001"}},
                                 Json{{"name", "Tiệm Hoa"}, {"active", false}, {"kind", "unknown"}, {"id", nullptr}}});
  on("listProfiles", PageReply::ok(rows));
  auto r = run(facebook::fb_list_profiles(state, "F"));
  ASSERT_TRUE(r.ok()) << r.error();
  // The rows come back as the page gave them, with the unknown kind and the null id left alone.
  EXPECT_EQ(*r, rows);
  auto history = state.queue.snapshot().history;
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].note, "Đang đọc danh sách hồ sơ Facebook");
  EXPECT_FALSE(state.queue.is_busy("F"));

  on("listProfiles", PageReply::silent());
  const int64_t t0 = clock.now_ms();
  auto late = run(facebook::fb_list_profiles(state, "F"));
  ASSERT_FALSE(late.ok());
  // The wait is measured on the virtual clock: the command gives up after exactly 20 seconds. The
  // account must be free again afterwards, or later work on it would be blocked.
  EXPECT_EQ(clock.now_ms() - t0, 20000);
  EXPECT_FALSE(state.queue.is_busy("F"));
}

TEST_F(Profiles, SwitchStoresTheProfileAndAZaloAccountIsRefusedFirst) {
  add("Z", "zalo");
  auto z = run(facebook::fb_switch_profile(state, "Z", "Tiệm Hoa"));
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error(), facebook::kNotFacebookText);
  EXPECT_TRUE(state.queue.snapshot().history.empty()) << "refused before the window";

  on("switchProfile", PageReply::ok(Json{{"switching", true}}));
  then("status", PageReply::ok(page_status()));  // ensure_ready
  // The check before the switch still sees Lan Anh, and the reports after it show the new profile.
  // The 2002 stored below can only come from the later answer.
  on("status", PageReply::ok(page_status({{"fbName", "Tiệm Hoa"}, {"fbProfileId", "2002"}})));
  auto r = run(facebook::fb_switch_profile(state, "F", "Tiệm Hoa"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(account("F")->fbProfileId, "2002");
  auto history = state.queue.snapshot().history;
  // One entry: the refused Zalo account added none.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].note, "Đang chuyển sang hồ sơ Tiệm Hoa");
  EXPECT_FALSE(state.queue.is_busy("F"));

  // The login page stops the switch at the ready check, and the window is given back on that path
  // too.
  on("status", PageReply::ok(page_status({{"loginPage", true}, {"loggedIn", false}})));
  auto out = run(facebook::fb_switch_profile(state, "F", "Lan Anh"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), facebook::kLoginReadyText);
  EXPECT_FALSE(state.queue.is_busy("F"));
}

}  // namespace
}  // namespace facebook_test
