/*
 * Runs the program inside a test process and drives its web pages from test code. run_program
 * builds the shell, runtime, clock and state, installs a command handler in front of the program's
 * own table, and passes a Program to the caller's start callback; run_driven then drives from a
 * plain thread and run_ui_road from a coroutine. Script sent into the ui view brings back no
 * value, so answers return as commands: "report" fills a Reports queue and "e2e_probe" a
 * UiDriver's map, both caught before the table. A UiDriver therefore needs its tap installed and
 * its state attached before its first script. Timeouts come back as ordinary values.
 */
#include "e2e/app_run.h"

#include <gtk/gtk.h>

#include "e2e/chooser.h"

#include <thread>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>

#include <SQLiteCpp/Database.h>

#include "app/assets.h"
#include "app/commands.h"
#include "app/startup.h"
#include "base/config.h"
#include "base/logging.h"
#include "base/startup_marks.h"
#include "bridge/bridge.h"
#include "bridge/windows.h"
#include "store/kv.h"
#include "store/schema.h"

namespace e2e {

using namespace std::chrono_literals;

gtkshell::Options ui_page_options(std::string app_id, std::string page, std::string script, std::string style) {
  gtkshell::Options opts;
  opts.app_id = std::move(app_id);
  opts.non_unique = true;
  // The closure owns the strings, because the shell asks for assets long after this function has
  // returned.
  opts.assets = [page = std::move(page), script = std::move(script),
                 style = std::move(style)](std::string_view path) -> std::optional<std::string> {
    if (path == "/index.html") return page;
    // An empty script or style counts as not given, so its path is answered as not found and not
    // as an empty file.
    if (path == "/m.js" && !script.empty()) return script;
    if (path == "/ui.css" && !style.empty()) return style;
    return std::nullopt;
  };
  return opts;
}

void Reports::add(const std::string& what, const Json& value) {
  std::lock_guard lk(mu_);
  got_.emplace_back(what, value);
  cv_.notify_all();
}

// Looks through the whole list on each wake-up, so reports that came before the call count too,
// and nothing is removed. `match` runs with the lock held and must not call back into this object.
std::optional<Json> Reports::wait(const std::string& what, const std::function<bool(const Json&)>& match, size_t n,
                                  std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  std::optional<Json> out;
  cv_.wait_for(lk, limit, [&] {
    // Counting restarts with each scan. For n = 2 and one match stored, a scan ends at 1; after
    // another match arrives, the next scan counts 1, 2 and stops there.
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

// Unlike wait, this consumes the entry: a second take of the same name needs a second report, and
// later wait and count calls no longer see the one taken.
std::optional<Json> Reports::take(const std::string& what, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  std::optional<Json> out;
  cv_.wait_for(lk, limit, [&] {
    for (auto it = got_.begin(); it != got_.end(); ++it)
      if (it->first == what) {
        out = std::move(it->second);
        // Erasing invalidates the iterator, so the value is moved out first and the scan ends
        // right here.
        got_.erase(it);
        return true;
      }
    return false;
  });
  return out;
}

size_t Reports::count(const std::string& what, const std::function<bool(const Json&)>& match) {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [w, v] : got_) n += w == what && (!match || match(v));
  return n;
}

void Report::check(const std::string& name, bool ok, const std::string& detail) {
  std::lock_guard lk(mu_);
  out_["checks"].push_back(Json{{"name", name}, {"ok", ok}, {"detail", detail}});
}

// Replaces an earlier value of the same key. The key "checks" belongs to check(), which appends to
// the array stored there.
void Report::put(const std::string& key, Json v) {
  std::lock_guard lk(mu_);
  out_[key] = std::move(v);
}

bool Report::has(const std::string& key) {
  std::lock_guard lk(mu_);
  return out_.contains(key);
}

void Report::save(const fs::path& p) {
  std::lock_guard lk(mu_);
  // With the replace handler, invalid UTF-8 in a value taken from a page becomes a replacement
  // character; the default handler would throw and the report would be lost.
  std::ofstream(p) << out_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Starts the server and blocks for up to 60 s until it has printed its JSON line. On failure it
// returns early without throwing, leaving info null and chat and login empty, so a caller checks
// those. The log is named after the script's folder: tests/fixtures/zalo/server.mjs gives
// zalo-site.log.
FixtureSite::FixtureSite(const Home& home, const std::string& server, const std::vector<std::string>& args)
    : proc(
          [&] {
            std::vector<std::string> argv{"node", (fs::path(VIREOLAN_SOURCE_DIR) / server).string()};
            argv.insert(argv.end(), args.begin(), args.end());
            return argv;
          }(),
          home.env(), home.root / (fs::path(server).parent_path().filename().string() + "-site.log")) {
  if (!proc.wait_for("}", 60s)) return;
  const std::string out = proc.output();
  const size_t open = out.find('{');
  if (open == std::string::npos) return;
  // Cuts from the first brace to the end of that line; with no newline yet, substr clamps the huge
  // count to the end of the text. Text that is not JSON gives a discarded value, which the object
  // test below turns away.
  Json j = Json::parse(out.substr(open, out.find('\n', open) - open), nullptr, false);
  if (!j.is_object()) return;
  info = j;
  chat = j.value("chatUrl", "");
  login = j.value("loginUrl", "");
}

// Splits at the first '=', so "A=b=c" sets A to "b=c"; an entry without '=' is skipped. Call it
// before the program's threads start, as setenv is not safe while other threads read the
// environment.
void use_env(const std::vector<std::string>& env) {
  for (const auto& kv : env) {
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
  }
}

const char* const kUiCallsPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><script type="module" src="/m.js"></script></head><body></body></html>
)";

std::string ui_calls_script(const std::vector<std::string>& events) {
  std::string out = R"(
const I = window.__VIREOLAN_INTERNALS__;
const report = (what, value) => I.invoke("report", { what, value });
window.__vl = (what, cmd, args) =>
  I.invoke(cmd, args).then((v) => report(what, { ok: true, v }), (e) => report(what, { ok: false, v: e }));
// For timing: the time from invoke to the answer as the page saw it, and
// only the length of a list answer, so that the report's own trip back
// neither counts nor carries the whole answer a second time.
window.__vln = (what, cmd, args) => {
  const t0 = performance.now();
  const ms = () => performance.now() - t0;
  return I.invoke(cmd, args).then((v) => report(what, { ok: true, v: Array.isArray(v) ? v.length : null, ms: ms() }),
    (e) => report(what, { ok: false, v: e, ms: ms() }));
};
)";
  // The listeners are requested ahead of "ready", so a test that waits for "ready" before acting
  // has its events already asked for.
  for (const auto& e : events) out += "I.listen(" + bridge::compact(e) + ", (e) => report(e.event, e.payload));\n";
  // Told as the front end tells it once drawn: the account windows wait for it.
  return out + "report(\"ready\", true);\nI.invoke(\"ui_shown\", {}).catch(() => {});\n";
}

namespace {

// Blocks the calling thread until the page's report arrives. Never call it on the UI thread: the
// loop there has to run the script and deliver the report.
Json ui_call_with(const char* fn, shell::Shell& sh, Reports& reports, const std::string& cmd, const Json& args,
                  std::chrono::milliseconds limit) {
  // One counter serves both kinds of call and all threads, so tags stay unique. An answer that
  // comes after its call timed out keeps its own tag and cannot be taken for a later call's
  // answer.
  static std::atomic<int> calls{0};
  const std::string tag = "call-" + std::to_string(++calls);
  sh.evaluate("ui",
              std::string(fn) + "(" + bridge::compact(tag) + ", " + bridge::compact(cmd) + ", " + bridge::compact(args) +
                  ");",
              [](Result<void>) {});
  auto got = reports.take(tag, limit);
  return got ? std::move(*got) : Json{{"ok", false}, {"v", "no answer to " + cmd}};
}

}  // namespace

Json ui_call(shell::Shell& sh, Reports& reports, const std::string& cmd, const Json& args,
             std::chrono::milliseconds limit) {
  return ui_call_with("window.__vl", sh, reports, cmd, args, limit);
}

Json ui_call_short(shell::Shell& sh, Reports& reports, const std::string& cmd, const Json& args,
                   std::chrono::milliseconds limit) {
  return ui_call_with("window.__vln", sh, reports, cmd, args, limit);
}

// Sets the title and reads it back up to 50 times, 100 ms apart, running the script anew each time
// since the page may have been loading or have changed its title. An expression that yields
// undefined makes the title "probe:undefined", which does not parse, so the result is a discarded
// Json and not an error.
runtime::Task<Result<Json>> probe(AppState& app, std::string account_id, std::string expr) {
  const std::string script = "document.title = 'probe:' + JSON.stringify((function(){ return " + expr + "; })());";
  for (int i = 0; i < 50; ++i) {
    app.shell.evaluate(bridge::window_label(account_id), script, [](Result<void>) {});
    Json none;
    auto st = co_await app.bridge.call(account_id, "status", none, 3s);
    if (st && st->is_object()) {
      std::string title = st->value("title", "");
      if (title.rfind("probe:", 0) == 0) co_return Json::parse(title.substr(6), nullptr, false);
    }
    co_await app.clock.sleep(100ms);
  }
  co_return err("the page never showed the probe");
}

bool first_sync_done(AppState& app, const std::string& account_id) {
  {
    // The block releases the store's lock before the queue is asked, so the two are not held
    // together.
    auto lk = app.db();
    auto marker = db::kv_get(lk.db, db::account_key(db::kContactsSynced, account_id));
    if (!(marker && marker->has_value())) return false;
  }
  // Asked after the marker on purpose. The other way round, the queue could look idle before the
  // sync began and the marker then be written while the sync was still running.
  return !app.queue.is_busy(account_id);
}

// The rectangle is measured after the scroll, since its numbers are relative to the viewport. A
// box at left 100, top 20, 40 wide and 10 high gives [120, 25].
std::string centre_of(const std::string& el) {
  return "(function () { var e = " + el +
         "; if (!e) return null; e.scrollIntoView({ block: 'center', inline: 'center' });"
         " var b = e.getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2]; })()";
}

// Hands the press to the UI thread and blocks for its outcome, so it must be called from another
// thread; on the UI thread the posted work could not run during the wait.
bool press_view(gtkshell::GtkShell& sh, const std::string& label, const Json& point) {
  if (!point.is_array() || point.size() != 2 || !point[0].is_number() || !point[1].is_number()) return false;
  const double x = point[0].get<double>(), y = point[1].get<double>();
  // Shared with the posted closure, because that may still run after the 10 s wait here has given
  // up and this frame is gone.
  auto done = std::make_shared<std::promise<bool>>();
  auto got = done->get_future();
  sh.post_ui([&sh, label, x, y, done] { done->set_value(sh.press_at(label, x, y)); });
  return got.wait_for(std::chrono::seconds(10)) == std::future_status::ready && got.get();
}

// Both waits share one limit and sleep on the real clock, since the virtual one stands still until
// advanced here.
runtime::Task<bool> FriendPace::step(std::chrono::milliseconds limit) {
  // The loop is its clock's only sleeper: its next deadline is its next pass.
  const auto end = std::chrono::steady_clock::now() + limit;
  auto in_time = [&] { return std::chrono::steady_clock::now() < end; };
  // No deadline means that the loop is not asleep, for example still in a pass; advancing now
  // would miss its sleep.
  while (!clock.next_deadline()) {
    if (!in_time()) co_return false;
    co_await real_.sleep(20ms);
  }
  const int64_t due = *clock.next_deadline();
  // Moves exactly onto the deadline: with the clock at 1000 and the deadline at 61000 it advances
  // 60000 ms.
  clock.advance(std::chrono::milliseconds(due - clock.now_ms()));
  for (;;) {
    // Just after the advance the old deadline may still be listed, or none while the pass runs.
    // Only one later than `due` shows that the pass is over and the loop sleeps again.
    if (auto next = clock.next_deadline(); next && *next > due) co_return true;
    if (!in_time()) co_return false;
    co_await real_.sleep(20ms);
  }
}

// The returned function keeps `this`, so the driver must outlive the shell's command handling.
// Calls from other views are passed on, so an account page cannot answer a probe.
Tap UiDriver::tap() {
  return [this](const shell::Caller& caller, const std::string& cmd, Json& args, shell::Reply& reply) {
    if (caller.label != "ui" || cmd != "e2e_probe") return false;
    {
      std::lock_guard lk(mu_);
      // A probe that carries no v is stored as null, so value() still finds an answer under its
      // tag.
      got_[args.value("tag", 0)] = args.contains("v") ? args["v"] : Json(nullptr);
    }
    reply(true, nullptr);
    return true;
  };
}

// Needs attach() first, as app_ is null until then.
void UiDriver::run(const std::string& script) { app_->shell.evaluate("ui", script, [](Result<void>) {}); }

runtime::Task<void> UiDriver::sleep(std::chrono::milliseconds d) { co_await app_->clock.sleep(d); }

// `expr` is placed after a return and so must be a single expression. If it throws, the answer is
// a string starting with "error: ". The lock is released before each co_await, so the tap can
// store the answer meanwhile.
runtime::Task<Json> UiDriver::value(std::string expr) {
  int tag = 0;
  {
    std::lock_guard lk(mu_);
    tag = next_++;
  }
  run("window.__VIREOLAN_INTERNALS__.invoke('e2e_probe', {tag: " + std::to_string(tag) +
      ", v: (function(){ try { return " + expr + "; } catch (e) { return 'error: ' + e; } })()});");
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lk(mu_);
      if (auto it = got_.find(tag); it != got_.end()) co_return it->second;
    }
    co_await sleep(50ms);
  }
  co_return Json("no answer");
}

// The !! turns truthy values into true. An expression that throws gives an error string, which is
// not true, so polling goes on until, say, a missing element exists. The limit is tested between
// polls: an unanswered probe can overrun it by about 5 s.
runtime::Task<bool> UiDriver::wait(std::string expr, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (co_await value("!!(" + expr + ")") == Json(true)) co_return true;
    co_await sleep(200ms);
  }
  co_return false;
}

runtime::Task<void> UiDriver::keep_toasts() {
  // A toast shown now would clear the next one when its 4 s run out, on a
  // loaded machine before that one was drawn: the step waits for it to go.
  co_await wait("!((document.querySelector('.toast') || {}).textContent || '')", 6s);
  // The observer is installed once per page load; later calls just empty the list. One toast can
  // cause several mutations, so the WeakMap remembers the last text pushed for each element and a
  // text is pushed only when it differs from that.
  co_await value(
      "(function () {"
      " if (!window.__e2eToasts) {"
      "  const last = new WeakMap();"
      "  const grab = () => document.querySelectorAll('.toast').forEach((t) => {"
      "   const text = t.textContent; if (text && last.get(t) !== text) { last.set(t, text); window.__e2eToasts.push(text); } });"
      "  window.__e2eToasts = [];"
      "  new MutationObserver(grab).observe(document.body, { childList: true, subtree: true, characterData: true });"
      " }"
      " window.__e2eToasts.length = 0; return true; })()");
}

// Call keep_toasts first: without its list nothing is found and the wait runs to its limit.
runtime::Task<std::string> UiDriver::toast(std::string part, std::chrono::milliseconds limit) {
  const std::string found = "(window.__e2eToasts || []).filter((t) => t.includes(" + Json(part).dump() + "))";
  if (!co_await wait(found + ".length > 0", limit)) co_return "";
  // pop() works on the filtered copy, so the kept list is unchanged and the same toast can be
  // asked for again.
  const Json got = co_await value(found + ".pop()");
  co_return got.is_string() ? got.get<std::string>() : got.dump();
}

// Neither wait's outcome is passed on. If the toast never comes, this costs the 20 s of the first
// wait and then returns as soon as no toast is showing.
runtime::Task<void> UiDriver::toast_gone(std::string start) {
  const std::string shown = "((document.querySelector('.toast') || {}).textContent || '')";
  co_await wait(shown + ".startsWith(" + Json(start).dump() + ")", 20s);
  co_await wait(shown + " === ''", 10s);
}

// The first element with the text decides: if it is disabled the result is false, even when a
// later one could be clicked. Arguments go in as JSON literals, so quotes in them cannot break the
// script.
std::string UiDriver::click_text(const std::string& text, const std::string& sel) {
  return "(function (text, sel) {"
         " const b = [...document.querySelectorAll(sel)].find((e) => e.textContent.trim() === text);"
         " if (!b || b.disabled) return false; b.click(); return true; })(" +
         Json(text).dump() + ", " + Json(sel).dump() + ")";
}

// Compares the text exactly, without the trimming that click_text does.
std::string UiDriver::tab_open(const std::string& label) {
  return "[...document.querySelectorAll('[role=tab]')].some((b) => b.textContent === " + Json(label).dump() +
         " && !b.disabled)";
}

// The results of typing and clicking are not looked at; if either misses, it shows as "tabs
// unlocked" failing after 90 s. Without the card that second check is not recorded at all.
runtime::Task<bool> add_first_account(UiDriver& ui, Report& report, std::string name, std::string button,
                                      std::string tab) {
  using namespace std::chrono_literals;
  const bool card = co_await ui.wait("[...document.querySelectorAll('button')].some((b) => b.textContent === " +
                                         Json(button).dump() + ")",
                                     60s);
  report.check("first-run card", card);
  if (!card) co_return false;
  co_await ui.value(UiDriver::type("input[placeholder^=\"Tên gợi nhớ\"]", name));
  co_await ui.value(UiDriver::click_text(button));
  const bool unlocked = co_await ui.wait(UiDriver::tab_open(tab), 90s);
  report.check("tabs unlocked", unlocked);
  co_return unlocked;
}

// True means that the element was found. Unlike click_text it does not test for disabled, and a
// click on a disabled button has no effect.
std::string UiDriver::click(const std::string& sel) {
  return "(function (sel) { const e = document.querySelector(sel); if (!e) return false; e.click(); return true; })(" +
         Json(sel).dump() + ")";
}

// React tracks a field's value through a setter of its own on the element. Assigning e.value would
// update that record too, and React would ignore the input event as no change; the prototype's
// setter goes round it. The setter must come from the element's own class, hence the textarea
// case.
std::string UiDriver::type(const std::string& sel, const std::string& text) {
  return "(function (sel, text) { const e = document.querySelector(sel); if (!e) return false;"
         " const proto = e instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;"
         " Object.getOwnPropertyDescriptor(proto, 'value').set.call(e, text);"
         " e.dispatchEvent(new Event('input', { bubbles: true })); return true; })(" +
         Json(sel).dump() + ", " + Json(text).dump() + ")";
}

// Uses the native setter for the same reason as type(), but a select is heard through "change". A
// value that matches no option still returns true and leaves nothing selected.
std::string UiDriver::choose(const std::string& sel, const std::string& value) {
  return "(function (sel, v) { const e = document.querySelector(sel); if (!e) return false;"
         " Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(e, v);"
         " e.dispatchEvent(new Event('change', { bubbles: true })); return true; })(" +
         Json(sel).dump() + ", " + Json(value).dump() + ")";
}

namespace {

// Must run on the UI thread, as must the chooser functions built on it. The dialog returned is
// borrowed: only the list is freed here, and GTK keeps the windows.
GtkFileChooserDialog* open_chooser() {
  GtkFileChooserDialog* out = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it && !out; it = it->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
      out = GTK_FILE_CHOOSER_DIALOG(it->data);
  g_list_free(all);
  return out;
}

}  // namespace

std::string chooser_title() {
  auto* d = open_chooser();
  const char* t = d ? gtk_window_get_title(GTK_WINDOW(d)) : nullptr;
  return t ? t : "";
}

// Meant to be called repeatedly: GTK applies a selection asynchronously, so a call that has to
// request it returns false, and true comes from a later call that finds the path already held.
// Wait for true before accepting.
bool chooser_select(const std::string& path) {
  auto* d = open_chooser();
  if (!d) return false;
  GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
  char* now = gtk_file_chooser_get_filename(fc);
  const bool held = now && path == now;
  g_free(now);
  if (!held) gtk_file_chooser_select_filename(fc, path.c_str());
  return held;
}

bool chooser_respond(bool accept) {
  auto* d = open_chooser();
  if (!d) return false;
  gtk_dialog_response(GTK_DIALOG(d), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
  return true;
}

namespace {

// Order matters: "report" first, then the tap, then the real table. A "report" from another view,
// or with no Reports given, falls through to the other two. The table is held by reference and
// must live as long as commands can arrive.
void serve(gtkshell::GtkShell& sh, shell::CommandHandler& table, Reports* reports, const Tap& tap) {
  sh.set_command_handler([&table, reports, tap](const shell::Caller& caller, const std::string& cmd, Json args,
                                                shell::Reply reply) {
    if (cmd == "report" && caller.label == "ui" && reports) {
      reports->add(args.value("what", std::string()), args.value("value", Json()));
      return reply(true, nullptr);
    }
    if (tap && tap(caller, cmd, args, reply)) return;
    table(caller, cmd, std::move(args), std::move(reply));
  });
}

Result<void> bare_window(gtkshell::GtkShell& sh, const std::string& title) {
  shell::WindowSpec w;
  w.title = title;
  w.width = 800;
  w.height = 600;
  if (auto r = sh.create_main_window(w); !r) return r;
  shell::ViewSpec ui;
  ui.label = "ui";
  // The label "ui" set above is the one that evaluate calls, serve and UiDriver's tap use to find
  // this view.
  ui.url = app::kUiUrl;
  ui.frontend = true;
  return sh.create_view(ui);
}

}  // namespace

int run_program(RunOptions opts, const std::function<Result<void>(Program&)>& started) {
  report_crashes();
  // The start-up marks show in the log, as in the program.
  startup_marks::logging_ready();
  char arg0[] = "vireolan-e2e";
  char* argv[] = {arg0, nullptr};
  gtkshell::GtkShell sh(1, argv, opts.shell);
  runtime::Runtime rt(2);
  TestClock clock;
  runtime::SystemRandom random;
  app::Startup s{.shell = sh,
                 .rt = rt,
                 .clock = clock,
                 .random = random,
                 .open_window = bridge::open_account_window,
                 .keep_awake = false,
                 .state = nullptr,
                 .friend_clock = opts.friend_pace ? &opts.friend_pace->clock : nullptr};
  // Declared outside the start callback because the handler and the driving thread or task keep
  // references to them after it returns.
  std::unique_ptr<shell::CommandHandler> table;
  std::unique_ptr<Program> program;

  int code = sh.run([&]() -> Result<void> {
    if (opts.bare) {
      s.state = std::make_unique<AppState>(
          sh, rt, clock, random, SQLite::Database(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE));
      auto lk = s.state->db();
      if (auto r = db::ensure_schema(lk.db); !r) return r;
    } else if (auto r = app::setup(s); !r) {
      return r;
    }
    table = std::make_unique<shell::CommandHandler>(app::make_command_handler(*s.state));
    // Goes in before the bare window is created, so the page's first commands already find a
    // handler.
    serve(sh, *table, opts.reports, opts.tap);
    if (opts.bare)
      if (auto r = bare_window(sh, opts.title); !r) return r;
    program = std::make_unique<Program>(Program{sh, *s.state, rt, clock});
    return started(*program);
  });
  // Runs even when the start failed, and before finish, so that a driver is done with the state by
  // then.
  if (opts.ended) opts.ended();
  app::finish(s);
  return code;
}

// The callbacks capture this frame by reference, which holds because run_program returns only
// after using them. `drive` may block, as it is off the UI thread, but must not let an exception
// escape: that would end the process.
int run_driven(RunOptions opts, const std::function<void(Program&)>& drive) {
  std::thread runner;
  auto ended = std::move(opts.ended);
  opts.ended = [&] {
    // If the start failed, no thread was ever begun, and joining it would throw.
    if (runner.joinable()) runner.join();
    if (ended) ended();
  };
  return run_program(std::move(opts), [&](Program& p) -> Result<void> {
    runner = std::thread([&drive, &p] {
      drive(p);
      p.sh.quit();
    });
    return {};
  });
}

// Check site.chat and site.login first: a fixture that did not start leaves them empty, and they
// would be set as empty values. `reports` is kept by pointer and must outlive the run.
RunOptions zalo_ui_calls_program(const Home& home, const FixtureSite& site, Reports& reports,
                                 const std::vector<std::string>& events) {
  use_env(home.env({"VIREOLAN_ZALO_URL=" + site.chat, "VIREOLAN_ZALO_LOGIN_URL=" + site.login}));
  logging::init();
  RunOptions opts;
  opts.shell = ui_page_options(config::kIdentifier, kUiCallsPage, ui_calls_script(events));
  opts.reports = &reports;
  return opts;
}

int run_ui_road(UiRoad r, Report& report) {
  logging::init();
  UiDriver ui;
  RunOptions opts;
  opts.shell.app_id = config::kIdentifier;
  opts.shell.non_unique = true;
  opts.shell.assets = [](std::string_view path) { return assets::find(path); };
  opts.tap = ui.tap();
  opts.ended = std::move(r.ended);
  opts.friend_pace = r.friend_pace;
  return run_program(std::move(opts), [&](Program& p) -> Result<void> {
    ui.attach(p.state);
    if (r.started) r.started(p);
    // Captures nothing and takes its objects as parameters: this lambda is gone when the start
    // callback returns, while the coroutine runs on. The references stay good because run_program
    // returns only after the loop has ended.
    auto body = [](UiRoad& r, UiDriver& ui, Program& p, Report& report) -> runtime::Task<void> {
      co_await r.road(ui, p);
      // Saved before quit, since quitting lets run_program go on to stop the runtime that this
      // task runs on.
      report.save(r.report_file);
      p.sh.quit();
    };
    p.rt.spawn(body(r, ui, p, report), r.name);
    return {};
  });
}

}  // namespace e2e
