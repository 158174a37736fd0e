#pragma once
// The one shared application state: every command, loop and task reaches the
// database, the page bridge, the window queue and the shown-account bounds here.
// Header-only: it sits at the top of the bridge library, below every module
// that reads it.
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <SQLiteCpp/Database.h>

#include "bridge/bridge.h"
#include "bridge/queue.h"
#include "bridge/zalo_bounds.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "shell/path_grants.h"
#include "shell/shell.h"

// The database connection, held only over synchronous code, never across co_await.
struct DbLock {
  std::unique_lock<std::mutex> lock;
  SQLite::Database& db;
};

struct AppState {
  AppState(shell::Shell& sh, runtime::Runtime& rt_, runtime::Clock& clk, runtime::Random& rnd, SQLite::Database conn)
      : shell(sh),
        rt(rt_),
        clock(clk),
        random(rnd),
        page_events(rt_),
        db_(std::move(conn)),
        bridge(sh, clk),
        queue(clk) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  shell::Shell& shell;
  runtime::Runtime& rt;
  runtime::Clock& clock;
  runtime::Random& random;
  // The pages' events, handled one at a time in the order they came, on the
  // runtime: they write the store, which must never hold the UI thread.
  runtime::Serial page_events;

  DbLock db() { return DbLock{std::unique_lock<std::mutex>(db_mu_), db_}; }

 private:
  std::mutex db_mu_;
  SQLite::Database db_;

 public:
  bridge::Bridge bridge;
  queue::WindowQueue queue;

  std::mutex zalo_bounds_mu;
  std::optional<bridge::ZaloBounds> zalo_bounds;

  // Send tasks between their pick and their stored outcome, and the flag that
  // stops new picks while the program quits.
  std::atomic<int> sends_running{0};
  std::atomic<bool> quitting{false};

  // What the front end may open or reveal: picked this run or written by the app.
  shell::PathGrants opener_paths;

  // The front end has drawn its first frame with the account list.
  std::atomic<bool> ui_shown{false};

  // Request keys add_jobs has served this run, with the batch each made. The
  // mutex is held over a keyed call's whole creation, so that two calls with
  // one key at once still make one batch. Taken before the database lock.
  std::mutex add_jobs_keys_mu;
  std::map<std::string, std::string> add_jobs_keys;

  // Accounts whose sign-out the user was told of, until they are seen signed in.
  std::mutex signed_out_mu;
  std::set<std::string> signed_out_told;

  std::atomic<bool> export_busy{false};
  std::atomic<bool> export_cancel{false};
  // The account of the export that holds export_busy (empty: none), so that
  // removing an account cancels its own export only. Taken alone.
  std::mutex export_account_mu;
  std::string export_account;

  // Hidden-chat PIN of each account as the front end was last given or saved
  // it (settings module), so a save touches the credential store only when the
  // user changed the PIN. Taken alone.
  std::mutex pins_seen_mu;
  std::map<std::string, std::string> pins_seen;
};
