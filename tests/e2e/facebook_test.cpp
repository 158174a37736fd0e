// A Facebook account window on the offline Facebook fixture site, through the
// whole real shell: the bridge script compiled into the program is injected
// into the account's view, its "ready" and "status" reach the front end as
// `bridge-event`, and the user agent of the account's preset is the one the
// page sees after the window is opened again.
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/config.h"
#include "base/logging.h"
#include "base/user_agents.h"
#include "bridge/app_state.h"
#include "bridge/bridge.h"
#include "e2e/app_run.h"
#include "shell/gtk/gtk_shell.h"
#include "store/kv.h"
#include "store/queries_accounts.h"

namespace e2e {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kUiPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><script type="module" src="/m.js"></script></head>
<body></body></html>
)";
constexpr const char* kUiScript = R"(
const I = window.__VIREOLAN_INTERNALS__;
const report = (what, value) => I.invoke("report", { what, value });
I.listen("bridge-event", (e) => report("bridge-event", e.payload));
for (const name of ["facebook-checkpoint", "fb-groups-changed", "fb-posts-changed", "accounts-changed"])
  I.listen(name, (e) => report(name, e.payload === undefined ? null : e.payload));
window.__vl = (what, cmd, args) =>
  I.invoke(cmd, args).then((v) => report(what, { ok: true, v }), (e) => report(what, { ok: false, v: e }));
report("ready", true);
)";

// a person would.
class Driver {
 public:
  Driver(gtkshell::GtkShell& sh, Reports& reports) : sh_(sh), reports_(reports) {}

  // One front-end command through invoke: its {ok, v}.
  Json ui(const std::string& cmd, const Json& args, std::chrono::milliseconds limit = 60s) {
    return ui_call(sh_, reports_, cmd, args, limit);
  }

 private:
  gtkshell::GtkShell& sh_;
  Reports& reports_;
};

bool status_event(const Json& e, const std::string& account_id, const std::string& kind) {
  return e.is_object() && e.value("accountId", "") == account_id && e.value("kind", "") == kind &&
         e["payload"].is_object();
}

void drive(Driver& d, AppState& app, Reports& reports, const std::string& origin) {
  ASSERT_TRUE(reports.wait("ready", nullptr, 1, kFirstLoad)) << "the front-end page never started";

  Json added = d.ui("add_account", Json{{"name", "Trang Facebook"}, {"kind", "facebook"}});
  ASSERT_TRUE(added["ok"].get<bool>()) << added;
  const std::string id = added["v"]["id"];

  // The desktop preset: the fixture's desktop site with the engine's own agent.
  auto ready = reports.wait("bridge-event", [&](const Json& e) { return status_event(e, id, "ready"); }, 1, 60s);
  ASSERT_TRUE(ready) << "no ready event from the Facebook window";
  const Json& st = (*ready)["payload"];
  EXPECT_EQ(st.value("variant", ""), "comet") << st;
  EXPECT_TRUE(st.value("loggedIn", false)) << st;
  EXPECT_EQ(st.value("fbName", ""), "Lan Anh") << st;
  EXPECT_EQ(st.value("fbProfileId", ""), "100001234567890") << st;
  EXPECT_EQ(st.value("fbProfileUrl", ""), origin + "/me/") << st;
  const std::string engine_agent = st.value("userAgent", "");
  EXPECT_NE(engine_agent.find("AppleWebKit"), std::string::npos) << engine_agent;
  EXPECT_TRUE((*ready)["t"].is_number());

  // A page call through the bridge answers with the same status.
  Json called = d.ui("zalo_call", Json{{"accountId", id}, {"method", "status"}});
  ASSERT_TRUE(called["ok"].get<bool>()) << called;
  EXPECT_EQ(called["v"].value("fbName", ""), "Lan Anh") << called;

  // The script's own "status" comes about 10 s after its install.
  EXPECT_TRUE(reports.wait("bridge-event", [&](const Json& e) { return status_event(e, id, "status"); }, 1, 40s))
      << "no periodic status event";

  // Another preset, then the window opened again: the page sees its agent.
  {
    auto l = app.db();
    ASSERT_TRUE(db::kv_set(l.db, db::account_key("fb_user_agent", id), "iphone").ok());
  }
  const std::string iphone(facebook::find_user_agent_preset("iphone")->user_agent);
  Json reloaded = d.ui("reload_account_window", Json{{"accountId", id}});
  ASSERT_TRUE(reloaded["ok"].get<bool>()) << reloaded;
  auto again = reports.wait("bridge-event", [&](const Json& e) {
    return status_event(e, id, "ready") && e["payload"].value("userAgent", "") == iphone;
  }, 1, 60s);
  ASSERT_TRUE(again) << "no ready event with the preset user agent";
  EXPECT_TRUE((*again)["payload"].value("loggedIn", false)) << (*again)["payload"];
  EXPECT_EQ((*again)["payload"].value("fbName", ""), "Lan Anh");

  // The page's status reached the account row.
  Json listed = d.ui("list_accounts", Json::object());
  ASSERT_TRUE(listed["ok"].get<bool>()) << listed;
  Json row;
  for (const auto& a : listed["v"])
    if (a.value("id", "") == id) row = a;
  EXPECT_EQ(row.value("status", ""), "logged_in") << row;
  EXPECT_EQ(row.value("fbProfileId", ""), "100001234567890") << row;

  // The joined groups of the fixture become the stored list.
  Json synced = d.ui("fb_sync_groups", Json{{"accountId", id}}, 180s);
  ASSERT_TRUE(synced["ok"].get<bool>()) << synced;
  ASSERT_EQ(synced["v"].size(), 20u) << synced;
  EXPECT_EQ(synced["v"][0].value("source", ""), "joined");
  EXPECT_EQ(synced["v"][0].value("profileId", ""), "100001234567890");
  EXPECT_EQ(synced["v"][0].value("url", "").rfind(origin + "/groups/3", 0), 0u) << synced["v"][0];
  EXPECT_TRUE(reports.wait("fb-groups-changed", [&](const Json& e) { return e.value("accountId", "") == id; }, 1, 5s));
  Json stored = d.ui("fb_list_groups", Json{{"accountId", id}});
  ASSERT_TRUE(stored["ok"].get<bool>()) << stored;
  EXPECT_EQ(stored["v"], synced["v"]);

  // Another identity of the account menu.
  Json profiles = d.ui("fb_list_profiles", Json{{"accountId", id}}, 90s);
  ASSERT_TRUE(profiles["ok"].get<bool>()) << profiles;
  bool listed_page = false;
  for (const auto& p : profiles["v"]) listed_page = listed_page || p.value("name", "") == "Tiệm Bánh Mây";
  EXPECT_TRUE(listed_page) << profiles;
  Json switched = d.ui("fb_switch_profile", Json{{"accountId", id}, {"name", "Tiệm Bánh Mây"}}, 120s);
  ASSERT_TRUE(switched["ok"].get<bool>()) << switched;
  EXPECT_EQ(switched["v"].value("fbName", ""), "Tiệm Bánh Mây") << switched;
  Json now = d.ui("zalo_status", Json{{"accountId", id}});
  ASSERT_TRUE(now["ok"].get<bool>()) << now;
  EXPECT_EQ(now["v"].value("fbName", ""), "Tiệm Bánh Mây") << now;
  EXPECT_TRUE(now["v"].value("windowOpen", false));
  {
    auto l = app.db();
    auto a = db::get_account(l.db, id);
    ASSERT_TRUE(a && *a);
    EXPECT_EQ((*a)->fbProfileName, "Tiệm Bánh Mây");
    EXPECT_EQ((*a)->fbProfileId, "61550000000001");
  }

  // A verification page: announced once, not at every status report.
  Json nav = d.ui("zalo_call", Json{{"accountId", id}, {"method", "navigate"}, {"params", {{"url", "/checkpoint/1/"}}}});
  ASSERT_TRUE(nav["ok"].get<bool>()) << nav;
  auto cp = reports.wait("facebook-checkpoint", [&](const Json& e) { return e.value("accountId", "") == id; }, 1, 60s);
  ASSERT_TRUE(cp) << "no facebook-checkpoint";
  auto is_checkpoint_status = [&](const Json& e) {
    return status_event(e, id, "status") && e["payload"].value("checkpoint", false);
  };
  EXPECT_TRUE(reports.wait("bridge-event", is_checkpoint_status, 1, 40s)) << "no status from the verification page";
  EXPECT_EQ(reports.count("facebook-checkpoint"), 1u);
  {
    auto l = app.db();
    auto a = db::get_account(l.db, id);
    EXPECT_EQ((*a)->status, "checkpoint");
  }
}

TEST(Facebook, AccountWindowReportsItsStatusWithThePresetAgent) {
  Home home;
  FixtureSite site(home, "tests/fixtures/facebook/server.mjs");
  const std::string url = site.info.value("url", "");
  ASSERT_FALSE(url.empty()) << site.proc.output();
  use_env(home.env({"VIREOLAN_FACEBOOK_URL=" + url, "VIREOLAN_FACEBOOK_MOBILE_URL=" + url}));
  logging::init();

  Reports reports;
  RunOptions opts;
  opts.shell = ui_page_options(config::kIdentifier, kUiPage, kUiScript);
  opts.reports = &reports;
  int code = run_driven(std::move(opts), [&](Program& p) {
    Driver driver(p.sh, reports);
    drive(driver, p.state, reports, site.info.value("origin", ""));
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
