// Start-up time of the real binary under Xvfb: from exec to the front end's
// page loaded in the ui view, five fresh launches, each with an empty home.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "e2e/harness.h"

int main(int argc, char** argv) {
  e2e::ensure_desktop(argc, argv);
  constexpr int kRuns = 5;
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    e2e::Home home;
    auto env = home.env();
    auto t0 = std::chrono::steady_clock::now();
    e2e::Process app(e2e::app_binary(), env, home.root / "app.log");
    if (!app.wait_for("ui loaded vireolan://app/index.html", e2e::milliseconds(60000))) {
      std::fprintf(stderr, "run %d: the ui page did not load\n%s\n", i + 1, app.output().c_str());
      return 1;
    }
    double t = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ms.push_back(t);
    std::printf("run %d: exec -> ui page loaded %.0f ms\n", i + 1, t);
    app.terminate();
    app.wait_exit(e2e::milliseconds(10000));
  }
  auto sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  std::printf("startup: exec -> ui page loaded, median of %d: %.0f ms (min %.0f, max %.0f; target <= 1000 ms)\n",
              kRuns, sorted[kRuns / 2], sorted.front(), sorted.back());
  return 0;
}
