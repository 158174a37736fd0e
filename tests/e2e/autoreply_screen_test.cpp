// The auto-reply screen of the real front end in the real shell, against the
// offline Zalo fixture site on loopback: the account's seeded rules are
// deleted through the screen, one rule is written in its editor (a variable
// chip, a scope, a cooldown of 1.5 minutes) and saved, auto-reply is switched
// on with the screen's switch, and a message the fixture delivers into a
// conversation gets the rule's reply there, once, while the reply's row
// appears in the screen's log. A screenshot is kept of each step.
//
// The ui view is driven by evaluating script in it (UiDriver).
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/assets.h"
#include "base/config.h"
#include "base/logging.h"
#include "bridge/bridge.h"
#include "e2e/app_run.h"
#include "e2e/harness.h"
#include "settings/settings.h"
#include "store/queries_accounts.h"
#include "store/queries_autoreply.h"

namespace e2e {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

fs::path shots() { return fs::path(VIREOLAN_BUILD_DIR) / "e2e-screens"; }

// Quốc Bảo's conversation of the basic scenario; he writes in during the test.
constexpr const char* kWriter = "200000000003";
constexpr const char* kWriterName = "Quốc Bảo";
constexpr const char* kIncoming = "Cho mình hỏi GIÁ bao nhiêu vậy?";
constexpr const char* kKeywords = "giá, ship";

const char* kToast = "(document.querySelector('.toast') || {}).textContent || ''";
const char* kRuleCount = "document.querySelectorAll('.rule-item[data-id]').length";
std::string form(const std::string& sel) { return "[data-testid=rule-form] " + sel; }

struct Driver {
  AppState& app;
  Report& report;
  UiDriver& ui;
};

runtime::Task<void> pause(AppState& app, std::chrono::milliseconds d) { co_await app.clock.sleep(d); }

// Acts as soon as it can (a login, a load), then waits for `done`; a named check.
runtime::Task<bool> step(Driver& d, const std::string& name, const std::string& action, const std::string& done,
                         std::chrono::milliseconds limit = 60s) {
  bool acted = false;
  for (auto end = std::chrono::steady_clock::now() + limit; !acted && std::chrono::steady_clock::now() < end;) {
    acted = co_await d.ui.value(action) == Json(true);
    if (!acted) co_await pause(d.app, 250ms);
  }
  bool ok = acted && co_await d.ui.wait(done, limit);
  d.report.check(name, ok, acted ? "" : "could not act");
  co_return ok;
}

std::string account_id(AppState& app) {
  auto lk = app.db();
  auto accounts = db::list_accounts(lk.db);
  return accounts && !accounts->empty() ? accounts->front().id : std::string();
}

runtime::Task<void> drive(Driver& d) {
  using U = UiDriver;
  AppState& app = d.app;
  bool card = co_await d.ui.wait("document.querySelector('input[placeholder^=\"Tên gợi nhớ\"]')", 60s);
  d.report.check("first-run card", card);
  if (!card) co_return;
  d.ui.run("window.__VIREOLAN_INTERNALS__.invoke('add_account', {name: 'Shop A', kind: 'zalo'});");
  // Logged in: the tab unlocks; the new account's seeded rules are listed.
  if (!co_await step(d, "auto-reply tab", U::click_text("Trả lời tự động", "[role=tab]"),
                     std::string(kRuleCount) + " > 0", 120s))
    co_return;
  co_await pause(app, 500ms);
  const std::string account = account_id(app);
  d.report.put("seeded", co_await d.ui.value(kRuleCount));
  d.report.put("firstSeed", co_await d.ui.value("document.querySelector('.rule-item strong').textContent"));
  screenshot(shots() / "autoreply-1-seeded.png");

  // The seeds also answer common words, and the oldest rule wins: all go.
  const Json seeded = co_await d.ui.value(kRuleCount);
  for (int left = seeded.is_number() ? seeded.get<int>() : 0; left > 0; --left) {
    if (!co_await step(d, "delete question", U::click_text("Xoá", ".rule-item[data-id] button"),
                       "document.querySelector('[role=dialog]')", 10s))
      co_return;
    if (!d.report.has("deleteQuestion"))
      d.report.put("deleteQuestion", co_await d.ui.value("document.querySelector('.dialog-message').textContent"));
    if (!co_await step(d, "deleted", U::click_text("Xoá", "[role=dialog] button"),
                       std::string(kRuleCount) + " === " + std::to_string(left - 1), 10s))
      co_return;
  }
  d.report.check("no rule left", co_await d.ui.wait("document.body.textContent.includes('Chưa có luật nào.')", 10s));

  // A new rule through the editor.
  if (!co_await step(d, "editor", U::click_text("+ Thêm luật"), "document.querySelector('[data-testid=rule-form]')"))
    co_return;
  co_await d.ui.value(U::type(form("textarea[placeholder^=\"giá\"]"), kKeywords));
  co_await d.ui.value(U::type(form("textarea[placeholder^=\"{Chào\"]"), "{Dạ|Vâng}"));
  co_await d.ui.value(U::click_text("{name}", form(".chip")));
  co_await d.ui.value(U::choose(form(".pair label:last-child select"), "friend"));
  co_await d.ui.value(U::type(form("input[type=number]"), "1.5"));
  co_await pause(app, 300ms);
  d.report.put("typedReply", co_await d.ui.value("document.querySelector(" +
                                                 Json(form("textarea[placeholder^=\"{Chào\"]")).dump() + ").value"));
  screenshot(shots() / "autoreply-2-editor.png");
  if (!co_await step(d, "rule saved", U::click_text("Lưu luật"),
                     "!document.querySelector('[data-testid=rule-form]') && " + std::string(kRuleCount) + " === 1"))
    co_return;
  d.report.put("ruleLine", co_await d.ui.value("document.querySelector('.rule-item[data-id] div').textContent"));

  // Switched on with the screen's switch.
  if (!co_await step(d, "switched on", U::click(".autoreply-view .toggle input"),
                     "document.querySelector('.autoreply-view .toggle-label').textContent === 'Đang bật'"))
    co_return;
  co_await pause(app, 1000ms);
  d.report.put("toastAfterSwitch", co_await d.ui.value(kToast));
  {
    auto lk = app.db();
    d.report.put("enabledStored", settings::load(lk.db, account).autoReplyEnabled);
    auto rules = db::list_auto_replies(lk.db, account);
    d.report.put("rules", rules ? Json(*rules) : Json(rules.error()));
  }

  // The loop's first visit after the switch reads what is already there
  // without answering it; someone writes in after it, and the loop answers.
  const int64_t on_at = app.clock.now();
  bool visited = false;
  for (auto end = std::chrono::steady_clock::now() + 60s; !visited && std::chrono::steady_clock::now() < end;) {
    for (const auto& h : app.queue.snapshot().history)
      visited = visited || (h.accountId == account && h.note == "Đang trả lời tự động" && h.started > on_at);
    if (!visited) co_await pause(app, 250ms);
  }
  d.report.check("visited after the switch", visited);
  auto received = co_await probe(app, account,
                                 "window.__fixture.receive(" + bridge::compact(kWriter) + ", " +
                                     bridge::compact(kIncoming) + ")");
  d.report.check("delivered", static_cast<bool>(received), received ? received->dump() : received.error());
  bool logged = co_await d.ui.wait("document.querySelectorAll('.log-row').length > 0", 90s);
  d.report.check("log row shown", logged);
  co_await pause(app, 12s);  // two more passes: nothing more goes out
  d.report.put("logRows", co_await d.ui.value("[...document.querySelectorAll('.log-row')].map((r) => "
                                              "[...r.children].map((c) => c.textContent))"));
  d.report.put("summary", co_await d.ui.value("document.querySelector('[data-testid=autoreply-summary]').textContent"));
  screenshot(shots() / "autoreply-3-replied.png");
  auto sent = co_await probe(app, account, "window.__fixture.sent()");
  d.report.put("sentInPage", sent ? *sent : Json(sent.error()));
}

int run_child(const fs::path& report_file) {
  fs::create_directories(shots());
  Report report;
  std::unique_ptr<Driver> driver;
  return run_ui_road({.name = "e2e auto-reply screen",
                      .report_file = report_file,
                      .road =
                          [&](UiDriver& ui, Program& p) {
                            driver = std::make_unique<Driver>(Driver{p.state, report, ui});
                            return drive(*driver);
                          }},
                     report);
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AutoReplyScreen, ARuleSavedAndSwitchedOnOnTheScreenAnswersAnIncomingMessage) {
  Home home;
  FixtureSite site(home, "tests/fixtures/zalo/server.mjs", {"--scenario", "basic", "--boot-ms", "0"});
  ASSERT_FALSE(site.chat.empty()) << site.proc.output();
  const fs::path report_file = home.root / "report.json";
  fs::create_directories(shots());
  {
    Process app({fs::canonical("/proc/self/exe").string(), "--launch", report_file.string()},
                home.env({"VIREOLAN_ZALO_URL=" + site.chat, "VIREOLAN_ZALO_LOGIN_URL=" + site.login,
                          "VIREOLAN_LOG=info"}),
                shots() / "autoreply-screen.log");
    auto code = app.wait_exit(340s);
    ASSERT_TRUE(code.has_value()) << app.output();
    EXPECT_EQ(*code, 0) << app.output();
  }
  Json r = Json::parse(read(report_file), nullptr, false);
  ASSERT_TRUE(r.is_object()) << read(report_file);
  SCOPED_TRACE(r.dump(1));
  for (auto& c : r["checks"]) EXPECT_TRUE(c["ok"].get<bool>()) << c["name"] << " " << c["detail"];

  EXPECT_EQ(r["seeded"], 9);
  // The question names the first keyword of the first rule alone.
  const std::string first_seed = r["firstSeed"];
  const std::string first_piece = first_seed.substr(0, first_seed.find(" · "));
  EXPECT_EQ(r["deleteQuestion"], "Xoá luật \"" + first_piece + "\"?");
  EXPECT_EQ(r["typedReply"], "{Dạ|Vâng} {name}");

  // The store holds the rule as the editor made it, and the switch.
  ASSERT_TRUE(r["rules"].is_array() && r["rules"].size() == 1u) << r["rules"];
  const Json& rule = r["rules"][0];
  EXPECT_EQ(rule["keywords"], kKeywords);
  EXPECT_EQ(rule["matchMode"], "contains");
  EXPECT_EQ(rule["scope"], "friend");
  EXPECT_EQ(rule["reply"], "{Dạ|Vâng} {name}");
  EXPECT_EQ(rule["cooldownSecs"], 90);
  EXPECT_EQ(rule["enabled"], true);
  EXPECT_EQ(r["ruleLine"], "giá · ship · Chứa từ khoá · Chỉ bạn bè · nghỉ 2 phút/người");
  EXPECT_EQ(r["enabledStored"], true);
  // A rule is on: no missing-rule hint.
  EXPECT_EQ(r["toastAfterSwitch"].get<std::string>().find("chưa có luật"), std::string::npos);

  // One reply went out, in the writer's conversation, and the screen shows its row.
  const Json& sent = r["sentInPage"];
  ASSERT_TRUE(sent.is_array() && sent.size() == 1u) << sent;
  EXPECT_EQ(sent[0]["convId"], kWriter);
  const std::string text = sent[0]["text"];
  EXPECT_TRUE(text == std::string("Dạ ") + kWriterName || text == std::string("Vâng ") + kWriterName) << text;
  const Json& rows = r["logRows"];
  ASSERT_TRUE(rows.is_array() && rows.size() == 1u) << rows;
  EXPECT_EQ(rows[0][1], kWriterName);
  EXPECT_EQ(rows[0][2], kIncoming);
  EXPECT_EQ(rows[0][3], text);
  EXPECT_EQ(r["summary"], "Hôm nay đã trả lời 1 tin · 1/1 luật đang bật · tool đọc tin chưa đọc mỗi 5 giây khi "
                          "cửa sổ Zalo đang mở");
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--launch") return e2e::run_child(argv[2]);
  e2e::ensure_desktop(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
