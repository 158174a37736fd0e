#include "app/startup.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "app/assets.h"
#include "app/commands.h"
#include "contacts/autoreply.h"
#include "facebook/loop.h"
#include "facebook/posts.h"
#include "settings/desktop.h"
#include "app/log.h"
#include "base/startup_marks.h"
#include "settings/settings.h"
#include "bridge/windows.h"
#include "sending/scheduler.h"
#include "store/db.h"
#include "store/friends_schema.h"
#include "friends/friends.h"
#include "store/queries_accounts.h"
#include "store/schema.h"
#include "store/seeds.h"
#include "update/updater.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// The context is built on a thread of its own with an 8 MiB stack, as the
// shell's configuration step always has been.
Result<config::Context> build_context(std::string_view version) {
  struct Job {
    std::string version;
    std::optional<Result<config::Context>> out;
  } job{std::string(version), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        j->out.emplace(config::load_context(j->version));
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return err(fmt::format("cannot start the configuration thread: {}", std::strerror(rc)));
  pthread_join(t, nullptr);
  return std::move(*job.out);
}

// Step 13: the title-bar inset. Client-side and server-side GTK decorations
// both lie outside the window's inner size, so nothing needs enlarging here.
int title_bar_inset(shell::Shell&) { return 0; }

// Steps 15 to 17: tray (abort on failure), close-to-tray and keep-awake.
Result<void> start_desktop(AppState& app, bool keep_awake) {
  if (auto r = desktop::setup_tray(app); !r) return err("tray: " + r.error());
  desktop::install_close_to_tray(app);
  if (keep_awake) desktop::spawn_keep_awake_thread(app.shell);
  return {};
}

// Steps 18 and 20 to 23: the update check and the four background loops, each
// a task on the runtime that lives until the process ends.
void start_background(AppState& app, runtime::Clock& friend_clock) {
  // 18. The update check.
  updater::spawn_startup_check(app);
  // 21. The auto-reply loop.
  app.rt.spawn(autoreply::auto_reply_loop(app), "auto reply");
  // 22. The friend-request loop.
  app.rt.spawn(friends::friend_loop(app, friend_clock), "friend loop");
  // 23. The Facebook posting loop.
  app.rt.spawn(facebook::fb_loop(app), "fb loop");
}

// Step 20: the sending loop, given what it needs of the settings and desktop
// modules above it.
void start_scheduler(AppState& app) {
  app.rt.spawn(scheduler::scheduler_loop(app), "scheduler");
}

// The command table as the shell's command handler (set before any view exists).
void register_commands(AppState& app) { app.shell.set_command_handler(make_command_handler(app)); }

}  // namespace

shell::Size fit_to_screen(shell::Shell& sh, double width, double height) {
  auto monitor = sh.primary_monitor_size();
  if (!monitor) return {width, height};
  double avail_w = monitor->width - 16, avail_h = monitor->height - 60;
  if (avail_w <= 0 || avail_h <= 0) return {width, height};
  auto fit = [](double want, double avail) { return std::floor(std::isnan(avail) ? want : std::min(want, avail)); };
  shell::Size out{fit(width, avail_w), fit(height, avail_h)};
  if (out != shell::Size{width, height})
    log()->info("screen {}x{} logical: window {}x{}", monitor->width, monitor->height, out.width, out.height);
  return out;
}

int64_t recover_running_jobs(SQLite::Database& conn) {
  struct Counts {
    int64_t pressed = 0, last = 0, back = 0;
  };
  auto changed = db::attempt([&] {
    Counts c;
    db::Tx tx(conn);
    c.pressed = db::execute(conn,
                            "UPDATE jobs SET status = 'failed', attempts = attempts + 1, result = NULL, error = ?1 "
                            "WHERE status = 'running' AND pressed_at IS NOT NULL",
                            kInterruptedPressedError);
    c.last = db::execute(conn,
                         "UPDATE jobs SET status = 'failed', attempts = attempts + 1, result = NULL, error = ?1 "
                         "WHERE status = 'running' AND attempts > ?2",
                         kInterruptedLastError, scheduler::kLastRetryAttempts);
    c.back = db::execute(conn,
                         "UPDATE jobs SET status = 'pending', attempts = attempts + 1, result = NULL, error = ?1 "
                         "WHERE status = 'running'",
                         kInterruptedError);
    tx.commit();
    return c;
  });
  if (!changed) {
    log()->error("recover running jobs: {}", changed.error());
    return 0;
  }
  if (changed->pressed > 0)
    log()->warn("{} job(s) were left running after the page pressed send; failed, not sent again",
                changed->pressed);
  if (changed->last > 0) log()->warn("{} job(s) were left running on their last try; failed", changed->last);
  if (changed->back > 0)
    log()->warn("{} job(s) were left running by a previous run; back to pending", changed->back);
  return changed->pressed + changed->last + changed->back;
}

void recover_interrupted(SQLite::Database& conn) {
  recover_running_jobs(conn);
  facebook::recover_interrupted_posts(conn);
}

runtime::Task<void> startup_opener(AppState& app, OpenWindow open) {
  co_await app.clock.sleep(kOpenerDelay);
  // Twenty web processes starting at once would hold back the frame the
  // user is waiting for; a front end that never draws does not hold them.
  constexpr auto step = std::chrono::milliseconds(50);
  for (auto waited = std::chrono::milliseconds(0); !app.ui_shown && waited < kOpenerUiWait; waited += step)
    co_await app.clock.sleep(step);
  std::vector<db::Account> accounts;
  {
    auto l = app.db();
    auto listed = db::list_accounts(l.db);
    if (listed) accounts = std::move(*listed);
  }
  for (const auto& a : accounts) {
    Result<void> r = co_await open(app, a);
    if (!r) log()->warn("start {} for {}: {}", a.kind, a.name, r.error());
  }
}

Result<FolderLock> FolderLock::take(const fs::path& dir, const fs::path& file) {
  auto unlocked = [&](int e) {
    log()->warn("lock {}: {}; going on without it", file.string(), std::strerror(e));
    return FolderLock(-1, {});
  };
  bool created = true;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) return unlocked(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return err(fmt::format(kAlreadyRunning, dir.string()));
    return unlocked(e);
  }
  return FolderLock(fd, created ? file : fs::path());
}

void FolderLock::give_back() {
  if (fd_ < 0) return;
  if (!created_.empty()) ::unlink(created_.c_str());  // while still held: no other program has it
  ::close(std::exchange(fd_, -1));
  created_.clear();
}

FolderLock& FolderLock::operator=(FolderLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    created_ = std::exchange(o.created_, {});
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

void on_second_launch(shell::Shell& sh, const std::vector<std::string>&, const std::string&) {
  log()->info("second instance launched; focusing the running one");
  desktop::show_main(sh);
}

void attach_view_watch(AppState& app) {
  app.shell.on_view_changed([&app](const std::string& label, shell::ViewChange change) {
    const size_t failed = app.bridge.fail_view(label, bridge::kViewGoneText);
    if (failed == 0) return;
    const char* what = change == shell::ViewChange::Crashed ? "crashed" : change == shell::ViewChange::Closed
                                                                              ? "closed"
                                                                              : "loaded another page";
    log()->warn("{} {}: {} call(s) under way failed", label, what, failed);
  });
}

void attach_busy_listener(AppState& app) {
  app.queue.attach([&app](const std::string& account_id, bool busy, const std::string& note) {
    bridge::notify_busy(app, account_id, busy, note);
  });
}

Result<void> setup(Startup& s) {
  startup_marks::mark("setup");
  // 1. The application data directory.
  fs::path dir = s.shell.data_dir();
  if (dir.empty()) return err("no application data directory");
  // 2. Created with its parents; an existing folder is fine.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir))
    return err(fmt::format("create data folder {}: {}", dir.string(), ec ? ec.message() : "not a folder"));
  // 3. The one connection.
  // A file that is not ours whole is refused before anything is written to it.
  const fs::path file = dir / db::kFileName;
  if (auto ok = db::check_file(file); !ok) return err(fmt::format("open {}: {}", file.string(), ok.error()));
  // One program per data folder, with or without a session bus: a second
  // one ends here, before it opens, repairs or changes anything of the store.
  auto lock = FolderLock::take(dir, dir / kLockFileName);
  if (!lock) return err(lock.error());
  s.folder_lock.emplace(std::move(*lock));
  auto refused = [&](std::string text) {
    s.folder_lock->give_back();
    return err(std::move(text));
  };
  auto conn = db::open_file(file);
  if (!conn) return refused(fmt::format("open {}: {}", file.string(), conn.error()));
  SQLite::Database& db = **conn;
  if (auto ok = db::check_ours(db); !ok) return refused(fmt::format("open {}: {}", file.string(), ok.error()));
  // 4, 5. Schema, then the friend-request table; a failure closes the connection.
  if (auto r = db::ensure_schema(db); !r) return err(fmt::format("schema: {}: {}", file.string(), r.error()));
  if (auto r = friends::ensure_schema(db); !r)
    return err(fmt::format("friends schema: {}: {}", file.string(), r.error()));
  // 6.
  log()->info("db at {}", dir.string());
  // 7, 8. Default templates and rules for every Zalo account (logged only).
  db::seed_all_accounts(db);
  // 9. Jobs the last run left running (logged only), and Facebook posts it
  // left mid-attempt (failed for the user to check, never posted again).
  recover_interrupted(db);
  startup_marks::mark("database");
  // 10. The state, before any window or page can reach the core.
  s.state = std::make_unique<AppState>(s.shell, s.rt, s.clock, s.random, std::move(db));
  AppState& app = *s.state;
  register_commands(app);
  // 11.
  attach_busy_listener(app);
  attach_view_watch(app);
  // 12. The main window.
  auto size = fit_to_screen(s.shell, kMainWidth, kMainHeight);
  shell::WindowSpec win;
  win.label = "main";
  win.title = config::kProductName;
  win.width = size.width;
  win.height = size.height;
  win.resizable = false;
  win.center = true;
  win.icon_rgba = std::string(assets::window_icon_rgba());
  win.icon_size = assets::kWindowIconSize;
  if (auto r = s.shell.create_main_window(win); !r) return err("main window: " + r.error());
  startup_marks::mark("window");
  // 13. No inset on this platform; a positive one would enlarge the window.
  if (int inset = title_bar_inset(s.shell); inset > 0)
    log()->info("title bar inset {}px: window {}x{}", inset, size.width, size.height);
  // 14. The front end's view, filling the window. Its web process starts
  // now, before anything below that may wait.
  shell::Size inner = s.shell.window_inner_size();
  if (!(inner.width > 0 && inner.height > 0)) return err("main window: size unavailable");
  shell::ViewSpec ui;
  ui.label = "ui";
  ui.url = kUiUrl;
  ui.data_dir = dir / "ui";
  ui.bounds = shell::Rect{0, 0, inner.width, inner.height};
  ui.frontend = true;
  if (auto r = s.shell.create_view(ui); !r) return err("ui view: " + r.error());
  startup_marks::mark("ui view");
  // 15 to 17.
  if (auto r = start_desktop(app, s.keep_awake); !r) return r;
  // 18, 21 to 23.
  start_background(app, s.friend_clock ? *s.friend_clock : s.clock);
  // 19. The start-up opener.
  if (s.open_window) s.rt.spawn(startup_opener(app, s.open_window), "startup opener");
  // 20. The sending loop, after the opener as the start-up order has it.
  start_scheduler(app);
  startup_marks::mark("setup done");
  return {};
}

int run(shell::Shell& sh, std::string_view version) {
  // 1. Logging (VIREOLAN_LOG, VIREOLAN_LOG_STYLE).
  logging::init();
  startup_marks::logging_ready();
  // 2. Shell services: single instance with its second-launch handler. The
  // dialog, opener, notification and start-at-login services need no
  // registration; the updater reads its settings from the configuration.
  sh.on_second_launch([&sh](std::vector<std::string> args, std::string cwd) { on_second_launch(sh, args, cwd); });
  // 4. The built-in configuration.
  auto ctx = build_context(version);
  if (!ctx) {
    std::fprintf(stderr, "%s\n", ctx.error().c_str());
    return 101;
  }
  log()->info("{} {} starting", ctx->product_name, ctx->version.to_string());

  runtime::Runtime rt;
  runtime::RealClock clock;
  runtime::SystemRandom random;
  Startup s{sh, rt, clock, random, bridge::open_account_window, true, nullptr};
  // 3, 5, 6. The event loop; the setup step runs once it is ready.
  int code = sh.run([&s]() -> Result<void> {
    auto r = setup(s);
    if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
    return r;
  });
  finish(s);
  return code;
}

void finish(Startup& s) {
  s.rt.stop_and_keep();
  if (!desktop::wait_notifications(std::chrono::seconds(3))) log()->warn("quitting with notifications unshown");
  static auto* kept = new std::vector<AppState*>;
  static std::mutex mu;
  std::lock_guard lk(mu);
  if (s.state) kept->push_back(s.state.release());
}

}  // namespace app
