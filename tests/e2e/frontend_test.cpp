// The real front end in the real shell, against the offline Zalo fixture site
// on loopback: an account added through the first-run card shows in the
// sidebar, its window lies exactly over the Zalo placeholder (screenshot) and
// is parked while a confirm dialog is open, the native folder dialog opens
// with its title and is cancelled, and a value in the front end's local
// storage is still there after a restart.
//
// The page is driven by evaluating script in the ui view; what it reads comes
// back as calls of the name "e2e_probe", which this test takes before the
// command table sees them.
#include <gtk/gtk.h>

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "app/assets.h"
#include "app/commands.h"
#include "base/config.h"
#include "base/logging.h"
#include "app/startup.h"
#include "bridge/windows.h"
#include "e2e/chooser.h"
#include "e2e/harness.h"
#include "shell/gtk/gtk_shell.h"

namespace e2e {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The injected cover in first_launch spells this same colour as #ff00ff, and color_box looks for
// it in the screenshots. Change both together, or the cover is never found.
constexpr int kCoverRgb[3] = {0xff, 0x00, 0xff};
constexpr const char* kStoredKey = "vireolan:e2e_probe";
constexpr const char* kStoredValue = "giữ lại qua lần mở sau";
constexpr const char* kFolderTitle = "Chọn thư mục lưu hội thoại";

fs::path build_dir() { return fs::path(VIREOLAN_BUILD_DIR); }
fs::path shots() { return build_dir() / "e2e-screens"; }

// ------------------------------------------------------------ child side

class Report {
 public:
  // A failed check does not stop the launch. It is written down with its detail, and run_launch in
  // the parent process turns it into a test failure.
  void check(const std::string& name, bool ok, const std::string& detail = "") {
    std::lock_guard lk(mu_);
    out_["checks"].push_back(Json{{"name", name}, {"ok", ok}, {"detail", detail}});
  }
  void put(const std::string& key, Json v) {
    std::lock_guard lk(mu_);
    out_[key] = std::move(v);
  }
  // Invalid UTF-8 in a page's text is replaced while dumping; the strict default would throw and
  // the whole report would be lost.
  void save(const fs::path& p) {
    std::lock_guard lk(mu_);
    std::ofstream(p) << out_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  }

 private:
  std::mutex mu_;
  Json out_ = Json{{"checks", Json::array()}};
};

// Calls from the ui view: answers of the table, and the probes.
struct Seen {
  std::mutex mu;
  std::vector<Json> answers;
  std::map<int, Json> probes;
  // Entries are added as commands are answered, so their order is that of the answers, not of the
  // calls.
  void answer(const std::string& cmd, const Json& args, bool ok, const Json& v) {
    std::lock_guard lk(mu);
    answers.push_back(Json{{"cmd", cmd}, {"args", args}, {"ok", ok}, {"value", v}});
  }
  // Returns copies taken under the lock, so a caller can index the result while later answers are
  // still being added.
  std::vector<Json> of(const std::string& cmd) {
    std::lock_guard lk(mu);
    std::vector<Json> out;
    for (auto& a : answers)
      if (a["cmd"] == cmd) out.push_back(a);
    return out;
  }
};

// Holds references to locals of run_child, which stay alive until the shell's loop has ended.
struct Child {
  gtkshell::GtkShell& sh;
  AppState& app;
  Seen& seen;
  Report& report;
  // Tags start at 1 because the command handler files a probe without a tag under 0, which must
  // not look like the answer to a real one.
  int next_probe = 1;
};

runtime::Task<void> pause(AppState& app, std::chrono::milliseconds d) { co_await app.clock.sleep(d); }

// The outcome of the script is dropped, so a script that throws goes unnoticed here. Use probe
// where the value or the failure matters.
void run_ui(Child& c, const std::string& script) { c.app.shell.evaluate("ui", script, [](Result<void>) {}); }

// The value of a script expression in the ui view.
runtime::Task<Json> probe(Child& c, const std::string& expr) {
  // Each probe has its own tag, so an answer that comes after its probe gave up cannot be taken
  // for the answer to a later one.
  int tag = c.next_probe++;
  // The text is placed after a `return`, so it must be a single expression; several statements
  // need a function around them. An exception in it comes back as a string starting with "error:
  // ".
  run_ui(c, "window.__VIREOLAN_INTERNALS__.invoke('e2e_probe', {tag: " + std::to_string(tag) +
                ", v: (function(){ try { return " + expr + "; } catch (e) { return 'error: ' + e; } })()});");
  // 100 rounds of 50 ms give the page about 5 s to answer.
  for (int i = 0; i < 100; ++i) {
    {
      // The lock ends with this block, before the pause: held across the suspension, it would keep
      // the command handler from storing the very answer awaited here.
      std::lock_guard lk(c.seen.mu);
      if (auto it = c.seen.probes.find(tag); it != c.seen.probes.end()) co_return it->second;
    }
    co_await pause(c.app, 50ms);
  }
  co_return Json("no answer");
}

// Polls `expr` until it is true; false when `limit` ran out.
runtime::Task<bool> wait_ui(Child& c, const std::string& expr, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // The double negation turns a found element into plain true, so a bare querySelector works as
    // a condition. An "error: " or "no answer" string is not equal to true and just leads to
    // another round. The limit is only looked at between rounds, so a slow probe can overrun it.
    if (co_await probe(c, "!!(" + expr + ")") == Json(true)) co_return true;
    co_await pause(c.app, 200ms);
  }
  co_return false;
}

runtime::Task<bool> wait_for(Child& c, std::function<bool()> cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // The condition runs through on_ui because the callers' conditions ask the shell and GTK about
    // windows. It can run many times, so it must have no side effects.
    if (co_await shell::on_ui(c.app.shell, cond)) co_return true;
    co_await pause(c.app, 100ms);
  }
  co_return false;
}

// The outer brackets leave a function expression that click() calls by appending arguments. It
// takes the first element whose whole trimmed text matches, and gives false when there is none.
const char* kClick = R"JS((function (text, sel) {
  const b = [...document.querySelectorAll(sel || 'button')].find((e) => e.textContent.trim() === text);
  if (!b) return false;
  b.click();
  return true;
}))JS";

// Only builds the script; nothing is clicked until it is evaluated. Dumping the strings as JSON
// quotes and escapes them for JavaScript.
std::string click(const std::string& text, const std::string& sel = "button") {
  return std::string(kClick) + "(" + Json(text).dump() + ", " + Json(sel).dump() + ")";
}

// Without a placeholder in the page this throws, and probe hands back a string instead of the four
// numbers. That is why first_launch tests for an array.
const char* kPlaceholderRect =
    "(function(){ const r = document.querySelector('[data-testid=zalo-placeholder]').getBoundingClientRect();"
    " return [r.left, r.top, r.width, r.height]; })()";

Json rect_json(const std::optional<shell::Rect>& r) {
  if (!r) return nullptr;
  return Json::array({r->x, r->y, r->width, r->height});
}

// The four numbers are left, top, right and bottom, with the last pixel included: 300 to 1299 is
// 1299 - 300 + 1 = 1000 wide.
Json box_json(const std::optional<std::array<int, 4>>& b) {
  if (!b) return nullptr;
  return Json::array({(*b)[0], (*b)[1], (*b)[2], (*b)[3]});
}

// Returns early where the following steps would have nothing to work on. The report is still saved
// then, and the missing keys or failed checks show how far the launch came.
runtime::Task<void> first_launch(Child& c) {
  AppState& app = c.app;
  bool card = co_await wait_ui(c, "[...document.querySelectorAll('button')].some((b) => "
                                  "b.textContent === 'Thêm tài khoản Zalo & đăng nhập')",
                               60s);
  c.report.check("first-run card shown", card);
  if (!card) co_return;
  co_await pause(c.app, 1000ms);  // the screen lags the page a little
  screenshot(shots() / "frontend-first-run.png");

  // A name with blanks around it, typed the way React sees typing.
  run_ui(c, R"JS((function () {
    const i = document.querySelector('input[placeholder^="Tên gợi nhớ"]');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, '  Shop A  ');
    i.dispatchEvent(new Event('input', { bubbles: true }));
  })())JS");
  // The answer of the click is not looked at: a button that was not found shows up as the account
  // missing from the sidebar below.
  co_await probe(c, click("Thêm tài khoản Zalo & đăng nhập"));
  bool listed = co_await wait_ui(c, "document.querySelector('.account-name')", 60s);
  c.report.check("account in the sidebar", listed);
  if (!listed) co_return;
  c.report.put("added", c.seen.of("add_account"));
  c.report.put("sidebar", co_await probe(c, "[...document.querySelectorAll('.account-name')].map((e) => e.textContent)"));

  auto accounts = c.seen.of("add_account");
  // Leaving here keeps "placeholder" out of the report, and the test then stops on that key and
  // prints everything that was gathered.
  if (accounts.empty() || !accounts[0]["ok"].get<bool>()) co_return;
  const std::string id = accounts[0]["value"]["id"].get<std::string>();
  const std::string label = bridge::window_label(id);

  // The account window over the placeholder.
  Json rect = co_await probe(c, kPlaceholderRect);
  c.report.put("placeholder", rect);
  // Both sides are rounded to whole units, so 279.6 and 280.2 count as the same edge. The
  // rectangle measured before the dialog is used again after it, so the window must return to the
  // same place.
  auto covers = [&] {
    auto b = app.shell.view_bounds(label);
    return b && std::lround(b->x) == std::lround(rect[0].get<double>()) &&
           std::lround(b->y) == std::lround(rect[1].get<double>()) &&
           std::lround(b->width) == std::lround(rect[2].get<double>()) &&
           std::lround(b->height) == std::lround(rect[3].get<double>());
  };
  // The array test has to come first, since covers indexes the rectangle by number and a failed
  // probe leaves text in it.
  bool placed = rect.is_array() && co_await wait_for(c, covers, 60s);
  c.report.check("account window over the placeholder", placed, rect_json(app.shell.view_bounds(label)).dump());
  c.report.put("status", co_await probe(c, "document.querySelector('[data-testid=status-line]').textContent"));
  // Once the page answers the live probe, for a person to look at; then a
  // plain colour over all of it.
  co_await wait_ui(c, "document.querySelector('[data-testid=status-line]').textContent !== 'Chưa đăng nhập'", 30s);
  co_await pause(app, 1500ms);
  screenshot(shots() / "frontend-account-view.png");
  // Evaluated in the account's own view, found by its label, not in the ui view. The cover stays
  // on that page, and the dialog screenshot below depends on it.
  app.shell.evaluate(label,
                     "(function(){ var d = document.createElement('div');"
                     "d.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;"
                     "background:#ff00ff;z-index:2147483647';"
                     "document.documentElement.appendChild(d); })();",
                     [](Result<void>) {});
  std::optional<std::array<int, 4>> cover;
  const fs::path covered = shots() / "frontend-covered.png";
  // Up to 40 tries of 250 ms, because the paint reaches the screen some time after the script ran.
  // The last box found is kept even if its width never fits, so the test can show the wrong
  // numbers.
  for (int i = 0; i < 40; ++i) {
    co_await pause(app, 250ms);
    if (!screenshot(covered)) continue;
    cover = color_box(covered, kCoverRgb);
    if (cover && (*cover)[2] - (*cover)[0] + 1 == std::lround(rect[2].get<double>())) break;
  }
  c.report.put("coverBox", box_json(cover));

  // A confirm dialog parks the window; closing it brings it back.
  co_await probe(c, click("Xoá", ".topbar-actions button"));
  // Parking moves the view far to the left and leaves it with bounds, so a missing view does not
  // count as parked.
  bool parked = co_await wait_for(
      c, [&] { auto b = app.shell.view_bounds(label); return b && b->x < -1000; }, 20s);
  c.report.check("parked under the dialog", parked, rect_json(app.shell.view_bounds(label)).dump());
  co_await pause(app, 500ms);
  const fs::path dialog_shot = shots() / "frontend-dialog.png";
  screenshot(dialog_shot);
  // The page still carries the cover, so finding none of its colour shows that the account view is
  // not drawn anywhere on the screen.
  c.report.put("coverUnderDialog", box_json(color_box(dialog_shot, kCoverRgb)));
  c.report.put("dialogText", co_await probe(c, "document.querySelector('[role=dialog]').textContent"));
  run_ui(c, "document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));");
  c.report.check("back after the dialog", co_await wait_for(c, covers, 20s));
  // Escape must close the dialog without confirming, so the test expects 0 calls here.
  c.report.put("removeCalls", c.seen.of("remove_account").size());

  // The native folder dialog, then cancelled.
  run_ui(c, std::string("window.__VIREOLAN_INTERNALS__.invoke('pick_files', {title: ") + Json(kFolderTitle).dump() +
                ", folder: true, multiple: false, filters: []});");
  bool open = co_await wait_for(c, [] { return !chooser_title().empty(); }, 20s);
  // The title is asked for again through on_ui, as the dialog is a GTK object and belongs to that
  // thread.
  c.report.put("chooserTitle", co_await shell::on_ui(app.shell, [] { return chooser_title(); }));
  co_await pause(app, 500ms);
  screenshot(shots() / "frontend-folder-dialog.png");
  if (open) co_await shell::on_ui(app.shell, [] { return chooser_respond(false); });
  // The answer to pick_files only arrives after the dialog was cancelled, so it is polled for, for
  // about 10 s.
  bool answered = false;
  for (int i = 0; i < 100 && !answered; ++i) {
    answered = !c.seen.of("pick_files").empty();
    if (!answered) co_await pause(app, 100ms);
  }
  // Null here means that no answer came. A cancelled dialog gives an object whose "value" is null,
  // and the test tells the two apart.
  c.report.put("pickAnswer", answered ? c.seen.of("pick_files")[0] : Json(nullptr));

  // A value for the next launch.
  run_ui(c, std::string("localStorage.setItem(") + Json(kStoredKey).dump() + ", " + Json(kStoredValue).dump() + ");");
  c.report.put("storedNow", co_await probe(c, std::string("localStorage.getItem(") + Json(kStoredKey).dump() + ")"));
}

// Adds and stores nothing itself: what it reads can only come from what the first launch left in
// the shared home.
runtime::Task<void> second_launch(Child& c) {
  bool listed = co_await wait_ui(c, "document.querySelector('.account-name')", 60s);
  c.report.check("account listed again", listed);
  c.report.put("sidebar", co_await probe(c, "[...document.querySelectorAll('.account-name')].map((e) => e.textContent)"));
  c.report.put("stored", co_await probe(c, std::string("localStorage.getItem(") + Json(kStoredKey).dump() + ")"));
}

int run_child(const std::string& which, const fs::path& out) {
  logging::init();
  fs::create_directories(shots());
  gtkshell::Options opts;
  opts.app_id = config::kIdentifier;
  opts.non_unique = true;
  opts.assets = [](std::string_view path) { return assets::find(path); };
  char arg0[] = "e2e_frontend";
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
  Seen seen;
  Report report;
  // Filled in the startup callback but declared out here, because the command handler and the
  // spawned task go on using them after that callback has returned.
  std::unique_ptr<Child> child;
  std::unique_ptr<shell::CommandHandler> table;

  // The lambda captures nothing and takes everything as parameters: a coroutine copies its
  // parameters into its frame, while captures would stay in the lambda object.
  auto body = [](Child* c, std::string which, fs::path out) -> runtime::Task<void> {
    if (which == "first")
      co_await first_launch(*c);
    else
      co_await second_launch(*c);
    // What a person's quit gives the pages' storage: a moment, then the window goes.
    co_await pause(c->app, 1500ms);
    // Saved before quitting, so that the report is on disk when the parent sees the process end.
    c->report.save(out);
    c->sh.quit();
  };
  int code = sh.run([&]() -> Result<void> {
    auto r = app::setup(s);
    if (!r) return r;
    // The state starts as null and is only there once setup has succeeded, so the handler and the
    // task are made after it.
    AppState& state = *s.state;
    table = std::make_unique<shell::CommandHandler>(app::make_command_handler(state));
    sh.set_command_handler([&](const shell::Caller& caller, const std::string& cmd, Json args, shell::Reply reply) {
      if (caller.label == "ui" && cmd == "e2e_probe") {
        {
          std::lock_guard lk(seen.mu);
          // A value of undefined is dropped when JSON is made from the arguments, so a missing "v"
          // is stored as null.
          seen.probes[args.value("tag", 0)] = args.contains("v") ? args["v"] : Json(nullptr);
        }
        reply(true, nullptr);
        return;
      }
      // The arguments are moved into the table's call, and this copy is what gets recorded beside
      // the answer.
      Json copy = args;
      (*table)(caller, cmd, std::move(args), [&seen, cmd, copy, reply, label = caller.label](bool ok, Json v) {
        // Recorded before the page gets its reply. Once the sidebar shows the new account,
        // first_launch can therefore count on finding the add_account answer.
        if (label == "ui") seen.answer(cmd, copy, ok, v);
        reply(ok, std::move(v));
      });
    });
    child = std::make_unique<Child>(Child{sh, state, seen, report});
    rt.spawn(body(child.get(), which, out), "e2e " + which);
    return {};
  });
  // Runs after the loop has ended, while the shell, runtime and clock that the startup refers to
  // still exist.
  app::finish(s);
  return code;
}

// ------------------------------------------------------------ test side

struct FixtureSite {
  // A server that does not come up or prints no usable line leaves chat empty, which the test
  // checks before launching anything.
  explicit FixtureSite(const Home& home)
      : proc({"node", (fs::path(VIREOLAN_SOURCE_DIR) / "tests/fixtures/zalo/server.mjs").string()}, home.env(),
             home.root / "site.log") {
    if (!proc.wait_for("chatUrl", 60s)) return;
    std::string out = proc.output();
    // Cuts out the one line that holds the JSON: from "starting\n{...}\nready" only "{...}" is
    // parsed.
    auto line = out.substr(out.find('{'));
    Json j = Json::parse(line.substr(0, line.find('\n')), nullptr, false);
    if (!j.is_object()) return;
    chat = j.value("chatUrl", "");
    login = j.value("loginUrl", "");
  }
  // Owned for the whole test, so both launches talk to the same server process.
  Process proc;
  std::string chat, login;
};

// Starts this same binary again with --launch. Each launch is a process of its own, so nothing in
// memory survives between the two, only the files under home.
Json run_launch(const Home& home, const FixtureSite& site, const std::string& which) {
  const fs::path out = home.root / (which + ".json");
  std::vector<std::string> env =
      home.env({"VIREOLAN_ZALO_URL=" + site.chat, "VIREOLAN_ZALO_LOGIN_URL=" + site.login, "VIREOLAN_LOG=info"});
  const fs::path log = shots() / ("frontend-" + which + ".log");
  fs::create_directories(log.parent_path());
  Process app({fs::canonical("/proc/self/exe").string(), "--launch", which, out.string()}, env, log);
  auto code = app.wait_exit(300s);
  EXPECT_TRUE(code.has_value()) << which << " launch did not end\n" << app.output();
  // A launch that ran out of time has no exit code; -1 stands in for it, so this expectation fails
  // as well.
  EXPECT_EQ(code.value_or(-1), 0) << app.output();
  std::ifstream in(out);
  // Parsing without exceptions: a report that is missing or cut short gives a discarded value,
  // which is not an object and is reported below.
  Json j = Json::parse(in, nullptr, false);
  if (!j.is_object()) {
    ADD_FAILURE() << which << " launch left no report\n" << app.output();
    return Json::object();
  }
  for (auto& c : j["checks"]) EXPECT_TRUE(c["ok"].get<bool>()) << which << ": " << c["name"] << " " << c["detail"];
  return j;
}

TEST(Frontend, FirstRunAccountPlacementDialogsAndStorageAcrossARestart) {
  Home home;
  FixtureSite site(home);
  ASSERT_FALSE(site.chat.empty()) << site.proc.output();

  Json first = run_launch(home, site, "first");
  ASSERT_TRUE(first.contains("placeholder")) << first.dump(2);
  // The name went out as typed (the first-run card does not trim it) and the
  // sidebar shows it.
  ASSERT_EQ(first["added"].size(), 1u) << first.dump(2);
  // Json is the ordered kind here, and its objects compare in key order, so "name" has to stand
  // before "kind" as the page sends them.
  EXPECT_EQ(first["added"][0]["args"], (Json{{"name", "  Shop A  "}, {"kind", "zalo"}}));
  EXPECT_EQ(first["sidebar"], Json::array({"  Shop A  "}));
  EXPECT_TRUE(first["status"].is_string() && !first["status"].get<std::string>().empty()) << first["status"];
  // The page's colour covers exactly the placeholder's size on screen.
  const Json& rect = first["placeholder"];
  ASSERT_TRUE(first["coverBox"].is_array()) << first.dump(2);
  const Json& box = first["coverBox"];
  // Only the size is compared, not the place on the screen: the placeholder is measured within the
  // page, the box within the screenshot.
  EXPECT_EQ(box[2].get<int>() - box[0].get<int>() + 1, std::lround(rect[2].get<double>())) << box << rect;
  EXPECT_EQ(box[3].get<int>() - box[1].get<int>() + 1, std::lround(rect[3].get<double>())) << box << rect;
  // Under the dialog nothing of the account page shows; nothing was removed.
  EXPECT_TRUE(first["coverUnderDialog"].is_null()) << first["coverUnderDialog"];
  EXPECT_NE(first["dialogText"].get<std::string>().find("Xoá \""), std::string::npos) << first["dialogText"];
  EXPECT_NE(first["dialogText"].get<std::string>().find("Shop A"), std::string::npos) << first["dialogText"];
  EXPECT_EQ(first["removeCalls"], 0);
  // The folder dialog had its title; cancelling it answered null.
  EXPECT_EQ(first["chooserTitle"], kFolderTitle);
  ASSERT_TRUE(first["pickAnswer"].is_object()) << first.dump(2);
  EXPECT_TRUE(first["pickAnswer"]["ok"].get<bool>());
  EXPECT_TRUE(first["pickAnswer"]["value"].is_null());
  EXPECT_EQ(first["storedNow"], kStoredValue);

  // The same home is passed again; a fresh one would have neither the account nor the stored
  // value.
  Json second = run_launch(home, site, "second");
  EXPECT_EQ(second["sidebar"], Json::array({"  Shop A  "}));
  EXPECT_EQ(second["stored"], kStoredValue);
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  // The child branch comes first, so a launch started by run_launch neither sets up a desktop nor
  // runs the tests again.
  if (argc == 4 && std::string(argv[1]) == "--launch") return e2e::run_child(argv[2], argv[3]);
  e2e::ensure_desktop(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
