#pragma once
// An AppState over a FakeShell (main window present, a data folder of its own)
// and a migrated store (in memory, or the one `testing_support::store_uri()`
// names), a fake page that answers bridge calls, the virtual clock driven
// forward while a task runs, and a log capture.
#include <atomic>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "bridge/app_state.h"
#include "base/logging.h"
#include "bridge/bridge.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "store/friends_schema.h"
#include "store/kv.h"
#include "store/queries_accounts.h"
#include "store/schema.h"
#include "support/fake_page.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/powercut_cuts.h"

namespace accounts_test {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// FakeShell with a few more knobs: views that refuse to close, UI work held
// back until the test runs it, and a count of view creations.
class WindowShell : public testing_support::FakeShell {
 public:
  using FakeShell::FakeShell;
  std::atomic<bool> sticky_views{false};  // close_view leaves the view in place
  std::atomic<bool> hold_ui{false};       // post_ui queues instead of running
  std::atomic<int> creates{0};

  void post_ui(std::function<void()> fn) override {
    if (!hold_ui) return fn();
    std::lock_guard lk(ui_mu_);
    ui_jobs_.push_back(std::move(fn));
  }
  // Runs the UI work queued so far; the number run.
  size_t run_ui() {
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lk(ui_mu_);
      jobs.swap(ui_jobs_);
    }
    for (auto& j : jobs) j();
    return jobs.size();
  }
  size_t ui_queued() {
    std::lock_guard lk(ui_mu_);
    return ui_jobs_.size();
  }
  Result<void> create_view(const shell::ViewSpec& spec) override {
    ++creates;
    return FakeShell::create_view(spec);
  }
  void close_view(const std::string& label) override {
    if (!sticky_views) return FakeShell::close_view(label);
    std::lock_guard lk(mu);
    closed.push_back(label);
  }

  std::optional<shell::ViewSpec> view(const std::string& label) {
    std::lock_guard lk(mu);
    auto it = views.find(label);
    if (it == views.end()) return std::nullopt;
    return it->second;
  }
  std::optional<shell::Rect> rect(const std::string& label) { return view_bounds(label); }

 private:
  std::mutex ui_mu_;
  std::deque<std::function<void()>> ui_jobs_;
};

using testing_support::LogCapture;

inline fs::path fresh_dir() {
  static std::atomic<int> n{0};
  auto d = fs::temp_directory_path() /
           ("vireolan-acct-" + std::to_string(::getpid()) + "-" + std::to_string(n.fetch_add(1)));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

class AccountsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      auto lk = state.db();
      ASSERT_TRUE(db::ensure_schema(lk.db).ok());
      ASSERT_TRUE(friends::ensure_schema(lk.db).ok());
    }
    shell.set_command_handler([this](const shell::Caller& c, const std::string& cmd, Json args, shell::Reply reply) {
      if (cmd == "bridge_result")
        reply(true, bridge::bridge_result(state.bridge, c, args));
      else
        reply(false, "unknown command");
    });
    shell.on_evaluate = [this](const std::string& label, const std::string& script) {
      auto call = testing_support::parse_call(label, script);
      if (!call) return;
      std::function<void(const testing_support::PageCall&)> p;
      {
        std::lock_guard lk(mu);
        calls.push_back(*call);
        p = page;
      }
      if (p) p(*call);
    };
    shell::ViewSpec ui;
    ui.label = "ui";
    ui.frontend = true;
    ui.bounds = shell::Rect{0, 0, 1440, 860};
    ASSERT_TRUE(shell.create_view(ui).ok());
    shell.creates = 0;
  }
  void TearDown() override {
    // Tasks still asleep on the virtual clock (an automatic contact sync
    // started by a login, a page call waiting out its limit) end first: a
    // sleeper must not outlive the runtime.
    for (int i = 0; i < 20; ++i) {
      settle();  // a task just spawned reaches its sleep
      if (clock.sleepers() == 0) break;
      pass(std::chrono::hours(1));
    }
    rt.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The page answers every call with this.
  void page_answers(bool ok, Json data) {
    std::lock_guard lk(mu);
    page = [this, ok, data](const testing_support::PageCall& c) { testing_support::answer_call(shell, c, ok, data); };
  }
  std::vector<testing_support::PageCall> seen_calls() {
    std::lock_guard lk(mu);
    return calls;
  }

  db::Account add(const std::string& id, const std::string& kind = "zalo", const std::string& name = "") {
    db::Account a;
    a.id = id;
    a.name = name.empty() ? "Tài khoản " + id : name;
    a.kind = kind;
    a.status = "new";
    a.createdAt = 1700000000 + next_created_++;
    auto lk = state.db();
    EXPECT_TRUE(db::insert_account(lk.db, a).ok());
    return a;
  }
  void put(const std::string& key, const std::string& value) {
    auto lk = state.db();
    ASSERT_TRUE(db::kv_set(lk.db, key, value).ok());
  }
  int64_t scalar(const std::string& sql) {
    auto lk = state.db();
    SQLite::Statement st(lk.db, sql);
    if (!st.executeStep()) return -1;
    return st.getColumn(0).getInt64();
  }
  std::vector<std::string> event_names() {
    std::lock_guard lk(shell.mu);
    std::vector<std::string> out;
    for (const auto& e : shell.events) out.push_back(e.name);
    return out;
  }

  // Lets the runtime's one worker run everything queued so far, a few rounds
  // deep (a cancelled sleep leaves the clock only after some hops).
  void settle() {
    for (int i = 0; i < 8; ++i) {
      // Blocking calls (the credential store) run on threads of their own.
      runtime::own_threads::wait(std::chrono::seconds(5));
      std::promise<void> p;
      auto f = p.get_future();
      asio::post(rt.executor(), [&p] { p.set_value(); });
      f.wait();
    }
  }
  // True when the sleepers change across a few more rounds of the worker.
  bool still_moving() {
    const auto before = std::make_pair(clock.sleepers(), clock.next_deadline());
    std::this_thread::sleep_for(1ms);
    settle();
    return std::make_pair(clock.sleepers(), clock.next_deadline()) != before;
  }
  // Runs a task to its end, moving the virtual clock to the next deadline
  // whenever nothing else is left to run. Fails the test after 60 s of real time
  // (a hung task; a loaded machine under the sanitizer takes tens of seconds).
  template <class T>
  T run(runtime::Task<T> task) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    runtime::spawn(rt.executor(), fulfil(std::move(task), p));
    auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      settle();
      if (f.wait_for(0s) == std::future_status::ready) break;
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("task did not finish");
      if (auto d = clock.next_deadline()) {
        // A sleeper whose wait was just cancelled (a page call answered in
        // time) leaves only once its task runs again: never jump to it.
        if (still_moving()) continue;
        clock.advance(std::chrono::milliseconds(*d - clock.now_ms()));
      } else {
        std::this_thread::sleep_for(200us);
      }
    }
    return f.get();
  }
  // Starts a task and lets it run up to its first wait; its future is ready once it ends.
  template <class T>
  std::future<T> start(runtime::Task<T> task) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    runtime::spawn(rt.executor(), fulfil(std::move(task), p));
    settle();
    return f;
  }
  // Moves the virtual clock by d, deadline by deadline, letting sleepers run in between.
  void pass(std::chrono::milliseconds d) {
    const int64_t until = clock.now_ms() + d.count();
    for (;;) {
      settle();
      auto next = clock.next_deadline();
      if (!next || *next > until) break;
      if (still_moving()) continue;
      clock.advance(std::chrono::milliseconds(*next - clock.now_ms()));
    }
    if (clock.now_ms() < until) clock.advance(std::chrono::milliseconds(until - clock.now_ms()));
    settle();
  }

  fs::path dir = fresh_dir();
  WindowShell shell{dir};
  runtime::VirtualClock clock;
  runtime::SeededRandom random{7};
  AppState state{shell, rt, clock, random,
                 SQLite::Database(testing_support::store_uri(),
                                  SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI)};
  std::mutex mu;
  std::vector<testing_support::PageCall> calls;
  std::function<void(const testing_support::PageCall&)> page;
  // One worker (the virtual clock can lose a wake-up when two workers race),
  // and last, so its tasks go before what they use.
  runtime::Runtime rt{1};

 private:
  template <class T>
  static runtime::Task<void> fulfil(runtime::Task<T> t, std::shared_ptr<std::promise<T>> p) {
    try {
      p->set_value(co_await std::move(t));
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  }
  int64_t next_created_ = 0;
};

}  // namespace accounts_test
