/*
 * Checks address paths, query encoding and profile-name matching, then the three waits built on
 * the page's status: becoming ready, switching profile and arriving at an address. Replies queued
 * with `then` are used up first, in order; after them the `on` reply repeats. Time comes from a
 * test clock, so poll times, settling pauses and timeouts are compared in milliseconds. A wait
 * that succeeds returns the last status as JSON, and one that fails returns the text shown to the
 * user.
 */
#include "facebook/page.h"

#include "bridge/bridge.h"
#include "facebook/url.h"
#include "fb_fixture.h"

namespace facebook_test {
namespace {

using facebook::url_path;
using accounts_test::LogCapture;

struct PathCase {
  const char* url;
  const char* path;  // nullptr: the address does not parse
};

TEST(UrlPath, ReadsThePathAsABrowserSerialisesIt) {
  // The less obvious rows: spaces around the address and tabs or newlines inside it are dropped,
  // backslashes count as slashes for https, and %2e%2E counts as "..". In /a/./b/../c the "."
  // vanishes and ".." removes b, leaving /a/c. A final dot segment keeps the slash before it.
  // Letter case in the path is kept, and ports must be numeric and at most 65535.
  const PathCase cases[] = {
      {"https://www.facebook.com/groups/123/", "/groups/123/"},
      {"https://m.facebook.com/groups/123?ref=bookmarks#top", "/groups/123"},
      {"HTTPS://WWW.FACEBOOK.COM/Groups/ABC", "/Groups/ABC"},
      {"https://www.facebook.com", "/"},
      {"https://www.facebook.com?x=1", "/"},
      {"http://127.0.0.1:8080/groups/joins/", "/groups/joins/"},
      {"https://user:pw@www.facebook.com/a", "/a"},
      {"https://[::1]:9/a", "/a"},
      {"  https://www.facebook.com/a\t/b\n ", "/a/b"},
      {"https://www.facebook.com/a/./b/../c", "/a/c"},
      {"https://www.facebook.com/a/%2e%2E/b", "/b"},
      {"https://www.facebook.com/a/..", "/"},
      {"https://www.facebook.com/a/.", "/a/"},
      {"https:\\\\www.facebook.com\\groups\\1", "/groups/1"},
      {"https:www.facebook.com/x", "/x"},
      {"https://www.facebook.com/nhóm vui/\"q\"", "/nh%C3%B3m%20vui/%22q%22"},
      {"https://www.facebook.com/a%20b/{x}", "/a%20b/%7Bx%7D"},
      {"file:///tmp/a", "/tmp/a"},
      {"foo://host/x/../y", "/y"},
      {"mailto:lan@example.org", "lan@example.org"},
      {"/groups/123/", nullptr},
      {"groups/123", nullptr},
      {"", nullptr},
      {"1http://x/", nullptr},
      {"https:///groups/1", "/1"},  // the slashes are skipped: "groups" is the host
      {"https://", nullptr},
      {"https://:80/a", nullptr},
      {"https://www.face book.com/", nullptr},
      {"https://www.facebook.com:99999/", nullptr},
      {"https://www.facebook.com:8x/", nullptr},
      {"https://[::1/", nullptr},
  };
  for (const auto& c : cases) {
    auto got = url_path(c.url);
    // A refusal must also carry a text, because callers put it into their own error message.
    if (!c.path) {
      EXPECT_FALSE(got.ok()) << c.url << " -> " << (got ? *got : "");
      if (!got) EXPECT_FALSE(got.error().empty()) << c.url;
    } else {
      ASSERT_TRUE(got.ok()) << c.url << ": " << got.error();
      EXPECT_EQ(*got, c.path) << c.url;
    }
  }
}

TEST(UrlPath, FormEncodingOfAQueryValue) {
  EXPECT_EQ(facebook::form_encode("a b"), "a+b");
  EXPECT_EQ(facebook::form_encode("bán hàng & quà"), "b%C3%A1n+h%C3%A0ng+%26+qu%C3%A0");
  // Only * - . _ stay as they are among these marks. The tilde is encoded too, unlike in ordinary
  // percent-encoding of a URL.
  EXPECT_EQ(facebook::form_encode("x*-._~+/"), "x*-._%7E%2B%2F");
  EXPECT_EQ(facebook::without_trailing_slashes("/groups/1///"), "/groups/1");
  // The root path becomes empty, which is why an error text about the start page names no path.
  EXPECT_EQ(facebook::without_trailing_slashes("/"), "");
}

// The first argument is the page's full name and the second the listed one, which may have been
// cut at 80 code points. Otherwise the two must be equal, including case and spaces.
TEST(ProfileName, WholeNameOrTheEightyCodePointCut) {
  const std::string eighty(80, 'x');
  std::string long_vi;
  // Each of these letters takes three bytes in UTF-8. With one more letter the name has 80 code
  // points but 238 bytes, so a cut counted in bytes would fail the checks below.
  for (int i = 0; i < 79; ++i) long_vi += "ạ";
  EXPECT_TRUE(facebook::same_profile_name("Lan Anh", "Lan Anh"));
  EXPECT_FALSE(facebook::same_profile_name("lan anh", "Lan Anh"));
  EXPECT_FALSE(facebook::same_profile_name("Lan Anh ", "Lan Anh"));
  EXPECT_TRUE(facebook::same_profile_name(eighty + "yz", eighty));
  // At 79 code points the listed name cannot have been cut, so a longer name that merely starts
  // with it is someone else's.
  EXPECT_FALSE(facebook::same_profile_name(eighty.substr(1) + "yz", eighty.substr(1)));
  EXPECT_TRUE(facebook::same_profile_name(long_vi + "bc", long_vi + "b"));
  // The 80th code point differs, c against b, so the cut names are not equal.
  EXPECT_FALSE(facebook::same_profile_name(long_vi + "cb", long_vi + "b"));
}

class Ready : public FbFixture {
 protected:
  void SetUp() override {
    FbFixture::SetUp();
    acct = fb_account("F");
  }
  Result<Json> ready() { return run(facebook::ensure_ready(state, acct)); }
  db::Account acct;
};

TEST_F(Ready, AnswersTheStatusOnceLoggedInAndLoaded) {
  // Neither a page that is still loading nor a failed status call ends the wait; the third answer
  // does.
  then("status", PageReply::ok(page_status({{"readyState", "interactive"}})));
  then("status", PageReply::fail("eval failed: boom"));
  on("status", PageReply::ok(page_status()));
  const int64_t t0 = clock.now_ms();
  auto r = ready();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["fbName"], "Lan Anh");
  // At once, then every 800 ms.
  EXPECT_EQ(call_times("status", t0), (std::vector<int64_t>{0, 800, 1600}));
  EXPECT_TRUE(calls_of("status")[0].params.is_null());
}

TEST_F(Ready, StatesOnlyTheUserCanResolveEndItAtOnce) {
  struct Case {
    Json status;
    std::string text;
  };
  // A checkpoint ends the wait even when the page also says it is logged in.
  const Case cases[] = {
      {page_status({{"checkpoint", true}, {"loggedIn", true}}), facebook::kCheckpointReadyText},
      {page_status({{"loginPage", true}, {"loggedIn", false}}), facebook::kLoginReadyText},
      {page_status({{"blocked", true}}), facebook::kBlockedReadyText},
  };
  for (const auto& c : cases) {
    on("status", PageReply::ok(c.status));
    const int64_t t0 = clock.now_ms();
    auto r = ready();
    ASSERT_FALSE(r.ok()) << c.status;
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(clock.now_ms(), t0) << "no wait for " << c.text;
  }
}

TEST_F(Ready, AfterFortyFiveSecondsTheLastAnswerIsNamed) {
  struct Case {
    PageReply reply;
    std::string text;
  };
  // The text names the last answer: address and load state, question marks when the answer is no
  // object, or the call's own error when there was no answer at all.
  const Case cases[] = {
      {PageReply::ok(page_status({{"readyState", "interactive"}, {"url", "https://www.facebook.com/x"}})),
       "Facebook chưa sẵn sàng: trang https://www.facebook.com/x (interactive)"},
      {PageReply::ok("pong"), "Facebook chưa sẵn sàng: trang ? (?)"},
      // A flag given as text is not set.
      {PageReply::ok(page_status({{"checkpoint", "true"}, {"loggedIn", "true"}})),
       "Facebook chưa sẵn sàng: trang https://www.facebook.com/ (complete)"},
      {PageReply::silent(), "Facebook chưa sẵn sàng: " + bridge::timeout_text(3s, "status")},
  };
  for (const auto& c : cases) {
    on("status", c.reply);
    const int64_t t0 = clock.now_ms();
    auto r = ready();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
    EXPECT_GE(clock.now_ms() - t0, 45000);
    // The last poll may begin just before 45 s and then use its full 3 s timeout and the 800 ms
    // pause. The extra 1 lets the strict comparison accept exactly 48,800 ms.
    EXPECT_LT(clock.now_ms() - t0, 45000 + 3000 + 800 + 1);
  }
}

TEST_F(Ready, OpensAClosedWindowAndPassesItsFailureOn) {
  db::Account closed = fb_account("G", false);
  on("status", PageReply::ok(page_status()));
  auto r = run(facebook::ensure_ready(state, closed));
  ASSERT_TRUE(r.ok()) << r.error();
  // The view's label starts with "zalo-" for a Facebook account as well.
  auto view = shell.view("zalo-G");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->url, config::facebook_url());

  db::Account other = fb_account("H", false);
  // The window cannot be created, so the wait ends with the shell's own text before any polling.
  shell.create_view_failure = "no web process";
  auto failed = run(facebook::ensure_ready(state, other));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no web process");
  // The single status call was G's; H never got as far as asking.
  EXPECT_TRUE(calls_of("status").size() == 1u);
}

class Switch : public FbFixture {
 protected:
  void SetUp() override {
    FbFixture::SetUp();
    fb_account("F");
  }
  Result<Json> to(const std::string& name) { return run(facebook::switch_profile(state, "F", name)); }
};

TEST_F(Switch, WaitsForTheNameThenStoresTheNewProfile) {
  on("switchProfile", PageReply::ok(Json{{"switching", true}, {"name", "Tiệm Hoa"}}));
  // The polls show in turn the old name, the new name on a page still loading, and the new name on
  // a loaded page. Only the last one ends the wait.
  then("status", PageReply::ok(page_status()));
  then("status", PageReply::ok(page_status({{"fbName", "Tiệm Hoa"}, {"readyState", "loading"}})));
  on("status", PageReply::ok(page_status({{"fbName", "Tiệm Hoa"}, {"fbProfileId", "2002"}, {"fbProfileKind", "page"}})));
  const int64_t t0 = clock.now_ms();
  auto r = to("Tiệm Hoa");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["fbProfileId"], "2002");
  EXPECT_EQ(calls_of("switchProfile")[0].params, (Json{{"name", "Tiệm Hoa"}}));
  // The first poll comes 800 ms after the switch, not at once, since the page needs time to
  // change.
  EXPECT_EQ(call_times("status", t0), (std::vector<int64_t>{800, 1600, 2400}));
  // After the match at 2400 ms there is a further settling pause of 1200 ms.
  EXPECT_EQ(clock.now_ms() - t0, 2400 + 1200);
  auto a = account("F");
  // Id, name and kind are stored together from the final status, and one event announces them.
  EXPECT_EQ(a->fbProfileId, "2002");
  EXPECT_EQ(a->fbProfileName, "Tiệm Hoa");
  EXPECT_EQ(a->fbProfileKind, "page");
  EXPECT_EQ(count_events("accounts-changed"), 1u);
}

TEST_F(Switch, AlreadyActingAsksTheStatusOnceWithoutStoring) {
  on("switchProfile", PageReply::ok(Json{{"already", true}, {"name", "Lan Anh"}}));
  // With the profile already acting there is nothing to wait for: one status call with a 5 s
  // timeout, no retry and no settling pause, so exactly 5000 ms pass.
  on("status", PageReply::silent());
  const int64_t t0 = clock.now_ms();
  auto r = to("Lan Anh");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), bridge::timeout_text(5s, "status"));
  EXPECT_EQ(clock.now_ms() - t0, 5000);
  EXPECT_EQ(calls_of("status").size(), 1u);

  on("status", PageReply::ok(page_status({{"fbProfileId", "3003"}})));
  auto ok = to("Lan Anh");
  ASSERT_TRUE(ok.ok());
  // The caller gets the fresh status, but the account row is left alone.
  EXPECT_EQ((*ok)["fbProfileId"], "3003");
  EXPECT_FALSE(account("F")->fbProfileId) << "no status stored";
  EXPECT_EQ(count_events("accounts-changed"), 0u);
}

TEST_F(Switch, TheRefusalOrAnUnreachedNameIsTheError) {
  on("switchProfile", PageReply::fail("thiếu tên hồ sơ"));
  auto refused = to("");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "thiếu tên hồ sơ");

  // Case and spaces count.
  on("switchProfile", PageReply::ok(Json{{"switching", true}}));
  // Differs from the wanted name in case and by a trailing space, so it never matches and the full
  // 60 s pass.
  on("status", PageReply::ok(page_status({{"fbName", "tiệm hoa "}})));
  const int64_t t0 = clock.now_ms();
  auto r = to("Tiệm Hoa");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Facebook không chuyển sang hồ sơ \"Tiệm Hoa\" sau 60s");
  EXPECT_GE(clock.now_ms() - t0, 60000);
  // A switch that did not arrive must not leave a new profile on the account.
  EXPECT_EQ(count_events("accounts-changed"), 0u);
}

TEST_F(Switch, AnEightyCharacterNameMatchesThePagesLongerName) {
  // Exactly 80 characters, the length at which a listed name may be a cut one, so the page's
  // longer name counts as the same profile.
  const std::string listed(80, 'P');
  on("switchProfile", PageReply::ok(Json{{"switching", true}}));
  on("status", PageReply::ok(page_status({{"fbName", listed + " Shop"}, {"fbProfileId", "4004"}})));
  auto r = to(listed);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(account("F")->fbProfileId, "4004");
}

class Goto : public FbFixture {
 protected:
  void SetUp() override {
    FbFixture::SetUp();
    fb_account("F");
    // The answer to navigate proves nothing about arrival, which is read from the status alone.
    on("navigate", PageReply::ok(true));
  }
  Result<Json> go(const std::string& url) { return run(facebook::go_to(state, "F", url)); }
};

TEST_F(Goto, ArrivesOnTheSamePathWhateverTheHostQueryOrSlash) {
  const char* shown[] = {"https://www.facebook.com/groups/123", "https://m.facebook.com/groups/123/?ref=x",
                         "http://127.0.0.1:9/groups/123#c"};
  for (const char* url : shown) {
    // Each round sees another page, then the right page still loading, then the right page loaded.
    // Path and load state must both fit.
    then("status", PageReply::ok(page_status({{"url", "https://www.facebook.com/"}})));
    then("status", PageReply::ok(page_status({{"url", url}, {"readyState", "interactive"}})));
    then("status", PageReply::ok(page_status({{"url", url}})));
    const int64_t t0 = clock.now_ms();
    auto r = go("https://www.facebook.com/groups/123/");
    ASSERT_TRUE(r.ok()) << url << ": " << r.error();
    // The result carries the address the page shows, not the one asked for.
    EXPECT_EQ((*r)["url"], url);
    EXPECT_EQ(call_times("status", t0), (std::vector<int64_t>{700, 1400, 2100})) << url;
    // Arrival at the third poll, 3 × 700 ms, is followed by a settling pause of 1500 ms.
    EXPECT_EQ(clock.now_ms() - t0, 2100 + 1500);
    {
      std::lock_guard lk(times_mu);
      // The recorded times run on over the rounds; without this the next round's comparison would
      // see this one's as well.
      times.clear();
    }
  }
  auto nav = calls_of("navigate");
  ASSERT_FALSE(nav.empty());
  EXPECT_EQ(nav[0].params, (Json{{"url", "https://www.facebook.com/groups/123/"}}));
}

TEST_F(Goto, PutsTheHoldersCoverBackOnTheNewPage) {
  on("status", PageReply::ok(page_status({{"url", "https://www.facebook.com/groups/9/"}})));
  // A coroutine lambda reaches `this` through its closure object, so the closure is kept in a
  // variable that outlives the run.
  auto held = [this]() -> runtime::Task<Result<Json>> {
    auto guard = co_await state.queue.acquire("F", "Đang đăng bài");
    {
      std::lock_guard lk(shell.mu);
      // Forget the scripts run so far, so that only a cover put up by go_to itself can satisfy the
      // check.
      shell.evals.clear();
    }
    co_return co_await facebook::go_to(state, "F", "https://www.facebook.com/groups/9");
  };
  auto r = run(held());
  ASSERT_TRUE(r.ok()) << r.error();
  std::lock_guard lk(shell.mu);
  bool covered = false;
  // One script must hold both the call and the holder's note; finding them in two separate scripts
  // does not count.
  for (const auto& e : shell.evals)
    covered = covered || (e.script.find("setBusy") != std::string::npos &&
                          e.script.find("Đang đăng bài") != std::string::npos);
  EXPECT_TRUE(covered);
}

TEST_F(Goto, FailuresAndTheirTexts) {
  // Without scheme and host the address does not parse, and it is refused before the page is told
  // to navigate.
  auto bad = go("/groups/1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("URL nhóm không hợp lệ: ", 0), 0u) << bad.error();
  EXPECT_TRUE(calls_of("navigate").empty());

  struct Case {
    Json second;
    std::string text;
  };
  // Both states need the user, so waiting out the 60 s would gain nothing.
  const Case at_once[] = {
      {page_status({{"checkpoint", true}}), facebook::kCheckpointGotoText},
      {page_status({{"loginPage", true}, {"loggedIn", false}}), facebook::kLoggedOutGotoText},
  };
  for (const auto& c : at_once) {
    then("status", PageReply::ok(page_status({{"readyState", "loading"}})));
    then("status", PageReply::ok(c.second));
    const int64_t t0 = clock.now_ms();
    auto r = go("https://www.facebook.com/groups/1/");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
    // The first poll at 700 ms sees a loading page and the second at 1400 ms sees the state that
    // ends it.
    EXPECT_EQ(clock.now_ms() - t0, 1400) << "ends at the next poll";
  }

  // Letter case differs; the navigate failure is only logged.
  LogCapture logs;
  on("navigate", PageReply::fail("không mở địa chỉ ngoài Facebook"));
  // Host, query and a final slash may differ, but /Groups/1 is not /groups/1, so the wait runs its
  // full 60 s.
  on("status", PageReply::ok(page_status({{"url", "https://www.facebook.com/Groups/1"}})));
  auto r = go("https://www.facebook.com/groups/1/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Trang /groups/1 không tải xong sau 60s (https://www.facebook.com/Groups/1)");
  EXPECT_NE(logs.text().find("navigate https://www.facebook.com/groups/1/: không mở địa chỉ ngoài Facebook"),
            std::string::npos);

  on("status", PageReply::fail("eval failed: gone"));
  auto failed = go("https://www.facebook.com/");
  ASSERT_FALSE(failed.ok());
  // The path "/" loses its slash and leaves two spaces in the text. With no status to show, the
  // brackets hold the last call's error instead of an address.
  EXPECT_EQ(failed.error(), "Trang  không tải xong sau 60s (eval failed: gone)");
}

}  // namespace
}  // namespace facebook_test
