// Page events and a send through the whole real stack, on the private display
// with the offline Zalo fixture site as the Zalo site: a front-end page adds an
// account and calls `zalo_call` of sendMessage through invoke; the account
// page's "ready" of a fresh load brings the account's templates in as
// quick-reply chips; a click on a chip fills the composer and reaches the
// front end as `bridge-event`. Screenshots are left under build/e2e-screens/.
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/app_state.h"
#include "app/commands.h"
#include "base/config.h"
#include "base/logging.h"
#include "app/startup.h"
#include "bridge/bridge.h"
#include "bridge/windows.h"
#include "e2e/app_run.h"
#include "sending/templates.h"
#include "shell/gtk/gtk_shell.h"
#include "store/kv.h"

namespace e2e {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

fs::path screens_dir() { return fs::path(VIREOLAN_BUILD_DIR) / "e2e-screens"; }

// The front end here: commands go out through invoke; each outcome and every
// `bridge-event` come back through the test's own "report" command.
constexpr const char* kUiPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><script type="module" src="/m.js"></script>
<link rel="stylesheet" href="/ui.css"></head><body></body></html>
)";
constexpr const char* kUiScript = R"(
const I = window.__VIREOLAN_INTERNALS__;
const report = (what, value) => I.invoke("report", { what, value });
I.listen("bridge-event", (e) => report("bridge-event", e.payload));
window.__vl = (what, cmd, args) =>
  I.invoke(cmd, args).then((v) => report(what, { ok: true, v }), (e) => report(what, { ok: false, v: e }));
report("ready", true);
)";

// Where the front end shows the account page, in its logical pixels.
constexpr double kX = 0, kY = 0, kW = 1200, kH = 760;

constexpr const char* kThuHa = "200000000002";
constexpr const char* kOwnTemplate = "Chào khách (e2e)";

// Drives the running app from a thread of its own, the way the front end and
// a person would.
class Driver {
 public:
  Driver(gtkshell::GtkShell& sh, Reports& reports) : sh_(sh), reports_(reports) {}

  // One front-end command through invoke: its {ok, v}.
  Json ui(const std::string& cmd, const Json& args, std::chrono::milliseconds limit = 60s) {
    return ui_call(sh_, reports_, cmd, args, limit);
  }

  void in_page(const std::string& account_id, const std::string& script) {
    sh_.evaluate(bridge::window_label(account_id), script, [](Result<void>) {});
  }

  bool press(const std::string& account_id, const Json& point) {
    return press_view(sh_, bridge::window_label(account_id), point);
  }

  // A value read out of the account page: the page shows it in its title for
  // a moment and the page method "status" brings the title back.
  Json page_value(const std::string& account_id, const std::string& expr) {
    in_page(account_id, "window.__vlTitle = window.__vlTitle || document.title; document.title = 'probe:' + "
                        "JSON.stringify((function(){ try { return " + expr + "; } catch (e) { return null; } })());");
    Json st = ui("zalo_call", Json{{"accountId", account_id}, {"method", "status"}});
    in_page(account_id, "if (window.__vlTitle) document.title = window.__vlTitle;");
    const std::string title = st["v"].is_object() ? st["v"].value("title", "") : "";
    if (title.rfind("probe:", 0) != 0) return Json("(no probe in the title: " + title + ")");
    return Json::parse(title.substr(6), nullptr, false);
  }

  // Asks until the page's value satisfies `ok` or the limit runs out; the last value.
  Json page_until(const std::string& account_id, const std::string& expr, const std::function<bool(const Json&)>& ok,
                  std::chrono::milliseconds limit = 20s, const std::string& nudge = "") {
    const auto end = std::chrono::steady_clock::now() + limit;
    Json v;
    do {
      if (!nudge.empty()) in_page(account_id, nudge);
      v = page_value(account_id, expr);
      if (ok(v)) break;
      std::this_thread::sleep_for(250ms);
    } while (std::chrono::steady_clock::now() < end);
    return v;
  }

 private:
  gtkshell::GtkShell& sh_;
  Reports& reports_;
};

bool is_event(const Json& e, const std::string& account_id, const std::string& kind) {
  return e.is_object() && e.value("accountId", "") == account_id && e.value("kind", "") == kind;
}

bool logged_in_event(const Json& e, const std::string& account_id) {
  return (is_event(e, account_id, "ready") || is_event(e, account_id, "status")) && e["payload"].is_object() &&
         e["payload"].value("loggedIn", false);
}

void drive(Driver& d, AppState& app, Reports& reports) {
  ASSERT_TRUE(reports.wait("ready", nullptr, 1, kFirstLoad)) << "the front-end page never started";

  // An account added by the front end opens its window on the fixture site.
  Json added = d.ui("add_account", Json{{"name", "Alpha"}});
  ASSERT_TRUE(added["ok"].get<bool>()) << added;
  const std::string id = added["v"]["id"];
  templates::TemplateDraft draft;
  draft.accountId = id;
  draft.name = kOwnTemplate;
  draft.text = "Dạ chào {name}, shop đã nhận tin ạ";
  auto own = templates::save_template(app, draft);
  ASSERT_TRUE(own.ok()) << own.error();

  // The page's own status reports sign the account in.
  ASSERT_TRUE(reports.wait("bridge-event", [&](const Json& e) { return logged_in_event(e, id); }, 1, 60s))
      << "no logged-in page event from the account";
  Json listed = d.ui("list_accounts", Json::object());
  ASSERT_TRUE(listed["ok"].get<bool>()) << listed;
  ASSERT_EQ(listed["v"].size(), 1u);
  EXPECT_EQ(listed["v"][0]["status"], "logged_in");
  EXPECT_EQ(listed["v"][0]["zaloName"], "Lan Anh");
  EXPECT_TRUE(listed["v"][0]["lastSeen"].is_number());

  // sendMessage from the front end, through the command table, the bridge,
  // the page script and the fixture, and its answer all the way back.
  const std::string text = "Chị ơi, áo size M về rồi ạ (e2e)";
  Json params{{"query", "Thu Hà"},   {"targetId", kThuHa},  {"text", text},         {"images", nullptr},
              {"splitImages", false}, {"hidden", false},     {"hiddenPin", nullptr}, {"viaGroupId", nullptr},
              {"viaGroupName", nullptr}, {"phone", nullptr}};
  Json sent = d.ui("zalo_call",
                   Json{{"accountId", id}, {"method", "sendMessage"}, {"params", params}, {"timeoutMs", 120000}},
                   150s);
  ASSERT_TRUE(sent["ok"].get<bool>()) << sent;
  EXPECT_EQ(sent["v"]["sent"], true) << sent;
  EXPECT_EQ(sent["v"]["opened"]["targetId"], kThuHa) << sent;
  Json delivered = d.page_value(id, "window.__fixture.sent().map(function (m) { return [m.convId || null, m.text]; })");
  Json in_conv = d.page_value(
      id, "window.__fixture.messages('200000000002').filter(function (m) { return m.fromUid === '0' || "
          "m.fromUid === '100000000001'; }).map(function (m) { return m.text; })");
  ASSERT_TRUE(delivered.is_array()) << delivered;
  ASSERT_EQ(delivered.size(), 1u) << delivered;
  EXPECT_EQ(delivered[0], Json::array({kThuHa, text}));
  ASSERT_TRUE(in_conv.is_array()) << in_conv;
  EXPECT_FALSE(in_conv.empty()) << in_conv;
  if (!in_conv.empty()) EXPECT_EQ(in_conv.back(), text) << in_conv;
  fs::create_directories(screens_dir());
  d.ui("set_zalo_viewport", Json{{"accountId", id}, {"x", kX}, {"y", kY}, {"w", kW}, {"h", kH}, {"visible", true}});
  std::this_thread::sleep_for(700ms);
  screenshot(screens_dir() / "page-events-sent.png");

  // The automatic first contact sync (it leaves the page on its contacts tab)
  // is over before the chips are looked at.
  bool synced = false;
  for (int i = 0; i < 600 && !(synced = first_sync_done(app, id)); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(synced) << "the first contact sync never ended";

  // A fresh page load: its "ready" brings the account's templates in as chips.
  const size_t readies = reports.count("bridge-event", [&](const Json& e) { return is_event(e, id, "ready"); });
  Json reloaded = d.ui("reload_account_window", Json{{"accountId", id}});
  ASSERT_TRUE(reloaded["ok"].get<bool>()) << reloaded;
  ASSERT_TRUE(reports.wait("bridge-event", [&](const Json& e) { return is_event(e, id, "ready"); }, readies + 1, 60s))
      << "no ready event after the reload";
  d.ui("set_zalo_viewport", Json{{"accountId", id}, {"x", kX}, {"y", kY}, {"w", kW}, {"h", kH}, {"visible", true}});
  auto stored = templates::list_templates(app, id);
  ASSERT_TRUE(stored.ok()) << stored.error();
  Json names = Json::array();
  for (const auto& t : *stored) names.push_back(t.name);
  ASSERT_GT(names.size(), 1u);  // the seeded defaults and our own
  // The bar stands above the composer, so a conversation is opened first.
  Json chips = d.page_until(
      id, "[].map.call(document.querySelectorAll('#za-quick .za-chip:not(.za-later)'), function (c) { return c.textContent; })",
      [&](const Json& v) { return v == names; }, 30s,
      "window.__fixture && window.__fixture.app && !document.querySelector('#richInput') && "
      "window.__fixture.app.openConversation('200000000002');");
  EXPECT_EQ(chips, names);
  std::this_thread::sleep_for(500ms);
  const fs::path shot = screens_dir() / "page-events-quick-replies.png";
  EXPECT_TRUE(screenshot(shot)) << shot;
  std::printf("quick-reply chips: %s\n", shot.c_str());

  // A click on our chip: the front end hears it, the core fills the composer
  // with the template rendered for the open conversation, nothing is sent.
  // The overlay acts only on the user's own input: a press of the pointer.
  const Json chip_at = d.page_value(
      id, centre_of("[].filter.call(document.querySelectorAll('#za-quick .za-chip'), function (c) { return c.textContent "
                    "=== " + bridge::compact(kOwnTemplate) + "; })[0]"));
  ASSERT_TRUE(d.press(id, chip_at)) << chip_at;
  auto clicked = reports.wait("bridge-event", [&](const Json& e) { return is_event(e, id, "quick-reply"); });
  ASSERT_TRUE(clicked) << "no quick-reply event";
  EXPECT_EQ((*clicked)["payload"], (Json{{"id", own->id}, {"thread", "Thu Hà"}}));
  EXPECT_TRUE((*clicked)["t"].is_number());
  Json composer = d.page_until(
      id, "document.querySelector('#richInput').innerText.trim()",
      [](const Json& v) { return v == "Dạ chào Thu Hà, shop đã nhận tin ạ"; });
  EXPECT_EQ(composer, "Dạ chào Thu Hà, shop đã nhận tin ạ");
  EXPECT_EQ(d.page_value(id, "window.__fixture.sent().length"), 0);  // in this page load
  std::this_thread::sleep_for(300ms);
  screenshot(screens_dir() / "page-events-filled.png");
}

TEST(PageEvents, SendAndQuickRepliesThroughTheRealShell) {
  Home home;
  FixtureSite site(home, "tests/fixtures/zalo/server.mjs", kAppAtLoad);
  ASSERT_FALSE(site.chat.empty()) << site.proc.output();
  use_env(home.env({"VIREOLAN_ZALO_URL=" + site.chat, "VIREOLAN_ZALO_LOGIN_URL=" + site.login}));
  logging::init();

  Reports reports;
  RunOptions opts;
  opts.shell =
      ui_page_options(config::kIdentifier, kUiPage, kUiScript, "body { margin: 0; background: #203040; }\n");
  opts.reports = &reports;
  int code = run_driven(std::move(opts), [&](Program& p) {
    Driver driver(p.sh, reports);
    drive(driver, p.state, reports);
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
