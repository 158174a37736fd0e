// 1,000 sequential page calls through FakeShell: expression built, evaluated,
// parsed by a fake page, answered through bridge_result with the view's token.
// The real shell's round trip is measured with the account windows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <vector>

#include "bridge/bridge.h"
#include "support/fake_page.h"
#include "support/fake_shell.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Awaits each call before starting the next, so one call is in flight at a time and a sample is
// one full round trip. The vector and the promise are taken by reference and must outlive the
// coroutine; main sees to that by blocking on the future.
runtime::Task<void> run_calls(bridge::Bridge& b, int n, std::vector<double>& micros, std::promise<int>& done) {
  int failed = 0;
  bridge::Json params = {{"threadId", "g123"}, {"text", "Xin chào, đây là tin nhắn thử"}};
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto r = co_await b.call("bench", "sendMessage", params, 120s);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    // A failed call is counted but its time stays among the samples.
    failed += !r.ok();
  }
  // Must come last: it wakes main, which then reads `micros` without a lock.
  done.set_value(failed);
}

// Nearest rank on a sorted copy; `v` must not be empty. With 1,000 samples, p = 0.95 gives 0.95 *
// 999 + 0.5 = 949.55, so index 949, and p = 1.0 gives index 999, the maximum.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

}  // namespace

int main() {
  constexpr int kCalls = 1000;
  testing_support::FakeShell sh;
  runtime::RealClock clock;
  bridge::Bridge b(sh, clock);
  shell::ViewSpec v;
  v.label = bridge::window_label("bench");
  v.url = "https://chat.zalo.me/";
  (void)sh.create_view(v);
  sh.set_command_handler([&](const shell::Caller& c, const std::string&, bridge::Json args, shell::Reply reply) {
    reply(true, bridge::bridge_result(b, c, args));
  });
  sh.on_evaluate = [&](const std::string& label, const std::string& script) {
    if (auto call = testing_support::parse_call(label, script))
      testing_support::answer_call(sh, *call, true, bridge::Json{{"ok", true}, {"msgId", "m1"}});
  };

  runtime::Runtime rt(2);
  std::vector<double> micros;
  // Keeps the vector from growing during the run, which would add to the total time.
  micros.reserve(kCalls);
  std::promise<int> done;
  auto f = done.get_future();
  auto t0 = Clock::now();
  runtime::spawn(rt.executor(), run_calls(b, kCalls, micros, done));
  const int failed = f.get();
  const double total_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

  std::printf("bridge_calls: %d sequential calls through FakeShell, %d failed\n", kCalls, failed);
  std::printf("  total %.1f ms, %.0f calls/s\n", total_ms, kCalls / (total_ms / 1000.0));
  std::printf("  per call: median %.1f us, p95 %.1f us, p99 %.1f us, max %.1f us\n", pct(micros, 0.5),
              pct(micros, 0.95), pct(micros, 0.99), pct(micros, 1.0));
  return failed == 0 ? 0 : 1;
}
