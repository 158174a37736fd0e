// A Facebook account window on the offline Facebook fixture site, through the
// whole real shell: the bridge script compiled into the program is injected
// into the account's view, its "ready" and "status" reach the front end as
// `bridge-event`, and the user agent of the account's preset is the one the
// page sees after the window is opened again.
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/config.h"
#include "app/logging.h"
#include "app/startup.h"
#include "bridge/bridge.h"
#include "bridge/windows.h"
#include "e2e/harness.h"
#include "facebook/user_agents.h"
#include "store/kv.h"
#include "shell/gtk/gtk_shell.h"

namespace e2e {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kUiPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><script type="module" src="/m.js"></script></head>
<body style="margin:0;background:#203040"></body></html>
)";
constexpr const char* kUiScript = R"(
const I = window.__VIREOLAN_INTERNALS__;
const report = (what, value) => I.invoke("report", { what, value });
I.listen("bridge-event", (e) => report("bridge-event", e.payload));
window.__vl = (what, cmd, args) =>
  I.invoke(cmd, args).then((v) => report(what, { ok: true, v }), (e) => report(what, { ok: false, v: e }));
report("ready", true);
)";

// What the front end reported, in arrival order.
class Reports {
 public:
  void add(const std::string& what, const Json& value) {
    std::lock_guard lk(mu_);
    got_.emplace_back(what, value);
    cv_.notify_all();
  }
  // The n-th (from 1) report named `what` that matches.
  std::optional<Json> wait(const std::string& what, const std::function<bool(const Json&)>& match = nullptr,
                           size_t n = 1, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lk(mu_);
    std::optional<Json> out;
    cv_.wait_for(lk, limit, [&] {
      size_t seen = 0;
      for (const auto& [w, v] : got_)
        if (w == what && (!match || match(v)) && ++seen == n) {
          out = v;
          return true;
        }
      return false;
    });
    return out;
  }
  size_t count(const std::string& what, const std::function<bool(const Json&)>& match) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& [w, v] : got_) n += w == what && match(v);
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> got_;
};

// The offline Facebook site on a free loopback port, for as long as the test runs.
struct Site {
  explicit Site(const Home& home)
      : proc({"node", (fs::path(VIREOLAN_SOURCE_DIR) / "tests/fixtures/facebook/server.mjs").string()}, home.env(),
             home.root / "site.log") {
    if (!proc.wait_for("origin", 20s)) return;
    const std::string out = proc.output();
    const size_t open = out.find('{');
    Json j = Json::parse(out.substr(open, out.find('\n', open) - open), nullptr, false);
    if (!j.is_object()) return;
    url = j.value("url", "");
    origin = j.value("origin", "");
  }
  Process proc;
  std::string url, origin;
};

// Drives the running app from a thread of its own, the way the front end and
// a person would.
class Driver {
 public:
  Driver(gtkshell::GtkShell& sh, Reports& reports) : sh_(sh), reports_(reports) {}

  // One front-end command through invoke: its {ok, v}.
  Json ui(const std::string& cmd, const Json& args, std::chrono::milliseconds limit = 60s) {
    const std::string tag = "call-" + std::to_string(++calls_);
    sh_.evaluate("ui", "window.__vl(" + bridge::compact(tag) + ", " + bridge::compact(cmd) + ", " +
                           bridge::compact(args) + ");",
                 [](Result<void>) {});
    auto got = reports_.wait(tag, nullptr, 1, limit);
    return got ? *got : Json{{"ok", false}, {"v", "no answer to " + cmd}};
  }

 private:
  gtkshell::GtkShell& sh_;
  Reports& reports_;
  int calls_ = 0;
};

bool status_event(const Json& e, const std::string& account_id, const std::string& kind) {
  return e.is_object() && e.value("accountId", "") == account_id && e.value("kind", "") == kind &&
         e["payload"].is_object();
}

void drive(Driver& d, AppState& app, Reports& reports, const std::string& origin) {
  ASSERT_TRUE(reports.wait("ready")) << "the front-end page never started";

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
}

TEST(Facebook, AccountWindowReportsItsStatusWithThePresetAgent) {
  Home home;
  Site site(home);
  ASSERT_FALSE(site.url.empty()) << site.proc.output();
  for (const auto& kv : home.env({"VIREOLAN_FACEBOOK_URL=" + site.url, "VIREOLAN_FACEBOOK_MOBILE_URL=" + site.url})) {
    const size_t eq = kv.find('=');
    setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
  }
  logging::init();

  gtkshell::Options opts;
  opts.app_id = config::kIdentifier;
  opts.non_unique = true;
  opts.assets = [](std::string_view path) -> std::optional<std::string> {
    if (path == "/index.html") return kUiPage;
    if (path == "/m.js") return kUiScript;
    return std::nullopt;
  };
  char arg0[] = "e2e_facebook";
  char* argv[] = {arg0, nullptr};
  gtkshell::GtkShell sh(1, argv, opts);
  runtime::Runtime rt;
  runtime::RealClock clock;
  runtime::SystemRandom random;
  app::Startup s{.shell = sh,
                 .rt = rt,
                 .clock = clock,
                 .random = random,
                 .open_window = bridge::open_account_window,
                 .keep_awake = false,
                 .state = nullptr};
  Reports reports;
  Driver driver(sh, reports);
  std::unique_ptr<shell::CommandHandler> table;
  std::thread runner;

  int code = sh.run([&]() -> Result<void> {
    auto r = app::setup(s);
    if (!r) return r;
    table = std::make_unique<shell::CommandHandler>(app::make_command_handler(*s.state));
    sh.set_command_handler([&](const shell::Caller& caller, const std::string& cmd, Json args, shell::Reply reply) {
      if (cmd == "report" && caller.label == "ui") {
        reports.add(args.value("what", ""), args.value("value", Json()));
        return reply(true, nullptr);
      }
      (*table)(caller, cmd, std::move(args), std::move(reply));
    });
    runner = std::thread([&] {
      drive(driver, *s.state, reports, site.origin);
      sh.quit();
    });
    return {};
  });
  if (runner.joinable()) runner.join();
  rt.stop();
  (void)s.state.release();  // tasks of the loops may still hold it
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  e2e::ensure_desktop(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
