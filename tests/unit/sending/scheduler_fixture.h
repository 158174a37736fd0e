#pragma once
// The sending loop over FakeShell, a fake page that can press, answer, fail or
// stay silent, the virtual clock and an in-memory store (or the store a suite
// names in `testing_support::store_uri()` before its tests run).
#include "sending/scheduler.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <future>

#include <gtest/gtest.h>

#include "base/logging.h"
#include "bridge/readiness.h"
#include "settings/desktop.h"
#include "settings/settings.h"
#include "bridge/bridge.h"
#include "store/db.h"
#include "store/kv.h"
#include "store/queries_accounts.h"
#include "sending/jobs.h"
#include "store/queries_jobs.h"
#include "store/schema.h"
#include "support/fake_page.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/powercut_cuts.h"

using namespace std::chrono_literals;
using scheduler::Json;
using testing_support::FakeShell;
using testing_support::PageCall;

namespace scheduler_test {


// 5 January 2025, 14:30:00 at UTC+7.
constexpr int64_t kNow = 1736062200;
constexpr int64_t kMidnight = kNow - (14 * 3600 + 30 * 60);

template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Seeded, or pinned to the low or high end of every range asked for.
class PinRandom final : public runtime::Random {
 public:
  enum class Mode { Seeded, Low, High };
  std::atomic<Mode> mode{Mode::Seeded};
  int64_t uniform(int64_t lo, int64_t hi) override {
    std::lock_guard lk(mu_);
    switch (mode.load()) {
      case Mode::Low:
        return lo;
      case Mode::High:
        return hi < lo ? lo : hi;
      case Mode::Seeded:
        break;
    }
    return seeded_.uniform(lo, hi);
  }

 private:
  std::mutex mu_;
  runtime::SeededRandom seeded_{7};
};

// Lines of a captured log at one level that hold `part`.
inline size_t logged(testing_support::LogCapture& logs, const std::string& level, const std::string& part) {
  std::istringstream in(logs.text());
  size_t n = 0;
  for (std::string line; std::getline(in, line);)
    n += line.find("[" + level + "]") != std::string::npos && line.find(part) != std::string::npos;
  return n;
}

// How the fake page answers "sendMessage".
// Ok, Fail and Silent answer without pressing send; the Press kinds first ask
// to press (bridge_pressing) and, let press, then answer, fail with the
// `pressed` flag or stay silent. A press refused fails the way the script does.
struct SendReply {
  enum class Kind { Ok, Fail, Silent, PressOk, PressFail, PressSilent } kind = Kind::Ok;
  std::string error;
};
constexpr const char* kRefusedText = "chưa bấm gửi: ứng dụng không ghi nhận được lượt gửi này";

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      auto l = state.db();
      auto r = db::ensure_schema(l.db);
      ASSERT_TRUE(r.ok()) << r.error();
    }
    shell.set_command_handler([this](const shell::Caller& c, const std::string& cmd, Json args, shell::Reply reply) {
      if (cmd == "bridge_result")
        reply(true, bridge::bridge_result(state.bridge, c, args));
      else if (cmd == "bridge_pressing")
        reply(true, bridge::bridge_pressing(state.bridge, c.label, args.value("token", std::string()),
                                            args.value("id", std::string())));
      else
        reply(false, "unknown command");
    });
    shell.on_evaluate = [this](const std::string& label, const std::string& script) { page(label, script); };

    desktop::KEEP_AWAKE = false;
  }
  void TearDown() override {
    rt.stop();
    // A notification still on its way reaches the fake shell before it goes.
    desktop::wait_notifications();
    // Timers still asleep on the virtual clock go with the runtime, not after it.
    clock.advance(std::chrono::hours(24 * 365));
  }

  // ---- the fake page ----
  void page(const std::string& label, const std::string& script) {
    auto call = testing_support::parse_call(label, script);
    if (!call) return;
    if (call->method == "status") {
      Json status;
      {
        std::lock_guard lk(mu);
        status = status_answer;
      }
      testing_support::answer_call(shell, *call, true, status);
      return;
    }
    if (call->method != "sendMessage") return;
    SendReply reply;
    {
      std::lock_guard lk(mu);
      sends.push_back(*call);
      if (!replies.empty()) {
        reply = replies.front();
        replies.erase(replies.begin());
      }
    }
    using K = SendReply::Kind;
    if (reply.kind == K::PressOk || reply.kind == K::PressFail || reply.kind == K::PressSilent) {
      auto verdict = testing_support::press_call(shell, *call);
      if (!verdict.ok || verdict.value != true) {
        testing_support::answer_call(shell, *call, false, kRefusedText);
        return;
      }
      {
        std::lock_guard lk(mu);
        presses.push_back(*call);
      }
      if (on_press) on_press(*call);
      if (reply.kind == K::PressOk) reply.kind = K::Ok;
      if (reply.kind == K::PressSilent) return;
      if (reply.kind == K::PressFail) {
        testing_support::answer_call(shell, *call, false, reply.error, true);
        return;
      }
    }
    if (reply.kind == SendReply::Kind::Ok) {
      Json answer = {{"opened", true}, {"sent", true}, {"via", "id"}, {"images", call->params["images"].size()}};
      testing_support::answer_call(shell, *call, true, answer);
    } else if (reply.kind == SendReply::Kind::Fail) {
      testing_support::answer_call(shell, *call, false, reply.error);
    }
  }
  void reply_next(SendReply r) {
    std::lock_guard lk(mu);
    replies.push_back(std::move(r));
  }
  std::vector<PageCall> sent() {
    std::lock_guard lk(mu);
    return sends;
  }
  std::vector<PageCall> pressed() {
    std::lock_guard lk(mu);
    return presses;
  }
  std::optional<int64_t> pressed_at(const std::string& id) {
    auto l = state.db();
    SQLite::Statement st(l.db, "SELECT pressed_at FROM jobs WHERE id = ?1");
    db::bind_all(st, id);
    if (!st.executeStep() || st.getColumn(0).isNull()) return std::nullopt;
    return st.getColumn(0).getInt64();
  }
  // Scripts evaluated in a view, in order.
  std::vector<std::string> scripts_in(const std::string& label) {
    std::lock_guard lk(shell.mu);
    std::vector<std::string> out;
    for (const auto& e : shell.evals)
      if (e.label == label) out.push_back(e.script);
    return out;
  }
  std::vector<std::pair<std::string, std::string>> notifications() {
    desktop::wait_notifications();
    std::lock_guard lk(shell.mu);
    return shell.notifications;
  }
  void set_pin(const std::string& account, const std::string& pin) {
    std::lock_guard lk(shell.mu);
    shell.secrets[{settings::kPinService, account}] = pin;
  }
  size_t pin_reads() {
    std::lock_guard lk(shell.mu);
    return shell.secret_reads;
  }
  void prevent_sleep(bool on) {
    auto l = state.db();
    ASSERT_TRUE(db::kv_set(l.db, db::app_key("prevent_sleep"), on ? "1" : "0").ok());
  }

  // ---- store ----
  void add_account(const std::string& id, bool open = true) {
    db::Account a;
    a.id = id;
    a.name = "Tài khoản " + id;
    a.kind = "zalo";
    a.status = "logged_in";
    a.createdAt = 1;
    {
      auto l = state.db();
      auto r = db::insert_account(l.db, a);
      ASSERT_TRUE(r.ok()) << r.error();
    }
    if (open) {
      shell::ViewSpec v;
      v.label = bridge::window_label(id);
      v.url = "https://chat.zalo.me/";
      ASSERT_TRUE(shell.create_view(v).ok());
    }
  }
  void setting(const std::string& name, const std::string& account, const std::string& value) {
    auto l = state.db();
    ASSERT_TRUE(db::kv_set(l.db, db::account_key(name, account), value).ok());
  }
  static db::Job job(const std::string& id, const std::string& account, int64_t run_at) {
    db::Job j;
    j.id = id;
    j.accountId = account;
    j.targetId = "u-" + id;
    j.targetName = "Lan " + id;
    j.text = "Chào {name}";
    j.runAt = run_at;
    j.status = "pending";
    j.createdAt = 1;
    return j;
  }
  void put(const db::Job& j) {
    auto l = state.db();
    auto r = db::insert_job(l.db, j);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  void batch(const std::string& id, const std::string& account, const std::string& name) {
    auto l = state.db();
    ASSERT_TRUE(db::insert_batch(l.db, id, account, name, kNow).ok());
  }
  db::Job stored(const std::string& id) {
    auto l = state.db();
    SQLite::Statement st(l.db, std::string("SELECT ") + db::JOB_COLS + " FROM jobs WHERE id = ?1");
    db::bind_all(st, id);
    if (!st.executeStep()) throw std::runtime_error("no job " + id);
    return db::row_to_job(st);
  }
  void exec(const std::string& sql) {
    auto l = state.db();
    l.db.exec(sql);
  }
  size_t jobs_changed() { return shell.events_named("jobs-changed").size(); }

  // ---- driving ----
  size_t pass() { return scheduler::run_pass(state); }
  bool wait_status(const std::string& id, const std::string& status) {
    return eventually([&] { return stored(id).status == status; });
  }
  // Once the task has stored its outcome it sleeps while holding the window:
  // ends that pause and waits for the release.
  void release(const std::string& account) {
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; })) << "no pause under way";
    clock.advance(std::chrono::milliseconds(scheduler::kHoldMaxMs));
    ASSERT_TRUE(eventually([&] { return !state.queue.is_busy(account); }));
  }
  // One pass that starts exactly the given job and sees it to its end.
  void send_one(const std::string& id, const std::string& account, const std::string& status) {
    ASSERT_EQ(pass(), 1u);
    ASSERT_TRUE(wait_status(id, status)) << stored(id).status;
    release(account);
  }

  FakeShell shell;
  runtime::VirtualClock clock{kNow * 1000};
  PinRandom random;
  AppState state{shell, rt, clock, random,
                 SQLite::Database(testing_support::store_uri(),
                                  SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI)};

  std::mutex mu;
  Json status_answer = {{"loggedIn", true}, {"host", "chat.zalo.me"}};
  std::vector<SendReply> replies;
  std::vector<PageCall> sends;
  std::vector<PageCall> presses;  // sends the page was let press
  std::function<void(const PageCall&)> on_press;  // right after a press was allowed
  // One worker (a virtual-clock wake-up can race on two). Last: its tasks go
  // before what they use.
  runtime::Runtime rt{1};
};

}  // namespace scheduler_test
