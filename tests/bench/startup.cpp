// Start-up time of the real binary as a user gets it: under Xvfb, with a
// session bus whose desktop services (accessibility bus, portals, keyring,
// notifications) already run before the clock starts, accessibility on.
// One warm-up launch, then five, each with an empty home; each prints where
// its time went, read off the program's start-up marks.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

namespace fs = std::filesystem;

struct Stage {
  const char* mark;   // the program's mark ending the stage
  const char* label;  // what the stage is
};

// In the order they happen; a stage is the time from the previous mark.
const Stage kStages[] = {
    {"main", "exec to main (loading and linking)"},
    {"bus", "single-instance name on the bus"},
    {"gtk", "GTK and the display"},
    {"web process asked", "front end's web process asked for"},
    {"setup", "until the setup step runs"},
    {"database", "database open, schema, recovery"},
    {"window", "main window"},
    {"ui view", "front end's view"},
    {"setup done", "tray, update check, loops"},
    {"page committed", "waiting for the web process"},
    {"page loaded", "page load"},
    {"frame", "first frame with the account list"},
};

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// "start-up mark <stage> at <µs> (" in the program's log.
std::optional<int64_t> mark_at(const std::string& log, const std::string& stage) {
  const std::string key = "start-up mark " + stage + " at ";
  auto p = log.find(key);
  if (p == std::string::npos) return std::nullopt;
  return std::strtoll(log.c_str() + p + key.size(), nullptr, 10);
}

// The services a desktop session has running; started once, before any clock.
void start_desktop_services() {
  std::system("echo -n vireolan-bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1");
  std::system("(/usr/lib/notification-daemon/notification-daemon >/dev/null 2>&1 &)");
  std::system("gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus "
              "--method org.a11y.Bus.GetAddress >/dev/null 2>&1");
  std::system("gdbus call --session --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop "
              "--method org.freedesktop.DBus.Properties.Get org.freedesktop.portal.Settings version >/dev/null 2>&1");
  std::system("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
              "--method org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1");
  for (const char* name : {"org.a11y.Bus", "org.freedesktop.portal.Desktop", "org.freedesktop.secrets",
                           "org.freedesktop.Notifications"}) {
    const std::string cmd = std::string("gdbus call --session --dest org.freedesktop.DBus --object-path "
                                        "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner ") +
                            name + " 2>/dev/null | grep -q true";
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = std::system(cmd.c_str()) == 0;
      if (!up) usleep(50000);
    }
    std::printf("desktop service %s: %s\n", name, up ? "running" : "NOT running");
  }
}

// The dynamic loader's share of exec -> main: how many libraries it maps and
// what it reports of its own work (LD_DEBUG=statistics), from one launch.
void print_loader_figures() {
  e2e::Home home;
  const fs::path out = home.root / "ld";
  auto env = home.env({"LD_DEBUG=statistics,files", "LD_DEBUG_OUTPUT=" + out.string()});
  {
    e2e::Process app(e2e::app_binary(), env, home.root / "app.log");
    app.wait_for("start-up mark main at", e2e::milliseconds(20000));
    app.terminate();
    app.wait_exit(e2e::milliseconds(10000));
  }
  // One file per process; the program's own is the one naming it first.
  for (const auto& entry : fs::directory_iterator(home.root)) {
    if (entry.path().filename().string().rfind("ld.", 0) != 0) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string t = text.str();
    if (t.find("needed by " + e2e::app_binary().string()) == std::string::npos) continue;
    int libs = 0;
    for (size_t at = t.find("generating link map"); at != std::string::npos; at = t.find("generating link map", at + 1))
      ++libs;
    auto figure = [&](const std::string& key) {
      auto p = t.find(key);
      if (p == std::string::npos) return std::string("?");
      auto end = t.find('\n', p);
      std::string v = t.substr(p + key.size(), end - p - key.size());
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    };
    std::printf("dynamic loading before main: %d libraries mapped; %s relocations; loader time %s, "
                "relocation %s\n",
                libs, figure("number of relocations:").c_str(), figure("total startup time in dynamic loader:").c_str(),
                figure("time needed for relocation:").c_str());
    return;
  }
  std::printf("dynamic loading before main: no loader report\n");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  e2e::ensure_user_desktop(argc, argv);
  start_desktop_services();
  std::printf("accessibility: %s\n", std::getenv("NO_AT_BRIDGE") ? "off" : "on");
  print_loader_figures();
  constexpr int kRuns = 5;
  std::map<std::string, std::vector<double>> stage_ms;
  std::vector<double> total_ms;
  for (int i = 0; i <= kRuns; ++i) {
    e2e::Home home;
    auto env = home.env();
    const int64_t t0 = now_us();
    e2e::Process app(e2e::app_binary(), env, home.root / "app.log");
    if (!app.wait_for("start-up mark frame at", e2e::milliseconds(60000))) {
      std::fprintf(stderr, "run %d: the front end never showed its first frame\n%s\n", i, app.output().c_str());
      return 1;
    }
    const std::string log = app.output();
    app.terminate();
    app.wait_exit(e2e::milliseconds(10000));
    if (i == 0) {
      std::printf("warm-up launch (not counted)\n");
      continue;
    }
    std::printf("run %d:", i);
    int64_t prev = t0;
    for (const auto& s : kStages) {
      auto at = mark_at(log, s.mark);
      if (!at) {
        std::printf(" [%s: no mark]", s.mark);
        continue;
      }
      const double ms = double(*at - prev) / 1000.0;
      stage_ms[s.mark].push_back(ms);
      std::printf(" %s %.0f", s.mark, ms);
      prev = *at;
    }
    const double total = double(prev - t0) / 1000.0;
    total_ms.push_back(total);
    std::printf(" | total %.0f ms\n", total);
  }
  std::printf("startup split, median of %d (ms):\n", kRuns);
  for (const auto& s : kStages) std::printf("  %-40s %6.0f\n", s.label, median(stage_ms[s.mark]));
  auto sorted = total_ms;
  std::sort(sorted.begin(), sorted.end());
  std::printf("startup: exec -> first frame with the account list, median of %d: %.0f ms (min %.0f, max %.0f; "
              "target <= 800 ms)\n",
              kRuns, median(total_ms), sorted.front(), sorted.back());
  return 0;
}
