// Account windows in the real shell, against the offline Zalo fixture site on
// loopback: two accounts, their sign-in data across a restart and apart from
// each other, placement over the reported rectangle (screenshot), a parked
// page that keeps its timers, the access rule for page scripts, and the page
// call round trip.
//
// The app runs in child processes of this program (one per launch, so the
// second one is a real restart); each writes what it saw to a JSON file that
// the test reads.

#include <algorithm>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands.h"
#include "base/config.h"
#include "base/logging.h"
#include "settings/settings.h"
#include "app/startup.h"
#include "app/accounts.h"
#include "bridge/bridge.h"
#include "bridge/windows.h"
#include "bench/proc_tree.h"
#include "e2e/app_run.h"
#include "shell/gtk/gtk_shell.h"
#include "store/queries_accounts.h"

namespace e2e {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The front end's page here: one colour, so the account page stands out.
constexpr const char* kUiPage =
    "<!doctype html><html><head><link rel=\"stylesheet\" href=\"/ui.css\"></head><body></body></html>";
constexpr const char* kUiStyle = "body { margin: 0; background: #203040; }\n";
constexpr int kUiRgb[3] = {0x20, 0x30, 0x40};
constexpr int kCoverRgb[3] = {0xff, 0x00, 0xff};

constexpr const char* kStorageProbe = "{cookie: document.cookie, ls: localStorage.getItem('vl_probe')}";
constexpr const char* kTimerProbe = "{ticks: window.__vlTicks, vis: document.visibilityState}";

// Where the account page is shown, in the front end's logical pixels.
constexpr double kX = 200, kY = 100, kW = 900, kH = 600;

fs::path build_dir() { return fs::path(VIREOLAN_BUILD_DIR); }

// ------------------------------------------------------------ child side

// Every command answer the table gave, with its caller.
struct Replies {
  std::mutex mu;
  std::vector<Json> seen;
  void add(const std::string& view, const std::string& cmd, bool ok, const Json& v) {
    std::lock_guard lk(mu);
    seen.push_back(Json{{"view", view}, {"cmd", cmd}, {"ok", ok}, {"value", v}});
  }
  std::vector<Json> of(const std::string& cmd) {
    std::lock_guard lk(mu);
    std::vector<Json> out;
    for (auto& s : seen)
      if (s["cmd"] == cmd) out.push_back(s);
    return out;
  }
};

struct Child {
  gtkshell::GtkShell& sh;
  AppState& app;
  Replies& replies;
  Report& report;
};

runtime::Task<void> pause(AppState& app, std::chrono::milliseconds d) { co_await app.clock.sleep(d); }


Json box_json(const std::optional<std::array<int, 4>>& b) {
  if (!b) return nullptr;
  return Json::array({(*b)[0], (*b)[1], (*b)[2], (*b)[3]});
}

Json rect_json(const std::optional<shell::Rect>& r) {
  if (!r) return nullptr;
  return Json::array({r->x, r->y, r->width, r->height});
}

std::optional<db::Account> stored(AppState& app, const std::string& name) {
  auto l = app.db();
  auto all = db::list_accounts(l.db);
  if (!all) return std::nullopt;
  for (auto& a : *all)
    if (a.name == name) return a;
  return std::nullopt;
}

// Which GL libraries this process and its web processes have mapped.
Json gl_maps() {
  Json out = Json::array();
  for (pid_t p : bench::tree_of({getpid()})) {
    std::ifstream comm("/proc/" + std::to_string(p) + "/comm"), maps("/proc/" + std::to_string(p) + "/maps");
    std::string name, text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    std::getline(comm, name);
    if (p != getpid() && name != "WebKitWebProces") continue;
    auto has = [&](const char* lib) { return text.find(lib) != std::string::npos; };
    out.push_back(Json{{"core", p == getpid()},
                       {"llvm", has("libLLVM")},
                       {"mesa", has("libEGL_mesa")},
                       {"none", has("libvireolan-egl-none")}});
  }
  return out;
}

runtime::Task<bool> both_ready(Child& c, const db::Account& a, const db::Account& b) {
  auto t0 = std::chrono::steady_clock::now();
  auto ra = co_await accounts::ensure_account_ready(c.app, a);
  auto rb = co_await accounts::ensure_account_ready(c.app, b);
  c.report.check("account A ready", ra.ok(), ra ? "" : ra.error());
  c.report.check("account B ready", rb.ok(), rb ? "" : rb.error());
  c.report.put("readyMs", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                              .count());
  co_return ra.ok() && rb.ok();
}

// First launch: add two accounts, sign-in data into A, then look at placement,
// parked timers, the access rule and the call round trip.
runtime::Task<void> first_launch(Child& c) {
  AppState& app = c.app;
  std::optional<std::string> name_a = "Alpha", name_b = "Beta", kind;
  auto a = co_await accounts::add_account(app, name_a, kind);
  auto b = co_await accounts::add_account(app, name_b, kind);
  c.report.check("accounts added", a.ok() && b.ok(), a ? (b ? "" : b.error()) : a.error());
  if (!a || !b) co_return;
  c.report.put("idA", a->id);
  c.report.put("idB", b->id);
  if (!co_await both_ready(c, *a, *b)) co_return;

  // GL in the processes: none in the core or the front end's, the system's
  // (with WebGL) for the account pages.
  auto webgl = co_await probe(app, a->id, "!!document.createElement('canvas').getContext('webgl')");
  c.report.put("webglA", webgl ? *webgl : Json(webgl.error()));
  c.report.put("glMaps", gl_maps());

  // Sign-in data of A, then what B sees of it.
  const std::string label_a = bridge::window_label(a->id), label_b = bridge::window_label(b->id);
  app.shell.evaluate(label_a,
                     "document.cookie = 'vl_probe=alpha; max-age=31536000; path=/';"
                     "localStorage.setItem('vl_probe', 'alpha');",
                     [](Result<void>) {});
  auto seen_a = co_await probe(app, a->id, kStorageProbe);
  auto seen_b = co_await probe(app, b->id, kStorageProbe);
  c.report.put("firstA", seen_a ? *seen_a : Json(seen_a.error()));
  c.report.put("firstB", seen_b ? *seen_b : Json(seen_b.error()));

  // A shown over the rectangle, B parked; a plain colour over A's page.
  bridge::ZaloBounds shown{a->id, kX, kY, kW, kH, true};
  auto placed = co_await bridge::set_zalo_viewport(app, shown);
  c.report.check("viewport set", placed.ok(), placed ? "" : placed.error());
  c.report.put("boundsA", rect_json(app.shell.view_bounds(label_a)));
  c.report.put("boundsB", rect_json(app.shell.view_bounds(label_b)));
  // The page itself over the rectangle, for a person to look at.
  co_await pause(app, 1000ms);
  const fs::path page_shot = build_dir() / "e2e-screens" / "accounts-page.png";
  fs::create_directories(page_shot.parent_path());
  c.report.put("pageScreenshot", screenshot(page_shot) ? page_shot.string() : "");
  app.shell.evaluate(label_a,
                     "(function(){ var d = document.createElement('div');"
                     "d.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;"
                     "background:#ff00ff;z-index:2147483647';"
                     "document.documentElement.appendChild(d); })();",
                     [](Result<void>) {});
  const fs::path shot = build_dir() / "e2e-screens" / "accounts-shown.png";
  std::optional<std::array<int, 4>> cover, ui;
  for (int i = 0; i < 40; ++i) {
    co_await pause(app, 250ms);
    if (!screenshot(shot)) continue;
    cover = color_box(shot, kCoverRgb);
    ui = color_box(shot, kUiRgb);
    if (cover && ui && (*cover)[2] - (*cover)[0] + 1 == int(kW)) break;
  }
  c.report.put("screenshot", shot.string());
  c.report.put("coverBox", box_json(cover));
  c.report.put("uiBox", box_json(ui));

  // Timers in the parked page, against those in the shown one.
  const std::string ticker = "window.__vlTicks = 0; setInterval(function(){ window.__vlTicks++; }, 100);";
  app.shell.evaluate(label_a, ticker, [](Result<void>) {});
  app.shell.evaluate(label_b, ticker, [](Result<void>) {});
  co_await pause(app, 3000ms);
  auto tb = co_await probe(app, b->id, kTimerProbe);
  auto ta = co_await probe(app, a->id, kTimerProbe);
  c.report.put("timersB", tb ? *tb : Json(tb.error()));
  c.report.put("timersA", ta ? *ta : Json(ta.error()));

  // A script of the remote page posting to the shell's channel itself: without
  // the view's token nothing is read; even with it only the two bridge
  // commands are open to the page.
  const std::string post = "window.webkit.messageHandlers.bridge.postMessage(";
  const std::string list = "JSON.stringify({cmd: 'list_accounts', args: {}})";
  app.shell.evaluate(label_a, post + list + ");", [](Result<void>) {});
  co_await pause(app, 1000ms);
  c.report.put("listAccountsUntokened", c.replies.of("list_accounts").size());
  app.shell.evaluate(label_a, post + Json(app.shell.view_token(label_a)).dump() + " + " + list + ");",
                     [](Result<void>) {});
  for (int i = 0; i < 100 && c.replies.of("list_accounts").empty(); ++i) co_await pause(app, 100ms);
  co_await pause(app, 300ms);  // room for a second answer, which would be a fault
  c.report.put("listAccountsFromPage", c.replies.of("list_accounts"));

  // The round trip of one page call, core to page and back.
  std::vector<double> ms;
  int pongs = 0;
  const std::string ping = "ping";
  const std::optional<Json> no_params;
  const std::optional<uint64_t> limit_ms = 5000;
  for (int i = 0; i < 220; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = co_await bridge::zalo_call(app.bridge, a->id, ping, no_params, limit_ms);
    auto t1 = std::chrono::steady_clock::now();
    if (r && *r == Json("pong")) ++pongs;
    if (i >= 20) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  c.report.put("pongs", pongs);
  c.report.put("roundTripMs", Json{{"n", ms.size()},
                                   {"median", ms[ms.size() / 2]},
                                   {"p95", ms[ms.size() * 95 / 100]},
                                   {"max", ms.back()}});
  c.report.put("bridgeResults", c.replies.of("bridge_result").size());

  // Quit as the tray does, without a pause for the pages' storage.
}

// Second launch: the start-up opener brings both windows back; A still has
// its data, B never had it. Then B is removed with its folder. (The start
// page is another page of the fixture site: its chat page clears local
// storage when it boots.)
runtime::Task<void> second_launch(Child& c) {
  AppState& app = c.app;
  auto a = stored(app, "Alpha");
  auto b = stored(app, "Beta");
  c.report.check("accounts kept", a && b);
  if (!a || !b) co_return;
  const std::string label_a = bridge::window_label(a->id), label_b = bridge::window_label(b->id);
  auto t0 = std::chrono::steady_clock::now();
  // The opener's own timing is the unit tests'; here only that both open (a
  // loaded machine takes its time).
  while (!(app.shell.has_view(label_a) && app.shell.has_view(label_b)) &&
         std::chrono::steady_clock::now() - t0 < 60s)
    co_await pause(app, 50ms);
  c.report.put("openedAfterMs",
               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  c.report.check("opener opened both", app.shell.has_view(label_a) && app.shell.has_view(label_b));

  auto seen_a = co_await probe(app, a->id, kStorageProbe);
  auto seen_b = co_await probe(app, b->id, kStorageProbe);
  c.report.put("secondA", seen_a ? *seen_a : Json(seen_a.error()));
  c.report.put("secondB", seen_b ? *seen_b : Json(seen_b.error()));

  const fs::path folder_b = app.shell.data_dir() / "accounts" / b->id;
  c.report.put("folderBBefore", fs::exists(folder_b));
  auto removed = co_await accounts::remove_account(app, b->id);
  c.report.check("B removed", removed.ok(), removed ? "" : removed.error());
  for (int i = 0; i < 60 && fs::exists(folder_b); ++i) co_await pause(app, 100ms);
  c.report.put("folderBAfter", fs::exists(folder_b));
  c.report.put("viewBAfter", app.shell.has_view(label_b));
  c.report.put("folderA", fs::exists(app.shell.data_dir() / "accounts" / a->id / "cookies.sqlite"));
}

int run_child(const std::string& which, const fs::path& out) {
  logging::init();
  Replies replies;
  Report report;
  std::unique_ptr<Child> child;
  auto body = [](Child* c, std::string which, fs::path out) -> runtime::Task<void> {
    if (which == "first")
      co_await first_launch(*c);
    else
      co_await second_launch(*c);
    c->report.save(out);
    c->sh.quit();
  };
  RunOptions opts;
  opts.shell = ui_page_options(config::kIdentifier, kUiPage, {}, kUiStyle);
  opts.tap = [&replies](const shell::Caller& caller, const std::string& cmd, Json&, shell::Reply& reply) {
    reply = [&replies, caller, cmd, next = std::move(reply)](bool ok, Json v) {
      replies.add(caller.label, cmd, ok, v);
      next(ok, std::move(v));
    };
    return false;
  };
  return run_program(std::move(opts), [&](Program& p) -> Result<void> {
    child = std::make_unique<Child>(Child{p.sh, p.state, replies, report});
    p.rt.spawn(body(child.get(), which, out), "e2e " + which);
    return {};
  });
}

// ------------------------------------------------------------ test side

Json run_launch(const Home& home, const FixtureSite& site, const std::string& which, const std::string& start) {
  const fs::path out = home.root / (which + ".json");
  std::vector<std::string> env =
      home.env({"VIREOLAN_ZALO_URL=" + start, "VIREOLAN_ZALO_LOGIN_URL=" + site.login, "VIREOLAN_LOG=info"});
  const fs::path log = build_dir() / "e2e-screens" / ("accounts-" + which + ".log");
  fs::create_directories(log.parent_path());
  Process app({fs::canonical("/proc/self/exe").string(), "--launch", which, out.string()}, env, log);
  auto code = app.wait_exit(180s);
  EXPECT_TRUE(code.has_value()) << which << " launch did not end\n" << app.output();
  EXPECT_EQ(code.value_or(-1), 0) << app.output();
  std::ifstream in(out);
  Json j = Json::parse(in, nullptr, false);
  if (!j.is_object()) {
    ADD_FAILURE() << which << " launch left no report\n" << app.output();
    return Json::object();
  }
  for (auto& c : j["checks"]) EXPECT_TRUE(c["ok"].get<bool>()) << which << ": " << c["name"] << " " << c["detail"];
  return j;
}

bool has_probe_cookie(const Json& seen) {
  if (!seen.is_object() || !seen.contains("cookie") || !seen["cookie"].is_string()) return false;
  return seen["cookie"].get<std::string>().find("vl_probe=alpha") != std::string::npos;
}

// A's cookie and local-storage value are there in A and nowhere in B.
void expect_only_a_has_data(const Json& a, const Json& b) {
  auto ls = [](const Json& seen) { return seen.is_object() ? seen.value("ls", Json("(absent)")) : Json("(no answer)"); };
  EXPECT_TRUE(has_probe_cookie(a)) << a;
  EXPECT_EQ(ls(a), "alpha") << a;
  EXPECT_FALSE(has_probe_cookie(b)) << b;
  EXPECT_TRUE(ls(b).is_null()) << b;
}

TEST(Accounts, TwoAccountsPlacedParkedKeptApartAndAcrossARestart) {
  Home home;
  FixtureSite site(home);
  ASSERT_FALSE(site.chat.empty()) << site.proc.output();

  Json first = run_launch(home, site, "first", site.chat);
  ASSERT_TRUE(first.contains("idA")) << first.dump(2);

  // Sign-in data stays with its account.
  expect_only_a_has_data(first["firstA"], first["firstB"]);

  // No GL driver in the core or the front end's web process; the account
  // pages' two web processes keep the system's and their WebGL.
  EXPECT_EQ(first["webglA"], true);
  int frontend = 0, accounts = 0;
  for (const auto& m : first["glMaps"]) {
    if (m["core"].get<bool>()) {
      EXPECT_FALSE(m["llvm"].get<bool>() || m["mesa"].get<bool>()) << m;
    } else if (m["none"].get<bool>()) {
      ++frontend;
      EXPECT_FALSE(m["llvm"].get<bool>() || m["mesa"].get<bool>()) << m;
    } else {
      ++accounts;
      EXPECT_TRUE(m["mesa"].get<bool>()) << m;
    }
  }
  EXPECT_EQ(frontend, 1) << first["glMaps"];
  EXPECT_EQ(accounts, 2) << first["glMaps"];

  // Placement as the shell reports it, then as the screen shows it: the page
  // covers exactly the rectangle, offset by where the window's content starts.
  EXPECT_EQ(first["boundsA"], Json::array({kX, kY, kW, kH}));
  EXPECT_EQ(first["boundsB"][0], bridge::kParkX);
  ASSERT_TRUE(first["uiBox"].is_array()) << first["screenshot"];
  ASSERT_TRUE(first["coverBox"].is_array()) << first["screenshot"];
  const int ox = first["uiBox"][0], oy = first["uiBox"][1];
  EXPECT_EQ(first["coverBox"], Json::array({ox + int(kX), oy + int(kY), ox + int(kX + kW) - 1, oy + int(kY + kH) - 1}))
      << first["screenshot"];

  // The parked page runs its timers at full rate and counts as visible: 30
  // ticks in the 3 s on a quiet machine, fewer when it is loaded, but a
  // throttled page gets about one a second.
  EXPECT_EQ(first["timersB"]["vis"], "visible");
  EXPECT_GE(first["timersB"]["ticks"].get<int>(), 12) << first["timersB"];
  EXPECT_GE(first["timersA"]["ticks"].get<int>(), 12) << first["timersA"];

  // A page script may not list the accounts; the bridge's answers go through.
  EXPECT_EQ(first["listAccountsUntokened"], 0) << "a message without the view's token reached the table";
  auto refused = first["listAccountsFromPage"];
  ASSERT_EQ(refused.size(), 1u) << refused;
  EXPECT_EQ(refused[0]["view"], "zalo-" + first["idA"].get<std::string>());
  EXPECT_FALSE(refused[0]["ok"].get<bool>());
  EXPECT_EQ(refused[0]["value"], "Command list_accounts not allowed by ACL");
  EXPECT_EQ(first["pongs"], 220);
  EXPECT_GE(first["bridgeResults"].get<int>(), 220);

  const Json& rt = first["roundTripMs"];
  std::printf("zalo_call round trip over %d calls: median %.3f ms, p95 %.3f ms, max %.3f ms (target p95 <= 2 ms)\n",
              rt["n"].get<int>(), rt["median"].get<double>(), rt["p95"].get<double>(), rt["max"].get<double>());
  std::printf("readiness of two fresh accounts: %lld ms; screenshot %s\n", first["readyMs"].get<long long>(),
              first["screenshot"].get<std::string>().c_str());

  const std::string origin = site.chat.substr(0, site.chat.find('/', 8));
  Json second = run_launch(home, site, "second", origin + "/api/vl-restart");
  ASSERT_TRUE(second.contains("secondA")) << second.dump(2);
  expect_only_a_has_data(second["secondA"], second["secondB"]);
  EXPECT_TRUE(second["folderA"].get<bool>());
  EXPECT_TRUE(second["folderBBefore"].get<bool>());
  EXPECT_FALSE(second["folderBAfter"].get<bool>());
  EXPECT_FALSE(second["viewBAfter"].get<bool>());
  std::printf("second launch: both windows open %lld ms after setup\n", second["openedAfterMs"].get<long long>());
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--launch") return e2e::run_child(argv[2], argv[3]);
  e2e::ensure_desktop(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
