// The Facebook screens of the real front end, in the real shell, against the
// offline Facebook fixture on loopback: a Facebook account added on the
// first-run card logs in and its quiet hours are turned off; on the groups
// screen its joined groups are read from the site and two of the three are
// ticked and handed to compose; there a text is typed, a picture chosen in the
// native file dialog, the gap set to one minute and "Đăng ngay" confirmed; the
// frame opens the schedule screen, where the posting loop's two posts end up
// posted with their links, and a link opens the post in the account's page.
// Every click and keystroke goes through the page's own controls; a
// screenshot is kept of each step.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/assets.h"
#include "base/config.h"
#include "base/logging.h"
#include "e2e/app_run.h"
#include "e2e/chooser.h"
#include "store/db.h"
#include "store/queries_facebook.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAccount = "Tiệm bánh";
constexpr const char* kText = "Chào {name}: bánh mì {mới|nóng} ra lò!";
const std::vector<std::pair<std::string, std::string>> kTicked = {{"1234567890", "Hội làm bánh Hà Nội"},
                                                                   {"2000000000006", "Nhóm riêng đã vào"}};
constexpr const char* kLeftOut = "Yêu mèo Sài Gòn";

fs::path shots() { return fs::path(VIREOLAN_BUILD_DIR) / "e2e-screens"; }

std::string toast_has(const std::string& text) {
  return "[...document.querySelectorAll('.toast')].some((t) => t.textContent.includes(" + Json(text).dump() + "))";
}

std::string first_account(AppState& app) {
  auto l = app.db();
  SQLite::Statement st(l.db, "SELECT id FROM accounts ORDER BY created_at LIMIT 1");
  return st.executeStep() ? st.getColumn(0).getString() : std::string();
}

// Chooses `file` in the open file dialog as a person would: the file
// selected in its folder, then "Open". The shell hears the dialog's own answer.
runtime::Task<Json> choose_file(UiDriver& ui, AppState& app, fs::path file) {
  Json seen = Json::object();
  std::string title;
  for (int i = 0; i < 200 && title.empty(); ++i) {
    title = co_await shell::on_ui(app.shell, [] { return chooser_title(); });
    if (title.empty()) co_await ui.sleep(100ms);
  }
  seen["title"] = title;
  if (title.empty()) co_return seen;
  bool selected = false;
  for (int i = 0; i < 100 && !selected; ++i) {
    selected = co_await shell::on_ui(app.shell, [file] { return chooser_select(file.string()); });
    if (!selected) co_await ui.sleep(100ms);
  }
  seen["selected"] = selected;
  co_await ui.sleep(400ms);
  screenshot(shots() / "fb-screens-4-picture.png");
  // "Open" again while the dialog is still up (it ignores a press before the file is selected).
  bool closed = false;
  for (int i = 0; i < 50 && !closed; ++i) {
    closed = !co_await shell::on_ui(app.shell, [] { return chooser_respond(true); });
    if (!closed) co_await ui.sleep(200ms);
  }
  seen["closed"] = closed;
  co_return seen;
}

int64_t posted_count(AppState& app) {
  auto l = app.db();
  SQLite::Statement st(l.db, "SELECT COUNT(*) FROM fb_posts WHERE status = 'posted'");
  return st.executeStep() ? st.getColumn(0).getInt64() : 0;
}

runtime::Task<void> road(UiDriver& ui, AppState& app, TestClock& clock, Report& report, fs::path picture) {
  using U = UiDriver;
  // Logged in on the fixture: the Facebook tabs open.
  if (!co_await add_first_account(ui, report, kAccount, "Hoặc thêm tài khoản Facebook", "Nhóm")) co_return;
  co_await ui.sleep(2000ms);
  screenshot(shots() / "fb-screens-1-facebook.png");

  // Quiet hours, on by default for a Facebook account, would hold the posts
  // when the suite runs in the evening: turned off on the settings screen.
  const std::string quiet =
      "[...document.querySelectorAll('label.check')].find((l) => l.textContent.includes('Không đăng bài trong khung "
      "giờ im lặng')).querySelector('input')";
  co_await ui.value(U::click_text("Cài đặt", "[role=tab]"));
  report.check("safe hours page", co_await ui.wait(U::click_text("Giờ đăng an toàn"), 20s));
  // Loaded first (the box reads the stored default), so the load cannot undo the click.
  report.check("quiet hours on by default", co_await ui.wait("(() => { try { return " + quiet + ".checked; } catch { "
                                                             "return false; } })()",
                                                             20s));
  co_await ui.value("(() => { const i = " + quiet + "; i.click(); return true; })()");
  report.check("quiet hours unticked", co_await ui.wait("!" + quiet + ".checked", 5s));
  co_await ui.value(U::click_text("Lưu"));
  report.check("quiet hours saved", co_await ui.wait("[...document.querySelectorAll('.ok')].some((e) => "
                                                     "e.textContent === 'Đã lưu')",
                                                     10s));

  // The groups screen: the joined groups read from the site.
  co_await ui.value(U::click_text("Nhóm", "[role=tab]"));
  report.check("sync button", co_await ui.wait(U::click_text("⟳ Đọc từ Facebook"), 20s));
  bool listed = co_await ui.wait("document.querySelectorAll('.fb-groups .contact-row').length === 3", 60s);
  report.check("three groups listed", listed,
               (co_await ui.value("document.querySelectorAll('.fb-groups .contact-row').length")).dump());
  if (!listed) co_return;
  report.put("syncToast", co_await ui.wait(toast_has("nhóm đã tham gia từ Facebook"), 10s)
                              ? co_await ui.value("[...document.querySelectorAll('.toast')].map((t) => "
                                                  "t.textContent).find((t) => t.includes('từ Facebook'))")
                              : Json(nullptr));
  report.put("groupRows", co_await ui.value("[...document.querySelectorAll('.fb-groups .contact-row')].map((r) => ({ "
                                            "name: r.querySelector('.fb-row-name').textContent, open: "
                                            "!!r.querySelector('button[aria-label=\"Mở trang nhóm\"]') }))"));
  for (const auto& [id, name] : kTicked) {
    bool ticked = (co_await ui.value(U::click("input[type=checkbox][aria-label=" + Json("Chọn " + name).dump() + "]"))) ==
                  Json(true);
    report.check("ticked " + name, ticked);
  }
  co_await ui.value(U::click_text("Đã tích (2)"));
  report.check("picked pane", co_await ui.wait("[...document.querySelectorAll('button')].some((b) => "
                                               "b.textContent.trim() === '✍ Soạn bài cho 2 nhóm này' && !b.disabled)",
                                               10s));
  co_await ui.sleep(600ms);
  screenshot(shots() / "fb-screens-2-groups.png");

  // Compose: the two groups handed over, a text, a picture, a one-minute gap.
  co_await ui.value(U::click_text("✍ Soạn bài cho 2 nhóm này"));
  bool composing = co_await ui.wait(
      "document.querySelector('.fb-composer h3') && document.querySelector('.fb-composer h3').textContent.endsWith('vào 2 nhóm')",
      20s);
  report.check("compose opened with two groups", composing);
  if (!composing) co_return;
  report.put("composeHeading", co_await ui.value("document.querySelector('.fb-composer h3').textContent"));
  report.put("composeTicked", co_await ui.value("[...document.querySelectorAll('.fb-compose .contact-row')].filter((r) => "
                                                "r.querySelector('input[type=checkbox]').checked).map((r) => "
                                                "r.querySelector('.fb-row-name').textContent)"));
  co_await ui.value(U::type("textarea[aria-label=\"Nội dung\"]", kText));
  co_await ui.value(U::type(".fb-numbers input[type=number][min=\"1\"]", "1"));
  co_await ui.value(U::type(".fb-numbers input[type=number][min=\"0\"]", "0"));
  co_await ui.sleep(300ms);
  screenshot(shots() / "fb-screens-3-compose.png");
  report.check("picture button", (co_await ui.value(U::click_text("🖼 Thêm ảnh (0/10)"))) == Json(true));
  report.put("chooser", co_await choose_file(ui, app, picture));
  bool attached = co_await ui.wait("[...document.querySelectorAll('.image-list .tag')].some((t) => "
                                   "t.textContent.includes('banh.png'))",
                                   20s);
  report.check("picture attached", attached);
  report.put("summary", co_await ui.value("document.querySelector('[data-testid=compose-summary]').textContent"));
  co_await ui.sleep(400ms);
  screenshot(shots() / "fb-screens-5-ready.png");

  // Post now, confirmed.
  co_await ui.value(U::click_text("Đăng ngay"));
  bool asked = co_await ui.wait("document.querySelector('[role=dialog]')", 10s);
  report.check("confirmation", asked);
  if (!asked) co_return;
  report.put("question", co_await ui.value("document.querySelector('.dialog-message').textContent"));
  co_await ui.sleep(400ms);
  screenshot(shots() / "fb-screens-6-confirm.png");
  co_await ui.value(U::click_text("Đăng", "[role=dialog] button"));

  // The schedule screen: both posts, then both posted by the loop with their links.
  bool schedule = co_await ui.wait(U::tab_open("Lịch đăng") + " && document.querySelector('[data-testid=posts-summary]')", 30s);
  report.check("schedule screen opened", schedule);
  if (!schedule) co_return;
  report.put("queuedToast", co_await ui.wait(toast_has("Đã xếp 2 bài"), 10s)
                                ? co_await ui.value("[...document.querySelectorAll('.toast')].map((t) => "
                                                    "t.textContent).find((t) => t.includes('Đã xếp'))")
                                : Json(nullptr));
  co_await ui.wait("document.querySelectorAll('.jobs-table tr.job-row').length === 2", 20s);
  co_await ui.sleep(500ms);
  screenshot(shots() / "fb-screens-7-queued.png");
  // The second post is due a minute after the first: once the first is
  // posted and the loop has let go of the window, the clock moves on by that
  // minute instead of the suite waiting it out.
  const std::string both_posted = "[...document.querySelectorAll('.jobs-table tr.job-row')].filter((r) => "
                                  "r.children[4].textContent === 'đã đăng' && "
                                  "[...r.querySelectorAll('button')].some((b) => b.textContent === 'Xem bài')).length "
                                  "=== 2";
  const std::string poster = first_account(app);
  bool posted = false, moved = false;
  for (const auto end = std::chrono::steady_clock::now() + 180s; !posted && std::chrono::steady_clock::now() < end;) {
    if (!moved && posted_count(app) == 1 && !app.queue.is_busy(poster)) {
      clock.advance(60s);
      moved = true;
    }
    posted = (co_await ui.value("!!(" + both_posted + ")")) == Json(true);
    if (!posted) co_await ui.sleep(200ms);
  }
  report.check("clock moved past the gap", moved);
  report.check("both posted", posted,
               (co_await ui.value("[...document.querySelectorAll('.jobs-table tr.job-row')].map((r) => "
                                  "r.children[4].textContent)"))
                   .dump());
  report.put("postsSummary", co_await ui.value("document.querySelector('[data-testid=posts-summary]').textContent"));
  // Each row opened: the group and the post's link, as links.
  for (int i = 0; i < 2; ++i)
    co_await ui.value("(() => { const r = document.querySelectorAll('.jobs-table tr.job-row')[" + std::to_string(i) +
                      "]; r.children[2].click(); return true; })()");
  co_await ui.wait("document.querySelectorAll('.jobs-table tr.job-detail').length === 2", 10s);
  report.put("rows", co_await ui.value(
                         "[...document.querySelectorAll('.jobs-table tr.job-row')].map((r) => { const d = "
                         "r.nextElementSibling; const link = d && [...d.querySelectorAll('div')].find((x) => "
                         "x.textContent.startsWith('Link bài:')); return { group: r.children[2].textContent, status: "
                         "r.children[4].textContent, result: r.children[5].textContent, groupLink: !!(d && "
                         "[...d.querySelectorAll('button.link')].some((b) => b.textContent === 'mở nhóm')), postLink: link "
                         "&& link.querySelector('button.link') ? link.querySelector('button.link').textContent : null }; })"));
  co_await ui.sleep(500ms);
  screenshot(shots() / "fb-screens-8-posted.png");

  // A post's link opens it in the account's page, on the Facebook tab, once
  // the loop has let go of the window (a press before that is refused as busy).
  const std::string account = first_account(app);
  for (int i = 0; i < 100 && app.queue.is_busy(account); ++i) co_await ui.sleep(200ms);
  report.put("clicked", co_await ui.value(U::click_text("Xem bài", ".jobs-table tr.job-row button")));
  co_await ui.sleep(1500ms);
  report.put("toastsAfterClick", co_await ui.value("[...document.querySelectorAll('.toast')].map((t) => t.textContent)"));
  bool fb_tab = co_await ui.wait("document.querySelector('[role=tab][aria-selected=true]') && "
                                 "document.querySelector('[role=tab][aria-selected=true]').textContent === 'Facebook'",
                                 20s);
  report.check("Facebook tab after the link", fb_tab);
  Json page = nullptr;
  for (int i = 0; i < 40; ++i) {
    auto got = co_await probe(app, account, "location.pathname");
    page = got ? *got : Json(got.error());
    if (page.is_string() && page.get<std::string>().find("/posts/") != std::string::npos) break;
    co_await ui.sleep(250ms);
  }
  report.put("openedPath", page);
  co_await ui.sleep(1500ms);
  screenshot(shots() / "fb-screens-9-post.png");

  // The Facebook tab's quick navigation goes to the same site.
  report.check("joined groups button", (co_await ui.value(U::click_text("Nhóm đã tham gia"))) == Json(true));
  Json joins = nullptr;
  for (int i = 0; i < 60; ++i) {
    auto got = co_await probe(app, account, "location.origin + location.pathname");
    joins = got ? *got : Json(got.error());
    if (joins.is_string() && joins.get<std::string>().ends_with("/groups/joins/")) break;
    co_await ui.sleep(250ms);
  }
  report.put("quickNavigation", joins);
  co_await ui.sleep(1000ms);
  screenshot(shots() / "fb-screens-10-joined.png");

  // What the store holds.
  {
    auto l = app.db();
    auto posts = db::list_fb_posts(l.db, account, 100);
    report.put("posts", posts ? Json(*posts) : Json(posts.error()));
  }
}

int run_child(const fs::path& out, const fs::path& picture) {
  fs::create_directories(shots());
  Report report;
  return run_ui_road({.name = "e2e facebook screens road",
                      .report_file = out,
                      .road = [&](UiDriver& ui, Program& p) { return road(ui, p.state, p.clock, report, picture); }},
                     report);
}

// A 2x2 PNG.
const unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xfd, 0xd4, 0x9a, 0x73, 0x00, 0x00, 0x00, 0x16, 0x49,
    0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xc0, 0xf0, 0x9f, 0x81, 0x81, 0x81, 0x01, 0x88, 0x18, 0x18,
    0x00, 0x1d, 0xf4, 0x03, 0xfd, 0x0b, 0x34, 0x2c, 0x36, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42,
    0x60, 0x82};

// Every post the fixture server received.
Json site_posts(const FixtureSite& site) {
  Json out = Json::array();
  std::istringstream in(site.proc.output());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("kept ", 0) != 0) continue;
    Json j = Json::parse(line.substr(5), nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

bool one_of(const std::string& text, const std::string& group) {
  return text == "Chào " + group + ": bánh mì mới ra lò!" || text == "Chào " + group + ": bánh mì nóng ra lò!";
}

TEST(FacebookScreens, TwoGroupsTickedComposedWithAPictureArePostedWithTheirLinks) {
  Home home;
  FixtureSite site(home, "tests/fixtures/facebook/server.mjs", {"--scenario", "screens"});
  const std::string origin = site.info.value("origin", "");
  ASSERT_FALSE(origin.empty()) << site.proc.output();
  const fs::path picture = home.root / "anh" / "banh.png";
  fs::create_directories(picture.parent_path());
  std::ofstream(picture, std::ios::binary).write(reinterpret_cast<const char*>(kPng), sizeof kPng);
  const fs::path out = home.root / "road.json";
  fs::create_directories(shots());
  const std::string url = origin + "/?scenario=screens";
  Process app({fs::canonical("/proc/self/exe").string(), "--launch", out.string(), picture.string()},
              home.env({"VIREOLAN_FACEBOOK_URL=" + url, "VIREOLAN_FACEBOOK_MOBILE_URL=" + url, "VIREOLAN_LOG=info"}),
              shots() / "fb-screens.log");
  auto code = app.wait_exit(360s);
  ASSERT_TRUE(code.has_value()) << "the launch did not end\n" << app.output();
  EXPECT_EQ(*code, 0) << app.output();
  std::ifstream in(out);
  Json r = Json::parse(in, nullptr, false);
  ASSERT_TRUE(r.is_object()) << app.output();
  for (auto& c : r["checks"]) EXPECT_TRUE(c["ok"].get<bool>()) << c["name"] << " " << c["detail"];

  // The groups screen read three joined groups, each with its page link
  // (the fixture's loopback site stands in for Facebook).
  EXPECT_EQ(r["syncToast"], "Đã đọc 3 nhóm đã tham gia từ Facebook.");
  ASSERT_EQ(r["groupRows"].size(), 3u) << r["groupRows"];
  for (const auto& g : r["groupRows"]) EXPECT_TRUE(g["open"].get<bool>()) << g;

  // Compose got the two ticked groups; the picture came through the file dialog.
  EXPECT_EQ(r["composeHeading"], std::string("Đăng từ \"") + kAccount + "\" vào 2 nhóm");
  EXPECT_EQ(r["composeTicked"], Json::array({kTicked[0].second, kTicked[1].second})) << r["composeTicked"];
  EXPECT_EQ(r["chooser"], (Json{{"title", "Chọn các tệp"}, {"selected", true}, {"closed", true}}));
  EXPECT_EQ(r["question"], "Đăng ngay vào 2 nhóm, mỗi nhóm cách 1 phút (xong sau khoảng 1 phút)?");
  EXPECT_EQ(r["queuedToast"],
            "Đã xếp 2 bài, bài đầu đăng trong vài giây (tôn trọng giờ im lặng / hạn mức). Theo dõi ở tab Lịch đăng.");

  // The schedule screen: both posted, each with its group and post links.
  EXPECT_NE(r["postsSummary"].get<std::string>().find("0 chờ · 2 đã đăng · 0 lỗi / bỏ qua"), std::string::npos)
      << r["postsSummary"];
  const Json& posts = r["posts"];
  ASSERT_TRUE(posts.is_array() && posts.size() == 2u) << posts;
  ASSERT_EQ(r["rows"].size(), 2u) << r["rows"];
  for (const auto& row : r["rows"]) {
    SCOPED_TRACE(row.dump());
    EXPECT_EQ(row["status"], "đã đăng");
    EXPECT_EQ(row["result"], "có link bài");
    EXPECT_TRUE(row["groupLink"].get<bool>());
    const Json* stored = nullptr;
    for (const auto& p : posts)
      if (p["groupName"] == row["group"]) stored = &p;
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["status"], "posted");
    ASSERT_TRUE((*stored)["postUrl"].is_string());
    EXPECT_EQ(row["postLink"], (*stored)["postUrl"]);
    EXPECT_EQ((*stored)["postUrl"].get<std::string>().rfind(origin + "/groups/", 0), 0u) << *stored;
    EXPECT_EQ((*stored)["images"], Json::array({picture.string()}));
  }

  // The site got one post into each ticked group, with its own text and the
  // picture, and none into the group left out.
  const Json kept = site_posts(site);
  ASSERT_EQ(kept.size(), 2u) << site.proc.output();
  for (const auto& [id, name] : kTicked) {
    SCOPED_TRACE(name);
    int n = 0;
    for (const auto& p : kept) {
      if (p["group"] != id) continue;
      ++n;
      EXPECT_TRUE(one_of(p["text"], name)) << p["text"];
      ASSERT_EQ(p["images"].size(), 1u) << p;
      EXPECT_EQ(p["images"][0]["name"], "banh.png");
    }
    EXPECT_EQ(n, 1) << kept;
  }
  for (const auto& p : kept) EXPECT_EQ(p["text"].get<std::string>().find(kLeftOut), std::string::npos) << p;

  // "Xem bài" brought the account's page to the post.
  ASSERT_TRUE(r["openedPath"].is_string()) << r["openedPath"];
  EXPECT_EQ(r["quickNavigation"], origin + "/groups/joins/");
  EXPECT_EQ(r["clicked"], true);
  EXPECT_NE(r["openedPath"].get<std::string>().find("/posts/"), std::string::npos)
      << r["openedPath"] << " " << r["toastsAfterClick"];
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--launch") return e2e::run_child(argv[2], argv[3]);
  e2e::ensure_desktop(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
