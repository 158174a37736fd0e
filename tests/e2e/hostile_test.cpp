// A hostile account page in the real shell: the offline Zalo fixture's page
// floods its view's message channel for a minute (random, malformed, 10 MB,
// deeply nested and just-under-the-cap messages, page calls with forged ids
// and forged or missing tokens, front-end commands) while the sending loop
// sends three jobs through the same page. The front end's commands keep
// answering, the core's resident memory stays bounded, nothing the flood
// posted is stored, and each job reaches its conversation exactly once.
// Then 20 s of 64 KiB objects of 7,000 keys, deep arrays and small forged
// calls, from the page's script and from a frame of another site: the front
// end's answers meanwhile are printed against their target.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "base/config.h"
#include "base/logging.h"
#include "bridge/windows.h"
#include "e2e/app_run.h"
#include "store/db.h"
#include "store/kv.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Json kTargets = Json::parse(R"([
  {"id": "200000000001", "name": "Minh Tuấn"},
  {"id": "200000000002", "name": "Thu Hà"},
  {"id": "200000000003", "name": "Quốc Bảo"}])");
constexpr const char* kText = "Chào {name}, đơn của bạn đã sẵn sàng";
constexpr auto kFlood = 60s;
constexpr auto kWideFlood = 20s;

// Counts the warnings logged while it lives.
class WarningCount : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::atomic<long> n{0};

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override { n += m.level >= spdlog::level::warn; }
  void flush_() override {}
};

// Resident memory of this process (the core runs in it), in KiB.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Every row of every table the flood must not touch, as text. Jobs and
// batches belong to the real sends; an account's last_seen moves with the
// page's own status reports.
std::string stored_state(AppState& app) {
  auto lk = app.db();
  std::vector<std::string> tables;
  {
    SQLite::Statement st(lk.db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    while (st.executeStep()) tables.push_back(st.getColumn(0).getString());
  }
  std::string out;
  for (const auto& t : tables) {
    if (t == "jobs" || t == "batches" || t.rfind("sqlite_", 0) == 0) continue;
    SQLite::Statement st(lk.db, "SELECT * FROM \"" + t + "\" ORDER BY 1, 2");
    out += "== " + t + "\n";
    while (st.executeStep()) {
      for (int i = 0; i < st.getColumnCount(); ++i) {
        if (t == "accounts" && std::string(st.getColumnName(i)) == "last_seen") continue;
        out += st.getColumnName(i) + std::string("=") +
               (st.getColumn(i).isNull() ? "NULL" : st.getColumn(i).getString()) + " ";
      }
      out += "\n";
    }
  }
  return out;
}

// The rows only one of two stored states has ("-" before, "+" after): the
// whole store is too long to read in a failure.
std::string changed_rows(const std::string& before, const std::string& after) {
  auto lines = [](const std::string& text) {
    std::multiset<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
  };
  const auto a = lines(before), b = lines(after);
  std::vector<std::string> gone, added;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(gone));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(added));
  std::string out;
  for (const auto& l : gone) out += "- " + l + "\n";
  for (const auto& l : added) out += "+ " + l + "\n";
  return out;
}

// The presses of send the fixture server heard of.
Json site_sends(const FixtureSite& site) {
  Json out = Json::array();
  std::istringstream in(site.proc.output());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("sent ", 0) != 0) continue;
    Json j = Json::parse(line.substr(5), nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

// Runs `task` on the program's runtime and waits for its value.
template <class T>
T on_runtime(Program& p, runtime::Task<T> task) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> got;
  p.rt.spawn(
      [](runtime::Task<T> t, std::mutex& mu, std::condition_variable& cv, std::optional<T>& got) -> runtime::Task<void> {
        T v = co_await std::move(t);
        std::lock_guard lk(mu);
        got = std::move(v);
        cv.notify_all();
      }(std::move(task), mu, cv, got),
      "e2e hostile");
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return got.has_value(); });
  return std::move(*got);
}

Json page_value(Program& p, const std::string& account, const std::string& expr) {
  auto r = on_runtime(p, probe(p.state, account, expr));
  return r ? *r : Json(r.error());
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

void drive(Program& p, Reports& reports, const FixtureSite& site) {
  auto ui = [&](const std::string& cmd, const Json& args, std::chrono::milliseconds limit = 60s) {
    return ui_call(p.sh, reports, cmd, args, limit);
  };
  ASSERT_TRUE(reports.wait("ready", nullptr, 1, kFirstLoad)) << "the front-end page never started";
  Json added = ui("add_account", Json{{"name", "Bán hàng"}});
  ASSERT_TRUE(added["ok"].get<bool>()) << added;
  const std::string account = added["v"]["id"];
  bool in = false;
  for (int i = 0; i < 240 && !in; ++i) {
    Json st = ui("zalo_status", Json{{"accountId", account}});
    in = st["ok"].get<bool>() && st["v"].is_object() && st["v"].value("loggedIn", false);
    if (!in) std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(in) << "the account page never signed in";
  for (int i = 0; i < 240 && !first_sync_done(p.state, account); ++i) std::this_thread::sleep_for(250ms);
  ASSERT_TRUE(first_sync_done(p.state, account)) << "the first contact synchronisation never ended";
  std::this_thread::sleep_for(1s);

  const std::string before = stored_state(p.state);
  const long rss_start = rss_kib();
  auto warnings = std::make_shared<WarningCount>();
  logging::add_sink(warnings);

  // The page turns hostile; the loop sends through it meanwhile.
  p.sh.evaluate(bridge::window_label(account),
                "window.__fixture.startFlood({ ms: " + std::to_string(kFlood.count() * 1000) + " });",
                [](Result<void>) {});
  const auto flood_start = Clock::now();
  Json jobs = ui("add_jobs", Json{{"accountId", account}, {"targets", kTargets}, {"text", kText}, {"gapSecs", 3}});
  ASSERT_TRUE(jobs["ok"].get<bool>()) << jobs;
  ASSERT_EQ(jobs["v"].size(), 3u) << jobs;

  // A front-end command in a steady loop while the flood lasts.
  std::vector<double> ms, in_page;
  int unanswered = 0;
  long rss_mid = -1;
  Json last_failure;
  while (Clock::now() - flood_start < kFlood + 2s) {
    if (rss_mid < 0 && Clock::now() - flood_start > kFlood / 2) rss_mid = rss_kib();
    const auto t0 = Clock::now();
    Json r = ui_call_short(p.sh, reports, "queue_snapshot", Json::object(), 10s);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (r.contains("ms")) in_page.push_back(r["ms"].get<double>());
    if (!r["ok"].get<bool>()) ++unanswered, last_failure = r;
    std::this_thread::sleep_for(100ms);
  }
  const long rss_end = rss_kib();
  logging::remove_sink(warnings);
  const Json flood = page_value(p, account, "window.__fixture.flood()");

  Json listed;
  for (int i = 0; i < 120; ++i) {
    listed = ui("list_jobs", Json{{"accountId", account}});
    if (listed["ok"].get<bool>() && listed["v"].size() == 3 &&
        std::all_of(listed["v"].begin(), listed["v"].end(), [](const Json& j) { return j["status"] != "pending" && j["status"] != "running"; }))
      break;
    std::this_thread::sleep_for(500ms);
  }
  const std::string after = stored_state(p.state);
  Json status = ui("zalo_status", Json{{"accountId", account}});

  const double worst = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
  std::printf("flood: %s\n", flood.dump().c_str());
  std::printf("queue_snapshot during the flood, invoke to answer in the front end: %zu answers, p95 %.1f ms, max %.1f "
              "ms (target 100 ms)\n",
              in_page.size(), percentile(in_page, 0.95),
              in_page.empty() ? 0 : *std::max_element(in_page.begin(), in_page.end()));
  std::printf("  the same from this test's thread and back: p95 %.1f ms, max %.1f ms\n", percentile(ms, 0.95), worst);
  std::printf("core VmRSS: %ld KiB before the flood, %ld KiB halfway, %ld KiB after it (%+ld KiB)\n", rss_start,
              rss_mid, rss_end, rss_end - rss_start);
  std::printf("warnings logged during the flood: %ld\n", warnings->n.load());

  // The page kept flooding the whole minute: a page that stalled early proves nothing.
  ASSERT_TRUE(flood.is_object()) << flood;
  EXPECT_GE(flood["posted"].get<long>(), 10000) << flood;
  EXPECT_GE(flood["big"].get<long>(), 20) << flood;
  EXPECT_EQ(flood["running"], false) << flood;

  EXPECT_EQ(unanswered, 0) << last_failure;
  EXPECT_LT(worst, 2000) << "a front-end command waited " << worst << " ms";
  EXPECT_LT(rss_end - rss_start, 200 * 1024) << "the core grew from " << rss_start << " to " << rss_end << " KiB";
  // A few lines per kind of refusal and interval, not one per message.
  EXPECT_LT(warnings->n.load(), 5000);

  EXPECT_TRUE(before == after) << "the flood changed what is stored:\n" << changed_rows(before, after);
  ASSERT_TRUE(status["ok"].get<bool>()) << status;
  EXPECT_EQ(status["v"].value("loggedIn", false), true) << status;

  // Each job done and sent exactly once, the rendered text as stored.
  ASSERT_TRUE(listed["ok"].get<bool>()) << listed;
  ASSERT_EQ(listed["v"].size(), 3u) << listed;
  const Json sends = site_sends(site);
  for (const auto& j : listed["v"]) {
    SCOPED_TRACE(j.dump());
    EXPECT_EQ(j["status"], "done");
    ASSERT_TRUE(j["sentText"].is_string());
    int n = 0;
    for (const auto& s : sends) n += s["convId"] == j["targetId"] && s["text"] == j["sentText"];
    EXPECT_EQ(n, 1) << sends;
  }
  EXPECT_EQ(sends.size(), 3u) << sends;

  // The shapes that cost a reader most per byte, without the view's token:
  // from the page's own script, then from a frame of another site inside it.
  for (const char* from : {"page script", "cross-origin frame"}) {
    SCOPED_TRACE(from);
    const bool frame = std::string(from) != "page script";
    const std::string was = stored_state(p.state);
    Json options{{"ms", std::chrono::duration_cast<std::chrono::milliseconds>(kWideFlood).count()}};
    if (frame) options["frame"] = site.info.value("frameUrl", "");
    p.sh.evaluate(bridge::window_label(account), "window.__fixture.startWideFlood(" + options.dump() + ");",
                  [](Result<void>) {});
    const auto t0 = Clock::now();
    std::vector<double> answers;
    int missed = 0;
    while (Clock::now() - t0 < kWideFlood + 1s) {
      Json r = ui_call_short(p.sh, reports, "queue_snapshot", Json::object(), 10s);
      if (r.contains("ms")) answers.push_back(r["ms"].get<double>());
      if (!r["ok"].get<bool>()) ++missed;
      std::this_thread::sleep_for(50ms);
    }
    Json wide;
    for (int i = 0; i < 20 && !(wide.is_object() && !wide.value("running", true)); ++i) {
      wide = page_value(p, account, "window.__fixture.wideFlood()");
      if (!(wide.is_object() && !wide.value("running", true))) std::this_thread::sleep_for(250ms);
    }
    const double top = answers.empty() ? 0 : *std::max_element(answers.begin(), answers.end());
    std::printf("wide-object flood from a %s: %s\n", from, wide.dump().c_str());
    std::printf("  queue_snapshot during it, invoke to answer in the front end: %zu answers, p95 %.1f ms, max %.1f ms "
                "(target p95 <= 50 ms, max <= 150 ms)\n",
                answers.size(), percentile(answers, 0.95), top);
    ASSERT_TRUE(wide.is_object()) << wide;
    EXPECT_FALSE(wide.value("noChannel", false)) << "the frame never reached the channel";
    EXPECT_GE(wide.value("wide", 0), 400) << wide;
    EXPECT_GE(wide.value("keys", 0), 7000) << wide;
    EXPECT_EQ(missed, 0);
    EXPECT_LT(top, 2000) << "a front-end command waited " << top << " ms";
    // Nothing it posted was taken: the store as it was, the account signed in.
    const std::string now = stored_state(p.state);
    EXPECT_TRUE(now == was) << "the flood changed what is stored:\n" << changed_rows(was, now);
    Json st = ui("zalo_status", Json{{"accountId", account}});
    EXPECT_EQ(st["v"].value("loggedIn", false), true) << st;
  }
  EXPECT_EQ(site_sends(site).size(), 3u);
}

TEST(Hostile, AFloodingPageNeitherStallsNorSteersTheProgram) {
  Home home;
  FixtureSite site(home, "tests/e2e/hostile_site.mjs", kAppAtLoad);
  ASSERT_FALSE(site.chat.empty()) << site.proc.output();
  use_env(home.env({"VIREOLAN_ZALO_URL=" + site.chat, "VIREOLAN_ZALO_LOGIN_URL=" + site.login}));
  logging::init();

  Reports reports;
  RunOptions opts;
  opts.shell = ui_page_options(config::kIdentifier, kUiCallsPage, ui_calls_script({}));
  opts.reports = &reports;
  int code = run_driven(std::move(opts), [&](Program& p) { drive(p, reports, site); });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  e2e::ensure_desktop(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
