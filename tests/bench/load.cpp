// The whole program under load, in this process with the real shell under
// Xvfb: 20 Zalo accounts open on the offline fixture site at once, 100,000
// pending jobs (due from an hour on, so nothing is sent) and 50,000 contacts in
// the store. Prints start-up (the start-up step, the front end's page, every
// account page signed in), the front end's first answers, the answers once all
// is open, the answers while one page floods its message channel, and the
// time of one pass of each loop run beside its own loop.
#include <cstdio>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "bench/program_load.h"
#include "bridge/windows.h"
#include "contacts/autoreply.h"
#include "e2e/app_run.h"
#include "facebook/loop.h"
#include "friends/friends.h"
#include "sending/scheduler.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;
using bench::ms_since;
using Json = nlohmann::ordered_json;

constexpr int kAccounts = 20;
constexpr int kJobs = 100'000;
constexpr int kContacts = 50'000;

// Runs `task` on the program's runtime and waits for it.
void on_runtime(e2e::Program& p, runtime::Task<void> task) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  p.rt.spawn(
      [](runtime::Task<void> t, std::mutex& mu, std::condition_variable& cv, bool& done) -> runtime::Task<void> {
        co_await std::move(t);
        std::lock_guard lk(mu);
        done = true;
        cv.notify_all();
      }(std::move(task), mu, cv, done),
      "bench pass");
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return done; });
}

template <class F>
void passes(const char* name, int n, const char* target, F&& run) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    run();
    ms.push_back(ms_since(t0));
  }
  std::printf("  %-34s median %8.1f ms, max %8.1f ms over %d (%s)\n", name, bench::percentile(ms, 0.5),
              *std::max_element(ms.begin(), ms.end()), n, target);
}

int drive(e2e::Program& p, e2e::Reports& reports, Clock::time_point t0, double setup_ms) {
  auto ui = [&](const std::string& cmd, const Json& args) { return e2e::ui_call(p.sh, reports, cmd, args, 60s); };
  auto timed = [&](const std::string& cmd, const Json& args) {
    return e2e::ui_call_short(p.sh, reports, cmd, args, 60s);
  };
  if (!reports.wait("ready", nullptr, 1, 120s)) return std::fprintf(stderr, "the ui page never started\n"), 1;
  const double ui_ms = ms_since(t0);

  // The front end's first answers, as its screens ask on opening.
  const std::string first = bench::account_id(0);
  const std::vector<std::pair<std::string, Json>> firsts = {
      {"list_accounts", Json::object()},
      {"queue_snapshot", Json::object()},
      {"list_jobs", Json{{"accountId", first}, {"limit", 200}}},
      {"list_contacts", Json{{"accountId", first}}},
      {"app_settings", Json::object()},
  };
  std::vector<std::pair<std::string, double>> first_ms;
  std::vector<std::string> first_rows;
  for (const auto& [cmd, args] : firsts) {
    Json r = timed(cmd, args);
    first_ms.emplace_back(cmd, r.value("ms", -1.0));
    first_rows.push_back(r["v"].is_number() ? fmt::format(" ({} rows)", r["v"].get<int>()) : "");
    if (!r["ok"].get<bool>()) std::fprintf(stderr, "%s: %s\n", cmd.c_str(), r.dump().substr(0, 300).c_str());
  }

  // Every account page signed in.
  std::vector<bool> in(kAccounts, false);
  int signed_in = 0;
  while (signed_in < kAccounts && ms_since(t0) < 240'000) {
    for (int i = 0; i < kAccounts; ++i) {
      if (in[i]) continue;
      Json st = ui("zalo_status", Json{{"accountId", bench::account_id(i)}});
      if (st["ok"].get<bool>() && st["v"].is_object() && st["v"].value("loggedIn", false)) in[i] = true, ++signed_in;
    }
    if (signed_in < kAccounts) std::this_thread::sleep_for(250ms);
  }
  const double all_in_ms = ms_since(t0);

  std::printf("load: %d Zalo accounts on the fixture, %d pending jobs, %d contacts\n", kAccounts, kJobs, kContacts);
  std::printf("  start-up step (store, recovery, windows asked for)   %8.0f ms\n", setup_ms);
  std::printf("  start -> front end's page running                    %8.0f ms (target <= 1000 ms)\n", ui_ms);
  std::printf("  start -> %2d of %d account pages signed in           %8.0f ms\n", signed_in, kAccounts, all_in_ms);
  std::printf("  the front end's first answers (target <= 100 ms each):\n");
  for (size_t i = 0; i < first_ms.size(); ++i)
    std::printf("    %-16s %8.1f ms%s\n", first_ms[i].first.c_str(), first_ms[i].second, first_rows[i].c_str());

  // The front end's answers with everything open and the loops running.
  std::vector<double> answers;
  for (int i = 0; i < 100; ++i) {
    answers.push_back(timed(i % 2 ? "queue_snapshot" : "list_accounts", Json::object()).value("ms", -1.0));
    std::this_thread::sleep_for(50ms);
  }
  std::printf("  answers with all open: queue_snapshot/list_accounts p95 %.1f ms, max %.1f ms (target <= 100 ms)\n",
              bench::percentile(answers, 0.95), *std::max_element(answers.begin(), answers.end()));

  // The same answers while one account page floods its channel with 64 KiB
  // objects of 7,000 keys, deep arrays and small forged calls (no token), 20 s.
  p.sh.evaluate(bridge::window_label(first), "window.__fixture.startWideFlood({ms: 20000});", [](Result<void>) {});
  std::vector<double> flooded;
  const auto f0 = Clock::now();
  while (ms_since(f0) < 21'000) {
    flooded.push_back(timed("queue_snapshot", Json::object()).value("ms", -1.0));
    std::this_thread::sleep_for(50ms);
  }
  std::printf("  answers during a wide-object flood from one page: queue_snapshot p95 %.1f ms, max %.1f ms over %zu "
              "(target p95 <= 50 ms, max <= 150 ms)\n",
              bench::percentile(flooded, 0.95), *std::max_element(flooded.begin(), flooded.end()), flooded.size());

  // One pass of each loop beside its own loop (whatever a pass takes it
  // would have taken in the loop's next turn).
  std::printf("  one pass of each loop:\n");
  passes("sending loop (scheduler::run_pass)", 5, "target <= 5 ms under the lock", [&] { scheduler::run_pass(p.state); });
  passes("Facebook posting (fb_loop_pass)", 5, "target <= 5 ms", [&] { facebook::fb_loop_pass(p.state); });
  autoreply::Memory memory;
  passes("auto-reply (20 accounts)", 3, "off by default: settings read only",
         [&] { on_runtime(p, autoreply::run_pass(p.state, memory)); });
  friends::LastCheck last_check;
  passes("friend requests (20 accounts)", 3, "none waiting",
         [&] { on_runtime(p, friends::run_pass(p.state, last_check)); });
  return signed_in == kAccounts ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  e2e::ensure_desktop(argc, argv);
  e2e::Home home;
  const auto s0 = Clock::now();
  bench::seed_store(home.data_dir(), {kAccounts, kJobs, std::time(nullptr) + 3600, kContacts});
  std::printf("seeded the store in %.0f ms\n", ms_since(s0));
  e2e::FixtureSite site(home);
  if (site.chat.empty()) return std::fprintf(stderr, "the fixture site did not start\n%s\n", site.proc.output().c_str()), 1;
  e2e::Reports reports;
  e2e::RunOptions opts = e2e::zalo_ui_calls_program(home, site, reports);
  int code = 0;
  const auto t0 = Clock::now();
  double setup_ms = 0;
  std::thread runner;
  opts.ended = [&] {
    if (runner.joinable()) runner.join();
  };
  e2e::run_program(std::move(opts), [&](e2e::Program& p) -> Result<void> {
    setup_ms = ms_since(t0);
    runner = std::thread([&, pp = &p] {
      code = drive(*pp, reports, t0, setup_ms);
      pp->sh.quit();
    });
    return {};
  });
  return code;
}
