// A soak of the sending road, in this process with the real shell under Xvfb:
// sends across 5 accounts on the offline Zalo fixture (quick page reactions),
// as fast as the sending loop goes (every job due at once, the shortest gap).
// The loop takes one job per account a pass, a pass every 3 s, and keeps the
// window 1.5 to 4 s after each send: about 0.8 sends a second over 5
// accounts, so 300 by default (about 6 minutes); `bench_soak 1000` for the
// long one (over 20 minutes). Prints the resident
// memory of every process of the program (this one and each web process
// below it) after a warm-up, halfway and at the end, the growth after the
// warm-up against its target, the p95 of the front end's answers meanwhile,
// and whether every job reached its conversation exactly once.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <sstream>
#include <thread>

#include "bench/program_load.h"
#include "store/kv.h"
#include "e2e/app_run.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;
using bench::ms_since;
using Json = nlohmann::ordered_json;

constexpr int kAccounts = 5;
// Friends of the fixture's basic scenario that a name search finds.
const Json kFriends = Json::parse(R"([
  {"id": "200000000001", "name": "Minh Tuấn"},
  {"id": "200000000002", "name": "Thu Hà"},
  {"id": "200000000003", "name": "Quốc Bảo"},
  {"id": "200000000004", "name": "Hoàng Yến"},
  {"id": "200000000006", "name": "Văn Long"}])");

struct Counts {
  long done = 0, failed = 0, open = 0;
};

Counts job_counts(AppState& app) {
  auto lk = app.db();
  SQLite::Statement st(lk.db, "SELECT status, count(*) FROM jobs GROUP BY status");
  Counts c;
  while (st.executeStep()) {
    const std::string s = st.getColumn(0).getString();
    const long n = st.getColumn(1).getInt64();
    (s == "done" ? c.done : s == "failed" ? c.failed : c.open) += n;
  }
  return c;
}

bool synced(AppState& app, const std::string& account) {
  auto lk = app.db();
  auto marker = db::kv_get(lk.db, "contacts_synced:" + account);
  return marker && marker->has_value();
}

using Sample = std::map<pid_t, std::pair<long, std::string>>;

// What this process's malloc hands out now, in KiB: beside the core's resident
// memory it tells the program's own heap from the engine's and from what
// malloc keeps free.
long malloc_kib() { return static_cast<long>(mallinfo2().uordblks / 1024); }

// The program's own processes: this one and what it started, but the fixture server.
Sample program_rss() {
  Sample out;
  for (auto& [pid, v] : bench::tree_rss(::getpid()))
    if (v.second != "node" && v.first > 0) out[pid] = v;
  return out;
}

long total(const Sample& s) {
  long kib = 0;
  for (const auto& [pid, v] : s) kib += v.first;
  return kib;
}

int drive(e2e::Program& p, e2e::Reports& reports, const e2e::FixtureSite& site, int sends) {
  auto ui = [&](const std::string& cmd, const Json& args) { return e2e::ui_call(p.sh, reports, cmd, args, 60s); };
  if (!reports.wait("ready", nullptr, 1, 120s)) return std::fprintf(stderr, "the ui page never started\n"), 1;
  for (int i = 0; i < kAccounts; ++i) {
    const std::string id = bench::account_id(i);
    bool in = false;
    for (int t = 0; t < 480 && !(in && synced(p.state, id)); ++t) {
      if (!in) {
        Json st = ui("zalo_status", Json{{"accountId", id}});
        in = st["ok"].get<bool>() && st["v"].is_object() && st["v"].value("loggedIn", false);
      }
      std::this_thread::sleep_for(250ms);
    }
    if (!in || !synced(p.state, id)) return std::fprintf(stderr, "account %d never signed in and synced\n", i + 1), 1;
  }

  // Every job due now, the shortest gap: the loop's pace is the limit.
  for (int a = 0; a < kAccounts; ++a) {
    const int mine = sends / kAccounts + (a < sends % kAccounts);
    Json targets = Json::array();
    for (int i = 0; i < mine; ++i) targets.push_back(kFriends[static_cast<size_t>(i) % kFriends.size()]);
    Json r = ui("add_jobs", Json{{"accountId", bench::account_id(a)}, {"targets", targets},
                                 {"text", "Tin {số|lượt} thử {name}"}, {"gapSecs", 2}});
    if (!r["ok"].get<bool>()) return std::fprintf(stderr, "add_jobs: %s\n", r.dump().substr(0, 300).c_str()), 1;
  }
  const auto t0 = Clock::now();

  std::vector<double> answers;
  std::optional<Sample> warm, mid;
  long warm_at = 0, mid_at = 0, warm_heap = 0, mid_heap = 0;
  Counts c;
  const long warm_up = std::max(25, sends / 20);
  auto last_print = Clock::now();
  while (ms_since(t0) < 30.0 * 60 * 1000) {
    const auto a0 = Clock::now();
    ui("queue_snapshot", Json::object());
    answers.push_back(ms_since(a0));
    c = job_counts(p.state);
    const long finished = c.done + c.failed;
    if (!warm && finished >= warm_up) warm = program_rss(), warm_at = finished, warm_heap = malloc_kib();
    if (!mid && finished >= sends / 2) mid = program_rss(), mid_at = finished, mid_heap = malloc_kib();
    if (c.open == 0) break;
    if (Clock::now() - last_print > 60s) {
      last_print = Clock::now();
      std::fprintf(stderr, "  %ld of %d finished after %.0f s\n", finished, sends, ms_since(t0) / 1000);
    }
    std::this_thread::sleep_for(200ms);
  }
  const double secs = ms_since(t0) / 1000;
  const Sample end = program_rss();
  const long end_heap = malloc_kib();
  if (!warm) warm = end, warm_heap = end_heap;
  if (!mid) mid = end, mid_heap = end_heap;

  // Exactly once on the fixture: every press the server heard of, by conversation and text.
  long presses = 0;
  std::istringstream in(site.proc.output());
  for (std::string line; std::getline(in, line);) presses += line.rfind("sent ", 0) == 0;

  std::printf("soak: %d sends over %d accounts: %ld done, %ld failed, %ld still open, in %.0f s (%.2f a second)\n",
              sends, kAccounts, c.done, c.failed, c.open, secs, (c.done + c.failed) / secs);
  std::printf("  presses of send the fixture heard: %ld (exactly one per done job: %s)\n", presses,
              presses == c.done ? "yes" : "NO");
  std::printf("  resident memory, KiB: after %ld sends (warm-up), after %ld, at the end (%ld)\n", warm_at, mid_at,
              c.done + c.failed);
  for (const auto& [pid, v] : end) {
    auto at = [&](const Sample& s) { return s.count(pid) ? s.at(pid).first : 0L; };
    const long w = at(*warm);
    std::printf("    %-22s %7d %9ld %9ld %9ld  %+6.1f %%\n", (pid == ::getpid() ? "core (this process)" : v.second).c_str(),
                pid, w, at(*mid), v.first, w ? 100.0 * (v.first - w) / w : 0.0);
  }
  std::printf("    %-22s %7s %9ld %9ld %9ld  %+6.1f %%\n", "core malloc in use", "", warm_heap, mid_heap, end_heap,
              warm_heap ? 100.0 * (end_heap - warm_heap) / warm_heap : 0.0);
  const long tw = total(*warm), te = total(end);
  std::printf("    %-22s %7s %9ld %9ld %9ld  %+6.1f %% (target <= +10 %% after the warm-up)\n", "all", "", tw,
              total(*mid), te, tw ? 100.0 * (te - tw) / tw : 0.0);
  std::printf("  the front end's answers meanwhile (queue_snapshot): %zu, p95 %.1f ms, max %.1f ms (target <= 100 ms)\n",
              answers.size(), bench::percentile(answers, 0.95), *std::max_element(answers.begin(), answers.end()));
  return c.open == 0 && presses == c.done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  e2e::ensure_desktop(argc, argv);
  const int sends = argc > 1 ? std::max(kAccounts, std::atoi(argv[1])) : 300;
  e2e::Home home;
  bench::seed_store(home.data_dir(), {kAccounts, 0, 0, 0});
  e2e::FixtureSite site(home, "tests/bench/soak_site.mjs");
  if (site.chat.empty()) return std::fprintf(stderr, "the fixture site did not start\n%s\n", site.proc.output().c_str()), 1;
  e2e::Reports reports;
  e2e::RunOptions opts = e2e::zalo_ui_calls_program(home, site, reports);
  int code = 0;
  e2e::run_driven(std::move(opts), [&](e2e::Program& p) { code = drive(p, reports, site, sends); });
  return code;
}
