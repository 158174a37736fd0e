/*
 * Connects the application state to the desktop: tray and window events become pausing, hiding or
 * quitting, and notifications and sleep inhibition run on threads of their own. Each way to quit
 * ends in quit_after_sends or, with nothing under way, in an immediate quit. Notifications pass
 * through one queue that a short-lived thread empties, while the keep-awake thread polls
 * KEEP_AWAKE and starts or ends a child process to match.
 */
#include "settings/desktop.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <functional>
#include <mutex>
#include <system_error>

#include "base/config.h"
#include "shell/events.h"
#include "base/logging.h"
#include "settings/settings.h"
#include "store/queries_accounts.h"

namespace desktop {

std::atomic<bool> KEEP_AWAKE{false};

namespace {

auto log() { return logging::get("vireolan_lib::desktop"); }

constexpr int kLeftButton = 1;

runtime::Task<void> quit_when_sent(AppState& state) {
  // With a limit of 5000 ms and steps of 100 ms the loop sleeps about 50 times at most; a send
  // that ends after 230 ms is noticed at the check near 300 ms.
  const int64_t until = state.clock.now_ms() + kQuitWaitForSends.count();
  while (state.sends_running.load() > 0 && state.clock.now_ms() < until) co_await state.clock.sleep(kQuitWaitStep);
  if (int left = state.sends_running.load(); left > 0)
    log()->warn("quitting with {} send(s) still under way", left);
  state.shell.quit();
}

}  // namespace

// ---- quitting ----

void quit_after_sends(AppState& state) {
  // The flag goes up before the count is read; the other way round, a send could start just after
  // a zero was seen and be cut off by the quit.
  state.quitting.store(true);
  const int running = state.sends_running.load();
  if (running == 0) {
    state.shell.quit();
    return;
  }
  log()->info("quit: waiting for {} send(s) under way", running);
  state.rt.spawn(quit_when_sent(state), "quit after sends");
}

// ---- tray ----

shell::TraySpec tray_spec() {
  shell::TraySpec spec;
  spec.id = "main";
  spec.tooltip = "Vireolan";
  spec.icon = config::kIdentifier;
  spec.menu = {
      {"open", "Mở Vireolan"},
      {"pause", "Tạm dừng gửi (mọi tài khoản)"},
      {"resume", "Tiếp tục gửi (mọi tài khoản)"},
      {"quit", "Thoát Vireolan"},
  };
  // The left button stays free for on_tray_click, which shows the main window.
  spec.menu_on_left_click = false;
  return spec;
}

Result<void> setup_tray(AppState& state) {
  // Both callbacks hold state by reference, so it must outlive the tray.
  return state.shell.create_tray(
      tray_spec(), [&state](const std::string& item) { on_tray_item(state, item); },
      [&state](int button, bool pressed) { on_tray_click(state, button, pressed); });
}

void on_tray_item(AppState& state, const std::string& item) {
  if (item == "open") {
    show_main(state.shell);
  } else if (item == "pause") {
    set_all_paused(state, true);
  } else if (item == "resume") {
    set_all_paused(state, false);
  } else if (item == "quit") {
    quit_after_sends(state);
  }
}

void on_tray_click(AppState& state, int button, bool pressed) {
  // A click arrives as a press and a release; acting on the release alone shows the window once.
  if (button == kLeftButton && !pressed) show_main(state.shell);
}

void set_all_paused(AppState& state, bool paused) {
  auto lk = state.db();
  auto accounts = db::list_accounts(lk.db);
  if (accounts) {
    for (const auto& account : *accounts) {
      // Accounts already in the wanted state are not written, and a failed write below does not
      // keep the remaining accounts from being handled.
      if (settings::load(lk.db, account.id).schedulerPaused == paused) continue;
      if (auto r = settings::save_paused(lk.db, account.id, paused); !r) {
        log()->debug("pause of {} not saved: {}", account.id, r.error());
      }
    }
  }
  events::settings_changed(state.shell, std::nullopt);
  events::jobs_changed(state.shell);
}

// ---- main window ----

shell::CloseAction on_close_requested(AppState& state) {
  settings::AppSettings s;
  {
    auto lk = state.db();
    s = settings::load_app(lk.db);
  }
  // Hidden with no tray icon to bring it back, the app could only be killed.
  // Hide: the shell cancels the close and hides every window.
  if (!s.closeToTray || !state.shell.tray_visible()) {
    if (state.sends_running.load() == 0) return shell::CloseAction::Quit;
    quit_after_sends(state);  // hidden now, gone once the sends are over
  }
  return shell::CloseAction::Hide;
}

void install_close_to_tray(AppState& state) {
  state.shell.on_close_requested([&state] { return on_close_requested(state); });
}

void show_main(shell::Shell& sh) { sh.show_main_window(); }

// ---- notifications ----

namespace {

// One thread shows the notifications, in order: the desktop's notification
// service may be slow or absent, and nobody else waits on it.
class Notifier {
 public:
  // running_ and queue_ change only under mu_. drain clears running_ in the same locked section in
  // which it finds the queue empty, so a new entry is either seen by the running thread or starts
  // another one; splitting that section could strand an entry.
  void post(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(fn));
    if (!running_) {
      running_ = true;
      try {
        std::thread([this] { drain(); }).detach();
      } catch (const std::system_error& e) {
        running_ = false;
        // No thread is there to take these entries, so they are dropped; the next post tries to
        // start a thread again.
        queue_.clear();
        log()->warn("notification thread: {}", e.what());
      }
    }
  }

 private:
  void drain() {
    pthread_setname_np(pthread_self(), "notify");
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu_);
        if (queue_.empty()) {
          running_ = false;
          return;
        }
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs with mu_ released, so a slow notification does not block post.
      fn();
    }
  }
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
};

Notifier& notifier() {
  static Notifier* n = new Notifier;  // lives as long as the process: its thread may outlast main
  return *n;
}

}  // namespace

void wait_notifications() { (void)wait_notifications(std::chrono::hours(24)); }

bool wait_notifications(std::chrono::milliseconds limit) {
  // One thread takes the queue in order, so this marker runs only after the earlier entries have
  // returned. The promise is shared because the marker may still run after the limit has passed
  // and this function has returned.
  auto done = std::make_shared<std::promise<void>>();
  auto shown = done->get_future();
  notifier().post([done] { done->set_value(); });
  return shown.wait_for(limit) == std::future_status::ready;
}

void notify(AppState& state, const std::string& title, const std::string& body) {
  bool on = false;
  {
    auto lk = state.db();
    on = settings::load_app(lk.db).notifications;
  }
  if (!on) return;
  // The title "Xong" becomes "Vireolan: Xong"; one that already starts with the prefix stays as it
  // is.
  std::string full = title.starts_with(kTitlePrefix) ? title : std::string(kTitlePrefix) + title;
  notifier().post([&sh = state.shell, full = std::move(full), body] {
    if (auto r = sh.notify(full, body); !r) log()->warn("notification: {}", r.error());
  });
}

// ---- keep-awake ----

std::vector<std::string> keep_awake_command() {
  // systemd-inhibit holds its lock while the command it runs is alive, and "sleep infinity" does
  // not end by itself.
  return {"systemd-inhibit", "--what=idle:sleep", "--who=Vireolan", "--why=Đang có tin hẹn giờ sắp gửi",
          "sleep",           "infinity"};
}

// The order lets one call replace a dead child: it is forgotten first, and the start step below
// then finds none running.
void KeepAwake::turn(bool want) {
  // A child that ended by itself (or cannot be asked about) is forgotten.
  if (child_ && !sh_.child_running(*child_)) child_.reset();
  if (child_ && !want) {
    sh_.kill_child(*child_);
    // Waiting after the kill collects the exit status, so no zombie process is left behind.
    sh_.wait_child(*child_);
    child_.reset();
  }
  if (!child_ && want) {
    auto pid = sh_.spawn_child(keep_awake_command());
    if (!pid) {
      if (!start_failure_logged_) log()->warn("systemd-inhibit: {}", pid.error());
      start_failure_logged_ = true;
    } else {
      start_failure_logged_ = false;
      child_ = *pid;
      if (!announced_) log()->info("keep awake: true");
      announced_ = true;
    }
  }
  // Tied to announced_ and not to child_, since the child may have ended by itself before it was
  // no longer wanted.
  if (!want && announced_) {
    log()->info("keep awake: false");
    announced_ = false;
  }
}

std::jthread start_keep_awake_thread(shell::Shell& sh, std::chrono::milliseconds turn) {
  return std::jthread([&sh, turn](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "keep-awake");
    KeepAwake keep(sh);
    std::mutex mu;
    std::condition_variable_any cv;
    bool want = KEEP_AWAKE.load();
    while (!stop.stop_requested()) {
      keep.turn(want);
      std::unique_lock lk(mu);
      // The predicate is constantly false, so only the timeout or a stop request ends the wait. mu
      // guards no data; the wait merely needs a lock. A changed flag takes effect up to one turn
      // later, 15 seconds by default.
      cv.wait_for(lk, stop, turn, [] { return false; });
      want = KEEP_AWAKE.load();
    }
    // The child is a separate process and would go on holding off sleep after this thread ends.
    keep.turn(false);
  });
}

void spawn_keep_awake_thread(shell::Shell& sh) {
  try {
    // Without detach, the temporary jthread would request a stop and join at the end of this
    // statement.
    start_keep_awake_thread(sh).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "spawn keep-awake thread: %s\n", e.what());
    std::abort();
  }
}

}  // namespace desktop
