// The screens as a person uses them, with real key presses and clicks: the
// real program started in automation mode by WebKitWebDriver, against the
// offline Zalo and Facebook fixtures on loopback. One program serves every
// test: an account is added on the first-run card (its name typed), then each
// test walks one road of the send, friends, export and Facebook compose
// screens. What the core holds is read through its commands; nothing on the
// page is changed by script.
#include <gtest/gtest.h>

#include <fstream>

#include "e2e/app_run.h"
#include "e2e/webdriver.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Pictures of the screens are taken of the display: the driver's own
// screenshot waits for the view's next painted frame, and a still page paints
// none, so it sat out its whole request limit.
fs::path shots() { return fs::path(VIREOLAN_BUILD_DIR) / "e2e-screens"; }

struct World {
  Home home;
  // The log-in is not what these tests look at: the chat renders at once, so
  // the tabs unlock and the first synchronisation starts without waiting for
  // the page's next status.
  FixtureSite site{home, "tests/e2e/sending_site.mjs", kAppAtLoad};
  FixtureSite fb{home, "tests/fixtures/facebook/server.mjs", {"--scenario", "screens"}};
  std::unique_ptr<WebDriver> wd;
  std::string account;
  std::string fb_account;  // added by the first Facebook test
  bool synced = false;      // the first synchronisation filled the contacts
  std::string failure;  // why the set-up failed, when it did
};

World* world = nullptr;

class TypedScreens : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new World;
    World& w = *world;
    const std::string fb = w.fb.info.value("origin", "") + "/?scenario=screens";
    if (w.site.chat.empty() || w.fb.info.empty()) {
      w.failure = "fixture sites: " + w.site.proc.output() + "\n" + w.fb.proc.output();
      return;
    }
    fs::create_directories(shots());
    w.wd = std::make_unique<WebDriver>(
        w.home.env({"VIREOLAN_ZALO_URL=" + w.site.chat, "VIREOLAN_ZALO_LOGIN_URL=" + w.site.login,
                    "VIREOLAN_FACEBOOK_URL=" + fb, "VIREOLAN_FACEBOOK_MOBILE_URL=" + fb, "VIREOLAN_LOG=info"}),
        shots() / "typed-screens.log");
    if (!w.wd->start(app_binary(), {"--automation"})) {
      w.failure = "no session: " + w.wd->error() + "\n" + w.wd->log();
      return;
    }
    // The first-run card: the account's name typed, the button clicked, the
    // log-in on the fixture until the tabs unlock.
    WebDriver& wd = *w.wd;
    Element name = wd.wait_find("input[placeholder^=\"Tên gợi nhớ\"]", kFirstLoad);
    if (!wd.send_keys(name, "Shop A") || !wd.click(wd.by_text("Thêm tài khoản Zalo & đăng nhập"))) {
      w.failure = "first-run card: " + wd.error();
      return;
    }
    if (!wd.wait(tab_open("Gửi tin"), 90s)) {
      w.failure = "the tabs never unlocked";
      return;
    }
    Json accounts = wd.invoke("list_accounts", Json::object());
    if (accounts["ok"] == true && !accounts["v"].empty()) w.account = accounts["v"][0].value("id", "");
    if (w.account.empty()) w.failure = "no account: " + accounts.dump();
  }

  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }

  // Each test starts on the Zalo account (the Facebook test adds and shows another).
  void SetUp() override {
    ASSERT_TRUE(world && world->failure.empty()) << (world ? world->failure : "");
    ASSERT_TRUE(show_account("Shop A")) << wd().error();
  }

  WebDriver& wd() { return *world->wd; }
  const std::string& account() { return world->account; }

  static std::string tab_open(const std::string& label) {
    return "[...document.querySelectorAll('[role=tab]')].some((b) => b.textContent === " + Json(label).dump() +
           " && !b.disabled)";
  }

  // The account `name` shown, by a click on it in the sidebar when it is not.
  bool show_account(const std::string& name) {
    const std::string shown = "[...document.querySelectorAll('.sidebar .account.active .account-name')]"
                              ".some((e) => e.textContent.trim() === " + Json(name).dump() + ")";
    if (wd().wait(shown, 0ms)) return true;
    return wd().click(wd().by_text(name, ".sidebar .account-name")) && wd().wait(shown, 10s);
  }

  // The first synchronisation fills the contacts the screens list; the tests
  // that need none go first while it runs.
  void wait_contacts() {
    const auto end = std::chrono::steady_clock::now() + 90s;
    while (!world->synced) {
      Json got = wd().invoke("list_contacts", {{"accountId", account()}, {"kind", nullptr}});
      world->synced = got["v"].size() >= 3;
      ASSERT_TRUE(world->synced || std::chrono::steady_clock::now() < end) << "contacts never synchronised: " << got;
      if (!world->synced) wd().wait("false", 250ms);
    }
  }

  // Opens a tab of the frame by a click on it.
  bool open_tab(const std::string& label) { return wd().click(wd().wait_text(label, "[role=tab]", 20s)); }

  Json call(const std::string& cmd, const Json& args) {
    Json r = wd().invoke(cmd, args);
    EXPECT_EQ(r["ok"], true) << cmd << ": " << r.dump();
    return r["v"];
  }

  std::vector<std::string> batch_ids() {
    std::vector<std::string> out;
    for (const auto& b : call("list_batches", {{"accountId", account()}, {"limit", 1000}}))
      out.push_back(b.value("id", ""));
    return out;
  }

  // The batches made since `before`.
  std::vector<Json> new_batches(const std::vector<std::string>& before) {
    std::vector<Json> out;
    for (const auto& b : call("list_batches", {{"accountId", account()}, {"limit", 1000}}))
      if (std::find(before.begin(), before.end(), b.value("id", "")) == before.end()) out.push_back(b);
    return out;
  }

  Json jobs_of(const std::string& batch) {
    return call("list_jobs", {{"accountId", account()}, {"batchId", batch}, {"limit", 1000}});
  }

  // The send screen, fresh: ticks `names`, types `text`.
  void compose(const std::vector<std::string>& names, const std::string& text) {
    ASSERT_NO_FATAL_FAILURE(wait_contacts());
    ASSERT_TRUE(open_tab("Gửi tin")) << wd().error();
    ASSERT_TRUE(wd().wait("document.querySelectorAll('.contact-row').length >= 3", 60s));
    for (const auto& n : names) {
      Element box = wd().find("input[type=checkbox][aria-label=" + Json(n).dump() + "]");
      if (!wd().selected(box))
        ASSERT_TRUE(wd().click(box)) << n << ": " << wd().error();
    }
    Element body = wd().find("textarea[aria-label=\"Nội dung tin nhắn\"]");
    ASSERT_TRUE(wd().clear(body));
    ASSERT_TRUE(wd().send_keys(body, text)) << wd().error();
    EXPECT_EQ(wd().value(body), text);
  }

  // Presses "Gửi ngay" (twice in quick succession when `twice`); the
  // batches it made, once the jobs screen opened (it opens once the batch is
  // stored) and, after two presses, a moment passed for any second batch the
  // second might make: one that never comes has no state to wait for.
  std::vector<Json> press_send(bool twice = false, std::chrono::milliseconds settle = 1500ms) {
    const auto before = batch_ids();
    Element b = wd().by_text("Gửi ngay");
    EXPECT_TRUE(twice ? wd().double_click(b) : wd().click(b)) << wd().error();
    EXPECT_TRUE(wd().wait("document.querySelector('.jobs-view')", 90s));
    if (twice) wd().wait("false", settle);
    return new_batches(before);
  }

  // The jobs of the one batch in `made`.
  Json jobs_of_one(const std::vector<Json>& made) {
    EXPECT_EQ(made.size(), 1u) << Json(made).dump();
    return made.empty() ? Json::array() : jobs_of(made[0].value("id", ""));
  }

  // A number field retyped as a person does; its value once focus moved on.
  std::string retyped(const std::string& label, const std::string& text) {
    Element f = wd().wait_label(label, 20s);
    EXPECT_TRUE(f) << label;
    EXPECT_TRUE(wd().retype(f, text)) << label << ": " << wd().error();
    wd().leave(f);
    return wd().value(f);
  }
};

// The session drives the program's own front end, and the page knows it.
TEST_F(TypedScreens, TheSessionDrivesTheFrontEnd) {
  EXPECT_EQ(wd().script("return location.href"), "vireolan://app/index.html");
  EXPECT_EQ(wd().script("return navigator.webdriver"), true);
}

// A Facebook account beside the Zalo one, added from the sidebar with its
// name typed into the prompt; logged in on the fixture (typed 45 once held
// 145, and 0 held 00). It needs none of the Zalo contacts, so it runs while
// they synchronise.
TEST_F(TypedScreens, FacebookComposeGapTypedSpacesThePosts) {
  ASSERT_TRUE(wd().click(wd().by_text("+ Thêm tài khoản Facebook")));
  Element name = wd().wait_find("[role=dialog] input", 10s);
  ASSERT_TRUE(wd().send_keys(name, "Tiệm bánh")) << wd().error();
  ASSERT_TRUE(wd().click(wd().by_text("Thêm", "[role=dialog] button")));
  ASSERT_TRUE(wd().wait(tab_open("Nhóm"), 90s));
  for (const auto& a : call("list_accounts", Json::object()))
    if (a.value("kind", "") == "facebook") world->fb_account = a.value("id", "");
  ASSERT_FALSE(world->fb_account.empty());

  ASSERT_TRUE(open_tab("Nhóm"));
  ASSERT_TRUE(wd().click(wd().wait_text("⟳ Đọc từ Facebook", "button", 20s)));
  ASSERT_TRUE(wd().wait("document.querySelectorAll('.fb-groups .contact-row').length === 3", 60s));
  for (const char* g : {"Hội làm bánh Hà Nội", "Nhóm riêng đã vào"})
    ASSERT_TRUE(wd().click(wd().find("input[type=checkbox][aria-label=" + Json(std::string("Chọn ") + g).dump() + "]")))
        << g;
  ASSERT_TRUE(wd().click(wd().wait_text("Đã tích (2)", "button", 10s)));
  ASSERT_TRUE(wd().click(wd().wait_text("✍ Soạn bài cho 2 nhóm này", "button", 10s)));
  Element body = wd().wait_find("textarea[aria-label=\"Nội dung\"]", 20s);
  ASSERT_TRUE(wd().send_keys(body, "Bánh mì mới ra lò!"));
  EXPECT_EQ(retyped("Cách nhau giữa mỗi nhóm (phút)", "45"), "45");
  EXPECT_EQ(retyped("Chờ thêm ngẫu nhiên tối đa (phút)", "0"), "0");
  screenshot(shots() / "typed-fb-compose.png");
  ASSERT_TRUE(wd().click(wd().by_text("Đăng ngay")));
  ASSERT_TRUE(wd().wait("document.querySelector('[role=dialog]')", 10s));
  ASSERT_TRUE(wd().click(wd().by_text("Đăng", "[role=dialog] button")));
  Json posts;
  const auto end = std::chrono::steady_clock::now() + 20s;
  do {
    posts = call("fb_list_posts", {{"accountId", world->fb_account}, {"limit", 100}});
  } while (posts.size() < 2 && std::chrono::steady_clock::now() < end && !wd().wait("false", 200ms));
  ASSERT_EQ(posts.size(), 2u) << posts;
  const int64_t d = std::abs(posts[0]["runAt"].get<int64_t>() - posts[1]["runAt"].get<int64_t>());
  EXPECT_NEAR(double(d), 45 * 60.0, 60.0) << posts;
}

// Typed 30 once held 130, 45 held 2045.
TEST_F(TypedScreens, FriendsSettingsTypedAreSaved) {
  ASSERT_TRUE(open_tab("Kết bạn"));
  ASSERT_TRUE(wd().wait_label("Tối đa mỗi ngày", 20s));
  EXPECT_EQ(retyped("Tối đa mỗi ngày", "30"), "30");
  EXPECT_EQ(retyped("Giãn cách (giây)", "45"), "45");
  ASSERT_TRUE(wd().click(wd().by_text("Lưu cài đặt"))) << wd().error();
  ASSERT_TRUE(wd().wait("[...document.querySelectorAll('.toast, .ok')].some((e) => e.textContent.includes('Đã lưu'))",
                        10s));
  const Json s = call("friend_settings", {{"accountId", account()}});
  EXPECT_EQ(s["perDay"], 30) << s;
  EXPECT_EQ(s["gapSecs"], 45) << s;
}

// One click once deleted every row.
TEST_F(TypedScreens, FriendsDeleteAllAsksWithTheCountFirst) {
  const fs::path list = world->home.root / "sdt.csv";
  std::ofstream(list) << "SĐT,Tên\n0912345678,An\n0987654321,Bình\n0911222333,Chi\n";
  const Json imported = call("friend_import_phones", {{"accountId", account()}, {"path", list.string()}});
  ASSERT_EQ(imported.value("added", 0) + imported.value("alreadyListed", 0), 3) << imported;
  const size_t rows = call("friend_list", {{"accountId", account()}}).size();
  ASSERT_GE(rows, 3u);
  // A fresh list: the screen reads it when it opens.
  ASSERT_TRUE(open_tab("Gửi tin"));
  ASSERT_TRUE(open_tab("Kết bạn"));
  Element all = wd().wait_text("Xoá tất cả", "button", 20s);
  ASSERT_TRUE(all);
  ASSERT_TRUE(wd().click(all));
  ASSERT_TRUE(wd().wait("document.querySelector('[role=dialog]')", 5s)) << "no confirmation";
  const std::string asked = wd().text(wd().find("[role=dialog]"));
  EXPECT_NE(asked.find(std::to_string(rows)), std::string::npos) << asked;
  EXPECT_EQ(call("friend_list", {{"accountId", account()}}).size(), rows) << "deleted before the answer";
  // Refused: nothing goes; confirmed: every row goes.
  ASSERT_TRUE(wd().click(wd().by_text("Huỷ", "[role=dialog] button")));
  EXPECT_TRUE(wd().wait("!document.querySelector('[role=dialog]')", 5s));
  EXPECT_EQ(call("friend_list", {{"accountId", account()}}).size(), rows);
  ASSERT_TRUE(wd().click(wd().by_text("Xoá tất cả")));
  ASSERT_TRUE(wd().wait("document.querySelector('[role=dialog] button.danger')", 5s));
  ASSERT_TRUE(wd().click(wd().find("[role=dialog] button.danger")));
  EXPECT_TRUE(wd().wait("!document.querySelector('[role=dialog]')", 5s));
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!call("friend_list", {{"accountId", account()}}).empty() && std::chrono::steady_clock::now() < end)
    wd().wait("false", 200ms);
  EXPECT_TRUE(call("friend_list", {{"accountId", account()}}).empty());
}

// A double click with a group ticked and "Gửi riêng cho từng thành viên…":
// the members are listed from the page before the jobs are made, a longer
// window for a second click. First of the sends: the listing needs the
// account's window, which the other tests' jobs keep busy once they go out.
TEST_F(TypedScreens, DoubleClickOnSendPerMemberMakesOneBatch) {
  const std::string group = "Nhóm Bán Hàng";
  ASSERT_NO_FATAL_FAILURE(compose({group}, "Gửi từng bạn trong nhóm"));
  Element per = wd().wait_label("Gửi riêng cho từng thành viên", 10s);
  ASSERT_TRUE(per);
  if (!wd().selected(per)) ASSERT_TRUE(wd().click(per));
  ASSERT_TRUE(wd().selected(per));
  Json jobs = jobs_of_one(press_send(true, 3000ms));
  ASSERT_FALSE(jobs.empty());
  // Each to a member, through the group, none to the group itself.
  for (const auto& j : jobs) EXPECT_EQ(j["viaGroupName"], group) << j;
}

// Texts with Vietnamese letters and the template's braces typed key by key.
TEST_F(TypedScreens, TextTypedAndRecipientsTickedMakeOneBatchOnOneClick) {
  const std::string text = "{Chào|Xin chào} {name}, hẹn gặp lại!";
  ASSERT_NO_FATAL_FAILURE(compose({"Minh Tuấn", "Thu Hà"}, text));
  Json jobs = jobs_of_one(press_send());
  screenshot(shots() / "typed-send-1.png");
  ASSERT_EQ(jobs.size(), 2u) << jobs;
  for (const auto& j : jobs) EXPECT_EQ(j["text"], text) << j;
}

// Backspace once gave the minimum and the digits typed next were appended (5 held 25).
TEST_F(TypedScreens, RepeatAndItsIntervalTypedAreKept) {
  ASSERT_NO_FATAL_FAILURE(compose({"Quốc Bảo"}, "Nhắc lịch hẹn"));
  Element mode = wd().by_label("Lặp lại");
  ASSERT_TRUE(wd().click(mode));
  ASSERT_TRUE(wd().click(wd().find("select option[value=count]"))) << wd().error();
  EXPECT_EQ(retyped("Số lần lặp lại", "5"), "5");
  EXPECT_EQ(retyped("Cách nhau giữa mỗi lần lặp (phút)", "30"), "30");
  Json jobs = jobs_of_one(press_send());
  ASSERT_EQ(jobs.size(), 5u) << "one job per round";
  std::vector<int64_t> at;
  for (const auto& j : jobs) at.push_back(j["runAt"].get<int64_t>());
  std::sort(at.begin(), at.end());
  for (size_t i = 1; i < at.size(); ++i) EXPECT_NEAR(double(at[i] - at[i - 1]), 1800.0, 60.0) << Json(at);
}

TEST_F(TypedScreens, GapTypedSpacesTheRecipients) {
  ASSERT_NO_FATAL_FAILURE(compose({"Minh Tuấn", "Thu Hà"}, "Hàng mới về"));
  EXPECT_EQ(retyped("Cách nhau giữa mỗi người nhận (giây)", "5"), "5");
  Json jobs = jobs_of_one(press_send());
  ASSERT_EQ(jobs.size(), 2u) << jobs;
  // Up to half a gap of random delay on top.
  const int64_t d = std::abs(jobs[0]["runAt"].get<int64_t>() - jobs[1]["runAt"].get<int64_t>());
  EXPECT_GE(d, 3) << jobs;
  EXPECT_LE(d, 8) << jobs;
}

// A double click once made two batches of the same two jobs.
TEST_F(TypedScreens, DoubleClickOnSendMakesOneBatch) {
  ASSERT_NO_FATAL_FAILURE(compose({"Minh Tuấn", "Thu Hà"}, "Chỉ một lần thôi"));
  EXPECT_EQ(jobs_of_one(press_send(true)).size(), 2u);
}

// Typed 500 once held 1500.
TEST_F(TypedScreens, ExportLimitTypedIsKept) {
  ASSERT_NO_FATAL_FAILURE(wait_contacts());
  ASSERT_TRUE(open_tab("Danh bạ"));
  Element row = wd().wait_find("input[type=checkbox][aria-label=\"Minh Tuấn\"]", 30s);
  ASSERT_TRUE(row);
  if (!wd().selected(row))
    ASSERT_TRUE(wd().click(row));
  ASSERT_TRUE(wd().click(wd().wait_text("Đã chọn (1)", "button", 10s)));
  ASSERT_TRUE(wd().click(wd().wait_text("📤 Xuất hội thoại…", "button", 10s)));
  EXPECT_EQ(retyped("Tối đa số tin", "500"), "500");
  screenshot(shots() / "typed-export-limit.png");
  wd().click(wd().by_text("← Quay lại"));
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  e2e::ensure_desktop(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
