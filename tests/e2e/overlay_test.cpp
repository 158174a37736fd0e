// The thread bar in the real program, on the private display with the offline
// Zalo fixture site as the Zalo site: a front-end page adds an account; once
// it is signed in a conversation is opened in its page and the bar shows the
// note and tag the core holds for it; choosing an auto-reply template in the
// bar stores the override and the front end hears `thread-autoreply`; "Gửi
// sau…" with a custom time creates a job that the sending loop then sends into
// that conversation. Screenshots are left under build/e2e-screens/.
#include <gtest/gtest.h>

#include "base/config.h"
#include "base/logging.h"
#include "bridge/bridge.h"
#include "bridge/windows.h"
#include "contacts/thread_ui.h"
#include "e2e/app_run.h"
#include "sending/templates.h"
#include "store/queries_contacts.h"
#include "store/queries_jobs.h"

namespace e2e {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

fs::path screens_dir() { return fs::path(VIREOLAN_BUILD_DIR) / "e2e-screens"; }

constexpr const char* kThuHa = "200000000002";
constexpr const char* kNote = "Size M, giao Q3 sau 18h";
constexpr const char* kTag = "Khách quen";
constexpr const char* kTemplate = "Giá sỉ";
constexpr const char* kLater = "Dạ chị Thu Hà, mai shop giao áo size M ạ (e2e)";

constexpr const char* kUiPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><script type="module" src="/m.js"></script>
<link rel="stylesheet" href="/ui.css"></head><body></body></html>
)";
// The front end: adds the account, shows its page, and reports what it hears.
constexpr const char* kUiScript = R"(
const I = window.__VIREOLAN_INTERNALS__;
const report = (what, value) => I.invoke("report", { what, value });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
for (const name of ["thread-autoreply", "jobs-changed", "bridge-event"]) I.listen(name, (e) => report(name, e.payload));
(async () => {
  const account = await I.invoke("add_account", { name: "Bán hàng" });
  await report("account", account.id);
  for (let i = 0; i < 240; i++) {
    const st = await I.invoke("zalo_status", { accountId: account.id }).catch(() => null);
    if (st && st.loggedIn) break;
    await sleep(250);
  }
  await I.invoke("set_zalo_viewport", { accountId: account.id, x: 0, y: 0, w: 1200, h: 760, visible: true });
  await report("ready", true);
})().catch((e) => report("error", String((e && e.message) || e)));
)";

// The thread bar's items as texts, null without a bar.
constexpr const char* kBarTexts =
    "(function () { var b = document.getElementById('za-head'); return b ? [].map.call(b.children, "
    "function (c) { return c.textContent; }) : null; })()";

runtime::Task<void> pause(AppState& app, std::chrono::milliseconds d) { co_await app.clock.sleep(d); }

// Asks the page until `ok` holds or the limit runs out; the last value.
runtime::Task<Json> page_until(AppState& app, std::string account, std::string expr,
                               std::function<bool(const Json&)> ok, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  Json v;
  for (;;) {
    auto got = co_await probe(app, account, expr);
    v = got ? *got : Json(got.error());
    if (ok(v) || std::chrono::steady_clock::now() > end) co_return v;
    co_await pause(app, 250ms);
  }
}

runtime::Task<bool> reported(AppState& app, Reports& reports, std::string what, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (reports.count(what) == 0) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await pause(app, 100ms);
  }
  co_return true;
}

void in_page(AppState& app, const std::string& account, const std::string& script) {
  app.shell.evaluate(bridge::window_label(account), script, [](Result<void>) {});
}

// A press of the user's pointer on the element `el` (an expression) of the
// account's page: the overlay acts only on the user's own input. Then waits
// until `after` (an expression) holds in the page.
runtime::Task<bool> press(gtkshell::GtkShell& sh, AppState& app, std::string account, std::string el,
                          std::string after = "true") {
  auto at = co_await probe(app, account, centre_of(el));
  if (!at || !press_view(sh, bridge::window_label(account), *at)) co_return false;
  Json v = co_await page_until(app, account, "!!(" + after + ")", [](const Json& x) { return x == true; }, 10s);
  co_return v == true;
}

runtime::Task<void> shot(const std::string& name) {
  const fs::path png = screens_dir() / name;
  bool ok = co_await runtime::on_own_thread([png] { return screenshot(png); });
  EXPECT_TRUE(ok) << png;
  std::printf("screenshot: %s\n", png.c_str());
}

std::vector<db::Job> jobs_of(AppState& app, const std::string& account) {
  auto lk = app.db();
  auto r = db::list_jobs(lk.db, account, std::nullopt, -1);
  return r ? *r : std::vector<db::Job>{};
}

runtime::Task<void> drive(gtkshell::GtkShell& sh, AppState& app, TestClock& clock, Reports& reports) {
  fs::create_directories(screens_dir());
  if (!co_await reported(app, reports, "ready", 120s)) {
    ADD_FAILURE() << "the account never signed in: " << reports.wait("error", nullptr, 1, 0s).value_or(Json());
    co_return;
  }
  const std::string id = reports.wait("account")->get<std::string>();
  // The first contact sync leaves the page on its contacts tab: the
  // conversation is opened once it has ended.
  for (int i = 0; i < 600 && !first_sync_done(app, id); ++i) co_await pause(app, 250ms);
  if (!first_sync_done(app, id)) {
    ADD_FAILURE() << "the first contact sync never ended";
    co_return;
  }

  // What the core knows about the conversation before it is opened.
  {
    auto lk = app.db();
    EXPECT_TRUE(db::set_thread_note(lk.db, id, kThuHa, kNote).ok());
    EXPECT_TRUE(db::set_contacts_tag(lk.db, id, {kThuHa}, kTag, true).ok());
  }
  templates::TemplateDraft draft;
  draft.accountId = id;
  draft.name = kTemplate;
  draft.text = "Dạ giá sỉ từ 10 áo là 90k/áo ạ";
  auto tpl = templates::save_template(app, draft);
  EXPECT_TRUE(tpl.ok()) << tpl.error();
  if (!tpl) co_return;

  // Opening the conversation: the bar asks the core and shows its answer.
  in_page(app, id, "window.__fixture.app.openConversation(" + bridge::compact(kThuHa) + ");");
  const Json expected_bar = Json::array(
      {"🤖 Tự trả lời: theo luật chung (đang tắt)", "📝 Ghi chú •", "📤 Xuất hội thoại", kTag, kNote});
  Json bar = co_await page_until(app, id, kBarTexts, [&](const Json& v) { return v == expected_bar; });
  EXPECT_EQ(bar, expected_bar);
  EXPECT_EQ(reports.count("bridge-event",
                          [](const Json& e) { return e.is_object() && e.value("kind", "") == "thread-open"; }),
            0u)
      << "the bar's own events are not relayed";
  co_await pause(app, 400ms);
  co_await shot("overlay-thread-bar.png");

  // The auto-reply choice: "on" with the template, saved from the popover.
  EXPECT_TRUE(co_await press(sh, app, id, "document.querySelector('#za-head .za-auto')",
                             "document.querySelector('.za-pop select')"))
      << "no auto-reply popover";
  in_page(app, id,
          "document.querySelector('.za-pop input[value=on]').click();"
          "document.querySelector('.za-pop select').value = " +
              bridge::compact("tpl:" + tpl->id) + ";");
  EXPECT_TRUE(co_await press(sh, app, id, "document.querySelector('.za-pop .za-primary')",
                             "!document.querySelector('.za-pop')"));
  EXPECT_TRUE(co_await reported(app, reports, "thread-autoreply", 20s)) << "no thread-autoreply";
  if (auto heard = reports.wait("thread-autoreply", nullptr, 1, 0s)) EXPECT_EQ(*heard, (Json{{"accountId", id}}));
  auto overrides = thread_ui::list_thread_autoreply(app, id);
  EXPECT_TRUE(overrides.ok());
  if (overrides) {
    EXPECT_EQ(Json(*overrides).dump(),
              Json::array({Json{{"targetId", kThuHa},
                                {"targetName", "Thu Hà"},
                                {"mode", "on"},
                                {"label", std::string("mẫu \"") + kTemplate + "\""},
                                {"updatedAt", overrides->empty() ? 0 : overrides->front().updatedAt}}})
                  .dump());
  }
  const std::string on_label = std::string("🤖 Tự trả lời: bật: mẫu \"") + kTemplate + "\"";
  bar = co_await page_until(app, id, kBarTexts, [&](const Json& v) { return v.is_array() && !v.empty() && v[0] == on_label; });
  EXPECT_EQ(bar.is_array() && !bar.empty() ? bar[0] : Json(), on_label);

  // Send later: the composer's text at a time 40 s ahead.
  Json fill = Json::object();
  fill["text"] = kLater;
  auto filled = co_await app.bridge.call(id, "fillComposer", fill, 15s);
  EXPECT_TRUE(filled.ok()) << filled.error();
  const int64_t asked_at = app.clock.now();
  EXPECT_TRUE(co_await press(sh, app, id, "document.querySelector('#za-quick .za-later')",
                             "document.querySelector('.za-pop .za-when')"))
      << "no send-later popover";
  in_page(app, id,
          "(function () { var d = new Date(Date.now() + 40000), p = function (n) { return (n < 10 ? '0' : '') + n; };"
          "document.querySelector('.za-pop .za-when').value = d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + "
          "p(d.getDate()) + 'T' + p(d.getHours()) + ':' + p(d.getMinutes()) + ':' + p(d.getSeconds()); })();");
  EXPECT_TRUE(co_await press(sh, app, id, "document.querySelector('.za-pop .za-primary')"));
  Json toast = co_await page_until(
      app, id,
      "[document.getElementById('za-toast') && document.getElementById('za-toast').textContent, "
      "document.querySelector('#richInput').innerText.trim()]",
      [](const Json& v) { return v.is_array() && v[0].is_string() && v[0].get<std::string>().find("Đã lên lịch") == 0; },
      20s);
  EXPECT_TRUE(toast.is_array()) << toast;
  if (!toast.is_array()) co_return;
  EXPECT_EQ(toast[0].get<std::string>().rfind("Đã lên lịch gửi cho Thu Hà lúc ", 0), 0u) << toast;
  EXPECT_EQ(toast[1], "") << "the composer is emptied after scheduling";
  co_await shot("overlay-scheduled.png");

  auto made = jobs_of(app, id);
  EXPECT_EQ(made.size(), 1u);
  if (made.size() != 1) co_return;
  EXPECT_EQ(made[0].targetId, kThuHa);
  EXPECT_EQ(made[0].text, kLater);
  EXPECT_GE(made[0].runAt, asked_at + 30);
  EXPECT_LE(made[0].runAt, asked_at + 50);
  EXPECT_GE(reports.count("jobs-changed"), 1u);

  // The sending loop sends it when its time comes, into that conversation:
  // the clock moves on to that time (once the window is idle) rather than
  // the suite waiting 40 s for it.
  const auto end = std::chrono::steady_clock::now() + 180s;
  bool moved = false;
  while (std::chrono::steady_clock::now() < end) {
    if (!moved && !app.queue.is_busy(id)) {
      clock.advance(std::chrono::seconds(std::max<int64_t>(0, made[0].runAt - app.clock.now() + 1)));
      moved = true;
    }
    made = jobs_of(app, id);
    if (!made.empty() && (made[0].status == "done" || made[0].status == "failed")) break;
    co_await pause(app, 500ms);
  }
  EXPECT_EQ(made.size(), 1u);
  if (made.size() != 1) co_return;
  EXPECT_EQ(made[0].status, "done") << made[0].error.value_or("");
  EXPECT_GE(made[0].sentAt.value_or(0), made[0].runAt);
  auto sent = co_await probe(app, id, "window.__fixture.sent().map(function (m) { return [m.convId, m.text]; })");
  EXPECT_TRUE(sent.ok());
  if (sent) EXPECT_EQ(*sent, Json::array({Json::array({kThuHa, kLater})}));
  // The sending task's busy cover is gone once it let the window go.
  Json cover = co_await page_until(
      app, id, "(function () { var c = document.getElementById('za-busy'); return c ? c.style.display : 'none'; })()",
      [](const Json& v) { return v == "none"; }, 20s);
  EXPECT_EQ(cover, "none");
  co_await shot("overlay-sent.png");
}

TEST(Overlay, ThreadBarAutoReplyAndSendLaterThroughTheRealShell) {
  Home home;
  FixtureSite site(home, "tests/fixtures/zalo/server.mjs", kAppAtLoad);
  ASSERT_FALSE(site.chat.empty()) << site.proc.output();
  use_env(home.env({"VIREOLAN_ZALO_URL=" + site.chat, "VIREOLAN_ZALO_LOGIN_URL=" + site.login}));
  logging::init();

  Reports reports;
  RunOptions opts;
  opts.shell = ui_page_options(config::kIdentifier, kUiPage, kUiScript, "body { margin: 0; background: #203040; }\n");
  opts.reports = &reports;
  int code = run_program(std::move(opts), [&](Program& p) -> Result<void> {
    p.rt.spawn(
        [](Program& p, Reports& reports) -> runtime::Task<void> {
          co_await drive(p.sh, p.state, p.clock, reports);
          p.sh.quit();
        }(p, reports),
        "e2e overlay");
    return {};
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  e2e::ensure_desktop(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
