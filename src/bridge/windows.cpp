/*
 * Creates, places, parks and closes the account views, and tells their pages when an automation
 * holds them. Commands look the account up, then open_account_window queues at one creation lock,
 * builds the view's description on the task and hands creation and placing to the UI thread as a
 * single job. Removal of an account goes through the same lock. The reported rectangle, the top
 * inset and the busy notes are shared between threads, with a mutex for each; readers take copies,
 * so no such mutex is held across a wait.
 */
#include "bridge/windows.h"

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/config.h"
#include "shell/events.h"
#include "base/logging.h"
#include "bridge/bridge.h"
#include "bridge/queue.h"
#include "base/user_agents.h"
#include "store/kv.h"
#include "store/queries_accounts.h"

// The bridge scripts, compiled in (cmake/EmbedFiles.cmake).
namespace page_scripts {
std::string_view find(std::string_view name);
}

namespace bridge {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

auto log() { return logging::get("vireolan_lib::bridge"); }

#ifdef VIREOLAN_DEBUG_BRIDGE
constexpr bool kDebugBridge = true;
#else
constexpr bool kDebugBridge = false;
#endif

std::mutex g_inset_mu;
double g_inset = 0;

std::mutex g_busy_mu;
// Holds an entry only while an account is reported busy, so that a freshly loaded page can be
// given its cover again.
std::map<std::string, std::string> g_busy_notes;

// Account views are created one at a time. An asynchronous lock: it is held
// while the creation waits for the UI thread, and the task may resume on
// another worker.
queue::FifoMutex& create_lock() {
  // Must be owned by a shared_ptr: FifoMutex is shared from itself, and a Hold keeps the mutex
  // alive through such a pointer.
  static auto m = std::make_shared<queue::FifoMutex>();
  return *m;
}

std::optional<ZaloBounds> stored_bounds(AppState& app) {
  std::lock_guard lk(app.zalo_bounds_mu);
  return app.zalo_bounds;
}

// Position and size as the debug lines show them.
std::pair<std::string, std::string> rect_text(const std::optional<shell::Rect>& r) {
  if (!r) return {"(no view)", "-"};
  return {fmt::format("({},{})", r->x, r->y), fmt::format("{}x{}", r->width, r->height)};
}

// The comparisons already reject NaN sizes, but infinity would pass them, hence the finite checks.
bool placeable(const ZaloBounds& b) {
  return b.visible && b.w > 1 && b.h > 1 && std::isfinite(b.w) && std::isfinite(b.h) && std::isfinite(b.x) &&
         std::isfinite(b.y);
}

// The fbUserAgent preset key of an account; empty when none is stored.
std::string fb_user_agent_key(AppState& app, const std::string& account_id) {
  // A failed read is treated like a missing setting, so it does not stop the window from opening.
  auto l = app.db();
  auto v = db::kv_get(l.db, db::account_key("fb_user_agent", account_id));
  return (v && v->has_value()) ? **v : std::string();
}

// The bounds are taken by value because the job runs later on the UI thread, when the caller's
// copy may have changed.
runtime::Task<void> apply_on_ui(shell::Shell& sh, ZaloBounds b) {
  auto job = [&sh, b] { apply_bounds(sh, b); };
  co_await shell::on_ui(sh, job);
}

}  // namespace

std::optional<std::string> zalo_window(shell::Shell& sh, const std::string& account_id) {
  std::string label = window_label(account_id);
  if (!sh.has_view(label)) return std::nullopt;
  return label;
}

void close_zalo_window(shell::Shell& sh, const std::string& account_id) {
  auto label = zalo_window(sh, account_id);
  if (!label) return;
  // The label is copied into the job, while the shell is only referenced and so must outlive the
  // queued job.
  sh.post_ui([&sh, l = *label] { sh.close_view(l); });
}

bool is_safe_path_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

Result<fs::path> account_data_dir(shell::Shell& sh, const std::string& account_id) {
  fs::path base = sh.data_dir();
  if (base.empty()) return err("no application data directory");
  // Checked before joining: ".." would lead back to the data folder itself, and an id starting
  // with a slash would replace the base path altogether.
  if (!is_safe_path_component(account_id)) return err("not an account id: " + account_id);
  return base / "accounts" / account_id;
}

// Only stores the value; views already placed keep their position until bounds are next applied.
void set_top_inset(double height) {
  std::lock_guard lk(g_inset_mu);
  g_inset = height;
}

double top_inset() {
  std::lock_guard lk(g_inset_mu);
  return g_inset;
}

// Narrows the text step by step. If "u:p@Shop:81/a" follows the scheme, the slash cut leaves
// "u:p@Shop:81", the last @ leaves "Shop:81", and the colon cut and lower-casing give "shop".
std::string url_host(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  // The path and query go first, since an @ inside them would otherwise be taken for the end of
  // the user info.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 address contains colons, so it is cut at its bracket instead: "[::1]:80" gives
  // "[::1]", and a missing closing bracket gives an empty host.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    rest = close == std::string_view::npos ? std::string_view() : rest.substr(0, close + 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  std::string out(rest);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The mobile site is chosen only together with a user agent to send. An unknown preset, or one
// with an empty user agent, falls back to the desktop site with the view's own agent.
StartPage start_page(const db::Account& account, std::string_view fb_user_agent_key) {
  if (account.kind != "facebook") return StartPage{config::zalo_url(), std::nullopt};
  const auto* preset = facebook::find_user_agent_preset(fb_user_agent_key);
  if (!preset || preset->user_agent.empty()) return StartPage{config::facebook_url(), std::nullopt};
  return StartPage{config::facebook_mobile_url(), std::string(preset->user_agent)};
}

// The globals are written ahead of the script text so that they are defined when the script
// starts. Configured values pass through JSON, which quotes and escapes them into valid script
// literals.
std::string init_script(const db::Account& account) {
  std::string body;
  if (account.kind == "facebook") {
    // The configured sites, desktop first: the script writes group addresses
    // with the desktop origin and navigates only to these and Facebook's hosts.
    body = "window.__ZA_FB_SITES = " + compact(Json::array({config::facebook_url(), config::facebook_mobile_url()})) +
           ";\n" + std::string(page_scripts::find("facebook-bridge.js"));
  } else {
    // The script recognises a logged-in page by this host; tests point it at a fixture.
    body = "window.__ZA_CHAT_HOST = " + compact(Json(url_host(config::zalo_url()))) + ";\n" +
           std::string(page_scripts::find("zalo-bridge.js"));
  }
  return fmt::format("window.__ZA_DEBUG = {};\n{}", kDebugBridge ? "true" : "false", body);
}

void park(shell::Shell& sh, const std::string& label) {
  auto cur = sh.view_bounds(label);
  shell::Rect r{kParkX, kParkY, cur ? cur->width : kDefaultWidth, cur ? cur->height : kDefaultHeight};
  // Skips the call when the view is already there. A 900x700 view at (200,48) moves to (-20000,0)
  // at 900x700, and parking it again changes nothing.
  if (!cur || *cur != r) sh.set_view_bounds(label, r);
  if (log()->should_log(spdlog::level::debug)) {
    auto [pos, size] = rect_text(sh.view_bounds(label));
    log()->debug("parked {}: {} {}", label, pos, size);
  }
}

// Walks every account view on each call, so switching accounts parks the previous one without
// remembering which it was. Bounds that cannot be placed park the named account's view too.
void apply_bounds(shell::Shell& sh, const ZaloBounds& b) {
  const std::string shown = window_label(b.accountId);
  const bool place = placeable(b);
  for (const auto& label : sh.view_labels()) {
    if (!label.starts_with("zalo-")) continue;
    if (!(place && label == shown)) {
      park(sh, label);
      continue;
    }
    // The reported y does not include the inset: y 40 with an inset of 28 places the view at 68.
    shell::Rect r{b.x, b.y + top_inset(), b.w, b.h};
    sh.set_view_bounds(label, r);
    // The rectangle is read back so the log can show where the shell's answer differs from the
    // request; the extra queries are made only at debug level.
    if (log()->should_log(spdlog::level::debug)) {
      auto inner = sh.window_inner_size();
      auto [pos, size] = rect_text(sh.view_bounds(label));
      log()->debug("zalo bounds {}: asked ({},{} {}x{}) got {} {}, window {}x{}", b.accountId, b.x, b.y, b.w, b.h, pos,
                   size, inner.width, inner.height);
    }
  }
}

runtime::Task<Result<void>> open_account_window(AppState& app, db::Account account) {
  shell::Shell& sh = app.shell;
  // Before the creation lock: database lock first in the lock order.
  const std::string ua_key = account.kind == "facebook" ? fb_user_agent_key(app, account.id) : std::string();

  auto hold = co_await create_lock().lock();
  // Read after the wait for the lock, so a report that arrived while this task was in line is the
  // one used.
  const std::optional<ZaloBounds> bounds = stored_bounds(app);
  const std::string label = window_label(account.id);

  // Looked at again under the creation lock: a task that read the account
  // before it was removed (a send under way) must not open its view again.
  // The database lock is only taken for this read, never while waiting.
  {
    auto l = app.db();
    auto still = db::get_account(l.db, account.id);
    // Only a successful read that finds no row counts as removed; a database error does not block
    // the opening.
    if (still && !*still) co_return err(kNoAccountText);
  }

  // A second task opening the same account waits at the lock and then ends here, instead of
  // creating a duplicate view.
  if (sh.has_view(label)) {
    if (bounds) co_await apply_on_ui(sh, *bounds);
    co_return Result<void>();
  }

  auto dir = account_data_dir(sh, account.id);
  if (!dir) co_return err(dir.error());

  StartPage page = start_page(account, ua_key);
  shell::ViewSpec spec;
  spec.label = label;
  spec.url = page.url;
  spec.data_dir = *dir;
  spec.user_agent = page.user_agent;
  spec.init_script = init_script(account);
  for (const auto& o : config::bridge_origins()) spec.origins.push_back(web::to_string(o));
  // Visibility is not asked here: a view about to be parked still starts at the reported size, and
  // parking keeps that size.
  if (bounds && bounds->w > 1 && bounds->h > 1)
    spec.bounds = shell::Rect{bounds->x, bounds->y + top_inset(), bounds->w, bounds->h};
  else
    spec.bounds = shell::Rect{0, 0, kDefaultWidth, kDefaultHeight};

  // One turn of the UI thread: the view never shows at its first rectangle
  // before it is placed or parked.
  auto create = [&sh, spec = std::move(spec), bounds]() -> Result<void> {
    shell::Size inner = sh.window_inner_size();
    // A main window without a size yet cannot take a child view, so this fails before any folder
    // is made.
    if (!(inner.width > 0 && inner.height > 0)) return err(kNoMainWindowText);
    std::error_code ec;
    // An existing folder is not an error, which lets a reopened account go on with its earlier
    // profile.
    fs::create_directories(spec.data_dir, ec);
    if (ec) return err(ec.message());
    auto made = sh.create_view(spec);
    if (!made) {
      // A failed creation still counts as success if a view with this label exists by now; it only
      // needs placing.
      if (!sh.has_view(spec.label)) return made;
      if (bounds) apply_bounds(sh, *bounds);
      return {};
    }
    if (bounds)
      apply_bounds(sh, *bounds);
    else
      park(sh, spec.label);
    return {};
  };
  // The creation hold lives in this coroutine's frame, so the next opening or removal starts only
  // after this job has finished.
  Result<void> r = co_await shell::on_ui(sh, std::move(create));
  co_return r;
}

// ---- busy cover ----

void notify_busy(AppState& app, const std::string& account_id, bool busy, const std::string& note) {
  log()->info("window {}: {}", account_id, busy ? note : std::string("released"));
  events::window_busy(app.shell, account_id, busy, note);
  {
    // The note is stored before the page is told, so a reload in between finds the current state.
    // The lock ends with this block and is not held during the hook call.
    std::lock_guard lk(g_busy_mu);
    if (busy)
      g_busy_notes[account_id] = note;
    else
      g_busy_notes.erase(account_id);
  }
  Json arg = Json::object();
  arg["busy"] = busy;
  arg["note"] = note;
  hook(app.shell, account_id, Hook::SetBusy, arg);
}

void reapply_busy(AppState& app, const std::string& account_id) {
  // Works on a copy, so the notes lock is free again before the page is called. Without a note
  // there is nothing to do, as the new page starts without a cover.
  auto note = busy_note(account_id);
  if (!note) return;
  Json arg = Json::object();
  arg["busy"] = true;
  arg["note"] = *note;
  hook(app.shell, account_id, Hook::SetBusy, arg);
}

std::optional<std::string> busy_note(const std::string& account_id) {
  std::lock_guard lk(g_busy_mu);
  auto it = g_busy_notes.find(account_id);
  if (it == g_busy_notes.end()) return std::nullopt;
  return it->second;
}

// ---- commands ----

Result<db::Account> find_account(AppState& app, const std::string& account_id) {
  // The database lock lasts only for this function, so callers do not keep it through their later
  // waits.
  auto l = app.db();
  auto found = db::get_account(l.db, account_id);
  if (!found) return err(db_err(found.error()));
  if (!found->has_value()) return err(kNoAccountText);
  return std::move(**found);
}

runtime::Task<Result<void>> forget_account_window(AppState& app, std::string account_id,
                                                  std::function<Result<void>()> forget) {
  // An opening already in line behind this hold reads the account again when its turn comes, and
  // stops with kNoAccountText once the row is gone.
  auto hold = co_await create_lock().lock();
  close_zalo_window(app.shell, account_id);
  co_return forget();
}

runtime::Task<Result<void>> open_zalo(AppState& app, std::string account_id) {
  auto account = find_account(app, account_id);
  if (!account) co_return err(account.error());
  co_return co_await open_account_window(app, std::move(*account));
}

runtime::Task<Result<void>> close_zalo(AppState& app, std::string account_id) {
  close_zalo_window(app.shell, account_id);
  co_return Result<void>();
}

runtime::Task<Result<void>> set_zalo_viewport(AppState& app, ZaloBounds bounds) {
  {
    // Stored before anything is opened, because open_account_window takes the new view's rectangle
    // from here. The report stays stored even if the opening then fails.
    std::lock_guard lk(app.zalo_bounds_mu);
    app.zalo_bounds = bounds;
  }
  // A report that is not visible never opens a window; it goes straight on to the placing step,
  // which parks the views.
  if (bounds.visible && !zalo_window(app.shell, bounds.accountId)) {
    auto account = find_account(app, bounds.accountId);
    if (!account) co_return err(account.error());
    auto opened = co_await open_account_window(app, std::move(*account));
    if (!opened) co_return opened;
  }
  // The latest report, which a concurrent call may have replaced meanwhile.
  if (auto b = stored_bounds(app)) co_await apply_on_ui(app.shell, *b);
  co_return Result<void>();
}

runtime::Task<Result<void>> reload_account_window(AppState& app, std::string account_id) {
  // Looked up before closing, so an unknown account returns an error with its view untouched.
  auto account = find_account(app, account_id);
  if (!account) co_return err(account.error());
  close_zalo_window(app.shell, account_id);
  // Closing is only posted to the UI thread, so the label lingers for a while; 20 pauses of 100 ms
  // make the 2 s limit. Opening too early would find the old view and merely apply its bounds,
  // leaving the old start page and user agent in place.
  for (int i = 0; i < 20 && zalo_window(app.shell, account_id); ++i) co_await app.clock.sleep(100ms);
  if (zalo_window(app.shell, account_id)) co_return err(kOldWindowStaysText);
  auto opened = co_await open_account_window(app, std::move(*account));
  if (!opened) co_return opened;
  events::accounts_changed(app.shell);
  co_return Result<void>();
}

}  // namespace bridge
