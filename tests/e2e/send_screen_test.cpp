// The first road of a person through the real front end, in the real shell,
// against the offline Zalo fixture on loopback: an account added on the
// first-run card logs in and synchronises its contacts; on the send screen
// three conversations are ticked, a message with a random alternative is
// typed, the gap set to 5 s and "Gửi ngay" pressed; the frame opens the jobs
// screen, whose batch reaches 3/3, and the fixture's conversations hold the
// three messages. Then sending is paused and resumed with the switch and the
// sent jobs are cleared. Every click and keystroke goes through the page's own
// controls; a screenshot is kept of each step, the last one of the account's
// page with the conversation the batch wrote to last.
#include <gtest/gtest.h>

#include <fstream>

#include "app/assets.h"
#include "base/config.h"
#include "base/logging.h"
#include "e2e/app_run.h"
#include "store/db.h"
#include "store/queries_jobs.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kText = "{Chào|Xin chào} {name}, hẹn gặp lại!";
const std::vector<std::pair<std::string, std::string>> kTargets = {
    {"200000000001", "Minh Tuấn"}, {"200000000002", "Thu Hà"}, {"200000000003", "Quốc Bảo"}};

fs::path shots() { return fs::path(VIREOLAN_BUILD_DIR) / "e2e-screens"; }

int64_t contact_count(AppState& app) {
  auto l = app.db();
  SQLite::Statement st(l.db, "SELECT COUNT(*) FROM contacts");
  return st.executeStep() ? st.getColumn(0).getInt64() : 0;
}

std::string first_account(AppState& app) {
  auto l = app.db();
  SQLite::Statement st(l.db, "SELECT id FROM accounts ORDER BY created_at LIMIT 1");
  return st.executeStep() ? st.getColumn(0).getString() : std::string();
}

runtime::Task<void> road(UiDriver& ui, AppState& app, Report& report) {
  using U = UiDriver;
  // Logged in on the fixture: the tabs open; the first synchronisation fills the contacts.
  if (!co_await add_first_account(ui, report, "Shop A", "Thêm tài khoản Zalo & đăng nhập", "Gửi tin")) co_return;
  const auto t0 = std::chrono::steady_clock::now();
  while (contact_count(app) < 3 && std::chrono::steady_clock::now() - t0 < 90s) co_await ui.sleep(250ms);
  report.check("contacts synchronised", contact_count(app) >= 3, std::to_string(contact_count(app)));
  // Its toast gone before the screen's own are read.
  co_await ui.toast_gone("Đã tự đồng bộ");

  co_await ui.value(U::click_text("Gửi tin", "[role=tab]"));
  bool listed = co_await ui.wait("document.querySelectorAll('.contact-row').length >= 3", 30s);
  report.check("recipients listed", listed);
  if (!listed) co_return;
  for (const auto& [id, name] : kTargets) {
    bool ticked = (co_await ui.value(U::click("input[type=checkbox][aria-label=" + Json(name).dump() + "]"))) ==
                  Json(true);
    report.check("ticked " + name, ticked);
  }
  co_await ui.value(U::type("textarea[aria-label=\"Nội dung tin nhắn\"]", kText));
  co_await ui.value(U::type("input[type=number][min=\"2\"]", "5"));
  co_await ui.wait("document.querySelector('h3').textContent.endsWith('tới 3 người')", 10s);
  report.put("heading", co_await ui.value("document.querySelector('h3').textContent"));
  report.put("summary", co_await ui.value("document.querySelector('[data-testid=send-summary]').textContent"));
  co_await ui.sleep(800ms);
  screenshot(shots() / "send-road-1-form.png");

  co_await ui.keep_toasts();
  report.check("sent", (co_await ui.value(U::click_text("Gửi ngay"))) == Json(true));
  bool jobs_tab = co_await ui.wait("document.querySelector('.jobs-view')", 30s);
  report.check("jobs screen opened", jobs_tab);
  // The toast comes with the answer to the press, which may land after the
  // screen changed.
  report.put("toast", co_await ui.toast("lệnh gửi", 30s));
  co_await ui.wait("document.querySelector('[data-testid^=batch-]')", 20s);
  co_await ui.sleep(500ms);
  screenshot(shots() / "send-road-2-jobs.png");

  bool all_sent = co_await ui.wait(
      "[...document.querySelectorAll('[data-testid^=batch-]')].some((e) => e.textContent.includes('3/3 đã gửi'))", 150s);
  report.check("batch 3/3", all_sent);
  co_await ui.sleep(800ms);
  report.put("batch", co_await ui.value("document.querySelector('[data-testid^=batch-]').textContent"));
  report.put("summaryJobs", co_await ui.value("document.querySelector('[data-testid=jobs-summary]').textContent"));
  screenshot(shots() / "send-road-3-done.png");
  // What went out, as the store saw it.
  {
    auto l = app.db();
    auto jobs = db::list_jobs(l.db, std::nullopt, std::nullopt, 100);
    report.put("jobs", jobs ? Json(*jobs) : Json(jobs.error()));
  }

  // Pause and resume through the switch, then clear what went out.
  co_await ui.value(U::click_text("⏸ Tạm dừng gửi"));
  bool paused = co_await ui.wait("document.querySelector('.jobs-part .notice') && "
                                 "document.querySelector('.jobs-part .notice').textContent.includes('đang tạm dừng')",
                                 20s);
  report.check("paused", paused);
  co_await ui.sleep(500ms);
  screenshot(shots() / "send-road-4-paused.png");
  co_await ui.value(U::click_text("▶ Tiếp tục gửi"));
  report.check("resumed", co_await ui.wait("!document.querySelector('.jobs-part .notice')", 20s));
  co_await ui.value(U::click_text("Xoá lịch đã gửi"));
  bool asked = co_await ui.wait("document.querySelector('[role=dialog]')", 10s);
  report.put("clearQuestion", co_await ui.value("document.querySelector('.dialog-message').textContent"));
  co_await ui.keep_toasts();
  if (asked) co_await ui.value(U::click_text("Xoá", "[role=dialog] button"));
  report.check("cleared", co_await ui.wait("document.querySelector('.jobs-table td.empty')", 20s));
  report.put("clearToast", co_await ui.toast("Đã xoá", 20s));

  // The account's own page, with the last conversation the batch wrote to.
  co_await ui.value(U::click_text("Zalo", "[role=tab]"));
  co_await ui.wait("document.querySelector('[data-testid=zalo-placeholder]')", 10s);
  co_await ui.sleep(2000ms);
  screenshot(shots() / "send-road-5-conversation.png");

  // And as the fixture's page saw it.
  const std::string account = first_account(app);
  auto sent = co_await probe(app, account, "window.__fixture.sent()");
  report.put("sentInPage", sent ? *sent : Json(sent.error()));
}

int run_child(const fs::path& out) {
  fs::create_directories(shots());
  Report report;
  return run_ui_road({.name = "e2e send road",
                      .report_file = out,
                      .road = [&](UiDriver& ui, Program& p) { return road(ui, p.state, report); }},
                     report);
}

TEST(SendScreen, ThreeConversationsThroughTheScreensReachThreeOfThree) {
  Home home;
  FixtureSite site(home, "tests/e2e/sending_site.mjs", kAppAtLoad);
  ASSERT_FALSE(site.chat.empty()) << site.proc.output();
  const fs::path out = home.root / "road.json";
  fs::create_directories(shots());
  Process app({fs::canonical("/proc/self/exe").string(), "--launch", out.string()},
              home.env({"VIREOLAN_ZALO_URL=" + site.chat, "VIREOLAN_ZALO_LOGIN_URL=" + site.login, "VIREOLAN_LOG=info"}),
              shots() / "send-road.log");
  auto code = app.wait_exit(360s);
  ASSERT_TRUE(code.has_value()) << "the launch did not end\n" << app.output();
  EXPECT_EQ(*code, 0) << app.output();
  std::ifstream in(out);
  Json r = Json::parse(in, nullptr, false);
  ASSERT_TRUE(r.is_object()) << app.output();
  for (auto& c : r["checks"]) EXPECT_TRUE(c["ok"].get<bool>()) << c["name"] << " " << c["detail"];

  EXPECT_EQ(r["heading"], "Gửi từ \"Shop A\" tới 3 người");
  EXPECT_EQ(r["toast"], "Đã tạo 3 lệnh gửi. Theo dõi ở tab Lịch gửi.");
  EXPECT_NE(r["batch"].get<std::string>().find("3/3 đã gửi"), std::string::npos) << r["batch"];
  EXPECT_EQ(r["summaryJobs"], "0 chờ · 3 xong · 0 lỗi");
  EXPECT_EQ(r["clearQuestion"], "Xoá tất cả lệnh đã gửi (3)?");
  EXPECT_EQ(r["clearToast"], "Đã xoá 3 lệnh");
  const Json& jobs = r["jobs"];
  ASSERT_TRUE(jobs.is_array() && jobs.size() == 3u) << jobs;
  std::vector<int64_t> run_at;
  for (const auto& [id, name] : kTargets) {
    SCOPED_TRACE(name);
    const Json* job = nullptr;
    for (const auto& j : jobs)
      if (j["targetId"] == id) job = &j;
    ASSERT_TRUE(job) << jobs;
    EXPECT_EQ((*job)["status"], "done") << *job;
    EXPECT_EQ((*job)["text"], kText);
    run_at.push_back((*job)["runAt"].get<int64_t>());
    const std::string sent = (*job)["sentText"].is_string() ? (*job)["sentText"].get<std::string>() : "";
    EXPECT_TRUE(sent == "Chào " + name + ", hẹn gặp lại!" || sent == "Xin chào " + name + ", hẹn gặp lại!") << sent;
    int times = 0;
    for (const auto& s : r["sentInPage"]) times += s.value("convId", "") == id && s.value("text", "") == sent;
    EXPECT_EQ(times, 1) << r["sentInPage"];
  }
  // The gap typed on the screen: one recipient every 5 s, each with up to
  // half a gap of random delay (the default gap of 8 s would give 8 to 12).
  std::sort(run_at.begin(), run_at.end());
  for (size_t i = 1; i < run_at.size(); ++i) {
    EXPECT_GE(run_at[i] - run_at[i - 1], 3) << Json(run_at);
    EXPECT_LE(run_at[i] - run_at[i - 1], 7) << Json(run_at);
  }
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--launch") return e2e::run_child(argv[2]);
  e2e::ensure_desktop(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
