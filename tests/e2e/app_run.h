#pragma once
// The program inside a real-shell test process: the GtkShell on a ui page of
// the test's own, the start-up step as the real program runs it (or, for the
// suites that need no store on disk, a bare window over an in-memory store),
// and the command table behind the shell. A test page reports back through
// the test-only command "report" {what, value}. Each suite keeps only its steps.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "bridge/app_state.h"
#include "e2e/harness.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "shell/gtk/gtk_shell.h"

namespace e2e {

using Json = nlohmann::ordered_json;

// Options of a test's ui page: index.html, m.js when a script is given and
// ui.css when a style is (the app's content policy refuses inline styles and scripts).
gtkshell::Options ui_page_options(std::string app_id, std::string page, std::string script = {},
                                  std::string style = {});

// What the ui page reported, in arrival order.
class Reports {
 public:
  void add(const std::string& what, const Json& value);
  // The n-th (from 1) report named `what` that matches; nothing after `limit`.
  std::optional<Json> wait(const std::string& what, const std::function<bool(const Json&)>& match = nullptr,
                           size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(60));
  size_t count(const std::string& what, const std::function<bool(const Json&)>& match = nullptr);
  // The first report named `what`, removed: for answers read once, so a long
  // run does not keep every one of them.
  std::optional<Json> take(const std::string& what, std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> got_;
};

// A record a launch leaves for the test side: named checks and values.
class Report {
 public:
  void check(const std::string& name, bool ok, const std::string& detail = "");
  void put(const std::string& key, Json v);
  bool has(const std::string& key);
  void save(const fs::path& p);

 private:
  std::mutex mu_;
  Json out_ = Json{{"checks", Json::array()}};
};

// A fixture site's node server on a free loopback port while this lives; its
// first JSON line is `info` (chatUrl/loginUrl of the Zalo fixture).
struct FixtureSite {
  explicit FixtureSite(const Home& home, const std::string& server = "tests/fixtures/zalo/server.mjs",
                       const std::vector<std::string>& args = {});
  Process proc;
  Json info;
  std::string chat, login;
};

// Arguments of a Zalo fixture server (server.mjs or a test's own script on
// it) whose app is drawn before the load event: the page's "ready" then shows
// it signed in, so the first contact sync starts from that rather than from
// the page's "status" 10 s later.
inline const std::vector<std::string> kAppAtLoad = {"--boot-ms", "0"};

// Puts a Home's environment (and extras) into this process: the in-process
// program reads its folders and sites from it.
void use_env(const std::vector<std::string>& env);

// A ui page for a test that drives commands as the front end does:
// `ui_call` sends one through invoke and its outcome comes back as a report
// {ok, v}; each event named in `events` comes back as a report of its name
// (its payload) and "ready" once the page runs.
extern const char* const kUiCallsPage;
std::string ui_calls_script(const std::vector<std::string>& events);
// One front-end command: its {ok, v}, or {ok: false, v: "no answer to <cmd>"} after `limit`.
Json ui_call(shell::Shell& sh, Reports& reports, const std::string& cmd, const Json& args,
             std::chrono::milliseconds limit = std::chrono::seconds(60));
// The same for timing: ms is the time from invoke to the answer in the page
// (what the front end waits), v a list answer's length (null for others).
Json ui_call_short(shell::Shell& sh, Reports& reports, const std::string& cmd, const Json& args,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));

// Reads a value out of an account page: the page puts it in its title, and
// the bridge's status call brings the title back.
runtime::Task<Result<Json>> probe(AppState& app, std::string account_id, std::string expr);

// Whether the account's automatic first contact sync has ended: its marker is
// stored and the account's window is free again (the marker is written
// before the sync reads the conversations' unread counts, which it stores
// too). The sync leaves the page on its contacts tab, so a test that drives
// a conversation waits for it first.
bool first_sync_done(AppState& app, const std::string& account_id);

// A page expression for the centre of the element `el` (an expression) in
// its view's logical pixels, [x, y], or null when there is none; it scrolls
// the element into view first.
std::string centre_of(const std::string& el);
// A press of the pointer at `point` ([x, y], as centre_of gives it) of a view,
// the way the user makes it: the account pages' overlay refuses clicks that
// scripts fake. Waits until the shell sent it; false for no point or no view.
bool press_view(gtkshell::GtkShell& sh, const std::string& label, const Json& point);

// Sees every command before the table: true when it answered; it may also
// wrap `reply` and return false.
using Tap = std::function<bool(const shell::Caller&, const std::string& cmd, Json& args, shell::Reply& reply)>;

// The friend-request loop on a clock of the test's own, set to the real time
// at the start and standing still until the test steps it: the test sees the
// loop's passes one by one, each a pass period after the last on that clock,
// with the gaps kept on it, without waiting them out in real time. Only the
// loop runs on it; page calls and on-demand commands keep the program's clock.
class FriendPace {
 public:
  runtime::VirtualClock clock{runtime::RealClock().now_ms()};
  // Moves the clock on to the loop's next pass and waits until that pass has
  // ended and the loop sleeps again; false when `limit` ran out first.
  runtime::Task<bool> step(std::chrono::milliseconds limit = std::chrono::seconds(150));

 private:
  runtime::RealClock real_;
};

// The program's clock in these tests: the real one, which a test may move
// ahead where it needs only the order of events (a post due a minute after
// the last one, a message scheduled 40 s ahead). Sleeps stay real, so no
// loop's period and no page call's time limit is cut short: only what is due
// by the clock comes sooner. Move it while the account's window is idle (a
// page wait measured on the clock would end early).
class TestClock final : public runtime::Clock {
 public:
  int64_t now_ms() const override { return real_.now_ms() + ahead_.load(); }
  asio::awaitable<void> sleep(std::chrono::milliseconds d) override { return real_.sleep(d); }
  void advance(std::chrono::milliseconds d) { ahead_ += d.count(); }

 private:
  runtime::RealClock real_;
  std::atomic<int64_t> ahead_{0};
};

struct Program {
  gtkshell::GtkShell& sh;
  AppState& state;
  runtime::Runtime& rt;
  TestClock& clock;
};

struct RunOptions {
  gtkshell::Options shell;
  Reports* reports = nullptr;  // where "report" goes; refused when null
  Tap tap;
  // Without the start-up step: a main window with the ui view over an
  // in-memory store with its schema.
  bool bare = false;
  std::string title = "Vireolan";  // of the bare main window
  FriendPace* friend_pace = nullptr;  // the friend loop on the pace's clock; the program's when null
  // Runs once the loop has ended, while the shell and the state still live
  // (join a driver thread here).
  std::function<void()> ended;
};

// Drives the real front end in the ui view the way a person would, by
// evaluating script there: clicks and typing go through the page's own
// controls; what the page shows comes back as calls "e2e_probe" {tag, v},
// answered by `tap` before the command table sees them.
class UiDriver {
 public:
  Tap tap();
  void attach(AppState& app) { app_ = &app; }
  void run(const std::string& script);
  // The value of a script expression in the ui view ("no answer" after 5 s).
  runtime::Task<Json> value(std::string expr);
  // Polls `expr` until it is true; false when `limit` ran out.
  runtime::Task<bool> wait(std::string expr, std::chrono::milliseconds limit);
  runtime::Task<void> sleep(std::chrono::milliseconds d);
  // From now on the page keeps the text of every toast it shows (those kept
  // before are dropped): a toast lasts 4 s, which a loaded machine can spend
  // between two probes. Waits first for a toast still shown to go.
  runtime::Task<void> keep_toasts();
  // The latest kept toast that contains `part`, once one came; "" when none
  // came within `limit`.
  runtime::Task<std::string> toast(std::string part, std::chrono::milliseconds limit);
  // Waits for a toast that starts with `start` to be shown and then gone: a
  // toast shown within another's 4 s is cleared when that one's timer runs
  // out, and on a loaded machine before it was ever drawn, so a step whose
  // toast a test reads waits for the toasts before it first.
  runtime::Task<void> toast_gone(std::string start);

  // Expressions: a click on the first `sel` whose trimmed text is `text`
  // (true when found); a click on the element of `sel`; typing `text` into the
  // field of `sel` as React hears typing; a choice in a select.
  static std::string click_text(const std::string& text, const std::string& sel = "button");
  static std::string click(const std::string& sel);
  static std::string type(const std::string& sel, const std::string& text);
  static std::string choose(const std::string& sel, const std::string& value);
  // True when the frame's tab `label` is there and open.
  static std::string tab_open(const std::string& label);

 private:
  AppState* app_ = nullptr;
  std::mutex mu_;
  std::map<int, Json> got_;
  int next_ = 1;
};

// The program against the Zalo fixture `site`, its ui page the one ui_call
// drives (reports into `reports`, events as in ui_calls_script); puts `home`
// and the site into this process's environment and starts logging.
RunOptions zalo_ui_calls_program(const Home& home, const FixtureSite& site, Reports& reports,
                                 const std::vector<std::string>& events = {});

// The first-run card as a person uses it: `name` typed as the account's name,
// `button` pressed, then the log-in on the fixture until the tab `tab` opens.
// Checks "first-run card" and "tabs unlocked"; false when either failed.
runtime::Task<bool> add_first_account(UiDriver& ui, Report& report, std::string name, std::string button,
                                      std::string tab);

// The real program with its real front end, driven through `ui` by `road` (a
// task on the runtime); then `report` is saved to `report_file` and the loop
// ends. `started` runs on the UI thread before the road (what needs the main
// context), `ended` as in RunOptions. The shell's exit code.
struct UiRoad {
  std::string name;
  fs::path report_file;
  std::function<runtime::Task<void>(UiDriver&, Program&)> road = nullptr;
  std::function<void(Program&)> started = nullptr;
  std::function<void()> ended = nullptr;
  FriendPace* friend_pace = nullptr;  // as in RunOptions
};
int run_ui_road(UiRoad r, Report& report);

// Runs the program until its loop ends; `started` runs on the UI thread once
// it is up (an error ends the launch). The runtime is stopped afterwards;
// the shell's exit code.
int run_program(RunOptions opts, const std::function<Result<void>(Program&)>& started);
// run_program with `drive` on a thread of its own once the program is up;
// the loop is ended when it returns, and the thread joined before the state goes.
int run_driven(RunOptions opts, const std::function<void(Program&)>& drive);

}  // namespace e2e
