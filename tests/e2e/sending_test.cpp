// The road of a bulk send in the real shell, against the offline Zalo fixture
// site on loopback: the front end's page adds a Zalo account and three jobs
// through invoke, the sending loop sends them through the account window, the
// fixture conversations show the rendered texts and the page hears
// jobs-changed. Then the app is killed with SIGKILL in the middle of a send
// and started again: no job is lost, and the interrupted one goes out once.
//
// Each launch is a child process of this program running the real start-up
// step (a kill is a real kill); it writes what it saw to a JSON file that the
// test reads, and the test reads the database file between launches.
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands.h"
#include "base/config.h"
#include "base/logging.h"
#include "app/startup.h"
#include "bridge/bridge.h"
#include "bridge/windows.h"
#include "e2e/app_run.h"
#include "shell/gtk/gtk_shell.h"
#include "store/db.h"
#include "store/queries_jobs.h"

namespace e2e {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

fs::path build_dir() { return fs::path(VIREOLAN_BUILD_DIR); }

// Friends of the fixture's basic scenario that a name search finds (Bích Ngọc
// is a hidden conversation there): three for the road, three for the
// interrupted batch.
const Json kRoadTargets = Json::parse(R"([
  {"id": "200000000001", "name": "Minh Tuấn"},
  {"id": "200000000002", "name": "Thu Hà"},
  {"id": "200000000003", "name": "Quốc Bảo"}])");
const Json kKillTargets = Json::parse(R"([
  {"id": "200000000004", "name": "Hoàng Yến"},
  {"id": "200000000006", "name": "Văn Long"},
  {"id": "200000000001", "name": "Minh Tuấn"}])");
constexpr const char* kRoadText = "{Chào|Xin chào} {name}, hẹn gặp lại!";
constexpr const char* kKillText = "{Mời|Kính mời} {name} ghé cửa hàng";
constexpr const char* kInterrupted = "Gián đoạn khi app tắt, sẽ gửi lại";

constexpr const char* kUiPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><script type="module" src="/m.js"></script></head><body></body></html>
)";

// Shared by every launch's page: report(), waiting for the account's page.
constexpr const char* kPrelude = R"(
const I = window.__VIREOLAN_INTERNALS__;
const report = (what, value) => I.invoke("report", { what, value });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let changes = 0;
I.listen("jobs-changed", () => { changes += 1; });
async function ready(accountId) {
  for (let i = 0; i < 240; i++) {
    const st = await I.invoke("zalo_status", { accountId }).catch(() => null);
    if (st && st.loggedIn) return true;
    await sleep(250);
  }
  return false;
}
async function settled(accountId, count, limitMs) {
  const end = Date.now() + limitMs;
  let list = [];
  while (Date.now() < end) {
    list = await I.invoke("list_jobs", { accountId });
    if (list.length === count && list.every((j) => j.status === "done" || j.status === "failed")) break;
    await sleep(200);
  }
  return list;
}
const run = (body) => body().catch((e) => report("error", String((e && e.message) || e))).then(() => report("end", true));
)";

// First launch: a new account, then three jobs 5 s apart.
std::string road_script() {
  return std::string(kPrelude) + "const TARGETS = " + kRoadTargets.dump() + ";\nconst TEXT = " + Json(kRoadText).dump() +
         R"(;
run(async () => {
  const account = await I.invoke("add_account", { name: "Bán hàng" });
  await report("account", account);
  await report("ready", await ready(account.id));
  const t0 = Date.now();
  const jobs = await I.invoke("add_jobs", { accountId: account.id, targets: TARGETS, text: TEXT, gapSecs: 5 });
  await report("added", jobs);
  await report("jobs", await settled(account.id, 3, 90000));
  await report("settledMs", Date.now() - t0);
  await report("changes", changes);
});
)";
}

// Second launch: three more jobs, then nothing; the test kills the app.
std::string kill_script() {
  return std::string(kPrelude) + "const TARGETS = " + kKillTargets.dump() + ";\nconst TEXT = " + Json(kKillText).dump() +
         R"(;
run(async () => {
  const [account] = await I.invoke("list_accounts", {});
  await ready(account.id);
  await I.invoke("add_jobs", { accountId: account.id, targets: TARGETS, text: TEXT, gapSecs: 3 });
  await sleep(600000);
});
)";
}

// Third launch: the same app started again; it only watches.
std::string after_script() {
  return std::string(kPrelude) + R"(
run(async () => {
  const [account] = await I.invoke("list_accounts", {});
  await report("jobs", await settled(account.id, 6, 90000));
  await report("changes", changes);
});
)";
}

// ------------------------------------------------------------ child side


runtime::Task<void> pause(AppState& app, std::chrono::milliseconds d) { co_await app.clock.sleep(d); }


Json jobs_now(AppState& app) {
  auto l = app.db();
  auto listed = db::list_jobs(l.db, std::nullopt, std::nullopt, 100);
  if (!listed) return Json(listed.error());
  return Json(*listed);
}

std::string first_account(AppState& app) {
  auto l = app.db();
  SQLite::Statement st(l.db, "SELECT id FROM accounts ORDER BY created_at LIMIT 1");
  return st.executeStep() ? st.getColumn(0).getString() : std::string();
}

runtime::Task<void> body(AppState& app, Report& report, std::string which, fs::path out, gtkshell::GtkShell& sh) {
  const auto limit = which == "kill" ? 150s : 200s;
  const auto t0 = std::chrono::steady_clock::now();
  while (!report.has("end") && std::chrono::steady_clock::now() - t0 < limit) co_await pause(app, 100ms);
  report.put("jobsAtEnd", jobs_now(app));
  const std::string account = first_account(app);
  if (!account.empty()) {
    auto sent = co_await probe(app, account, "window.__fixture.sent()");
    report.put("sentInPage", sent ? *sent : Json(sent.error()));
  }
  report.save(out);
  sh.quit();
}

int run_child(const std::string& which, const fs::path& out) {
  logging::init();
  const std::string script = which == "road" ? road_script() : which == "kill" ? kill_script() : after_script();
  Report report;
  RunOptions opts;
  opts.shell = ui_page_options(config::kIdentifier, kUiPage, script);
  opts.tap = [&report](const shell::Caller& caller, const std::string& cmd, Json& args, shell::Reply& reply) {
    if (cmd != "report" || caller.label != "ui") return false;
    report.put(args.value("what", std::string()), args.value("value", Json()));
    reply(true, nullptr);
    return true;
  };
  return run_program(std::move(opts), [&](Program& p) -> Result<void> {
    // What the start-up step left in the store, before the first pass.
    report.put("jobsAtStart", jobs_now(p.state));
    p.rt.spawn(body(p.state, report, which, out, p.sh), "e2e " + which);
    return {};
  });
}

// ------------------------------------------------------------ test side

std::vector<std::string> launch_env(const Home& home, const FixtureSite& site) {
  return home.env({"VIREOLAN_ZALO_URL=" + site.chat, "VIREOLAN_ZALO_LOGIN_URL=" + site.login, "VIREOLAN_LOG=info"});
}

std::vector<std::string> launch_argv(const std::string& which, const fs::path& out) {
  return {fs::canonical("/proc/self/exe").string(), "--launch", which, out.string()};
}

fs::path log_of(const std::string& which) {
  fs::create_directories(build_dir() / "e2e-screens");
  return build_dir() / "e2e-screens" / ("sending-" + which + ".log");
}

Json read_report(const fs::path& out, const std::string& which, const Process& app) {
  std::ifstream in(out);
  Json j = Json::parse(in, nullptr, false);
  if (!j.is_object()) {
    ADD_FAILURE() << which << " launch left no report\n" << app.output();
    return Json::object();
  }
  EXPECT_FALSE(j.contains("error")) << which << ": " << j["error"];
  return j;
}

Json run_launch(const Home& home, const FixtureSite& site, const std::string& which) {
  const fs::path out = home.root / (which + ".json");
  Process app(launch_argv(which, out), launch_env(home, site), log_of(which));
  auto code = app.wait_exit(240s);
  EXPECT_TRUE(code.has_value()) << which << " launch did not end\n" << app.output();
  EXPECT_EQ(code.value_or(-1), 0) << app.output();
  return read_report(out, which, app);
}

struct StoredJob {
  std::string id, target, status, text;
  std::optional<std::string> sent_text, error;
};

// The jobs as the database file holds them, read beside the running app.
std::vector<StoredJob> stored_jobs(const fs::path& file) {
  std::vector<StoredJob> out;
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(file.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(c, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c, "SELECT id, target_id, status, text, sent_text, error FROM jobs ORDER BY run_at", -1,
                           &st, nullptr) == SQLITE_OK) {
      auto text = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))); };
      auto opt = [&](int i) -> std::optional<std::string> {
        if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
        return text(i);
      };
      while (sqlite3_step(st) == SQLITE_ROW) out.push_back({text(0), text(1), text(2), text(3), opt(4), opt(5)});
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(c);
  return out;
}

// How often the page sent `text` to the conversation `conv`.
int sends_of(const Json& sent, const std::string& conv, const std::string& text) {
  int n = 0;
  if (!sent.is_array()) return -1;
  for (const auto& s : sent) n += s.value("convId", "") == conv && s.value("text", "") == text;
  return n;
}

// The two ways the template can come out for a name.
bool rendered_from(const std::string& sent, const std::vector<std::string>& heads, const std::string& name,
                   const std::string& tail) {
  for (const auto& h : heads)
    if (sent == h + " " + name + tail) return true;
  return false;
}

TEST(Sending, BulkSendThenAKilledSendGoesOutOnceAfterRestart) {
  Home home;
  FixtureSite site(home, "tests/e2e/sending_site.mjs");
  ASSERT_FALSE(site.chat.empty()) << site.proc.output();
  const fs::path db_file = home.data_dir() / db::kFileName;

  // ---- the road: account, three jobs, three messages ----
  Json road = run_launch(home, site, "road");
  ASSERT_TRUE(road.contains("jobs")) << road.dump(2);
  EXPECT_EQ(road["ready"], true);
  ASSERT_EQ(road["added"].size(), 3u) << road["added"];
  const Json& jobs = road["jobs"];
  ASSERT_EQ(jobs.size(), 3u) << jobs;
  for (const auto& target : kRoadTargets) {
    const std::string id = target["id"], name = target["name"];
    SCOPED_TRACE(name);
    const Json* job = nullptr;
    for (const auto& j : jobs)
      if (j["targetId"] == id) job = &j;
    ASSERT_TRUE(job) << jobs;
    EXPECT_EQ((*job)["status"], "done") << *job;
    EXPECT_EQ((*job)["text"], kRoadText);
    ASSERT_TRUE((*job)["sentText"].is_string()) << *job;
    const std::string sent = (*job)["sentText"];
    EXPECT_TRUE(rendered_from(sent, {"Chào", "Xin chào"}, name, ", hẹn gặp lại!")) << sent;
    EXPECT_EQ(sends_of(road["sentInPage"], id, sent), 1) << road["sentInPage"];
  }
  // add_jobs, each pass that took a job and each finished task.
  EXPECT_GE(road["changes"].get<int>(), 7) << road["changes"];
  const int64_t settled_ms = road["settledMs"];
  // Due at 0..2 s, 5..7 s and 10..12 s; one account sends one at a time, each
  // send ~3 s on this fixture plus up to 4 s holding the window, passes 3 s apart.
  EXPECT_LE(settled_ms, 40000);
  std::printf("road: three jobs 5 s apart done %.1f s after add_jobs (expected about 12 to 35 s); "
              "jobs-changed heard %d times\n",
              settled_ms / 1000.0, road["changes"].get<int>());

  // ---- killed in the middle of a send ----
  std::string interrupted, done_before, pending_before;  // job ids
  std::vector<StoredJob> at_kill;
  {
    const fs::path out = home.root / "kill.json";
    Process app(launch_argv("kill", out), launch_env(home, site), log_of("kill"));
    const auto t0 = std::chrono::steady_clock::now();
    // Once one job of the new batch is done and the next is being sent.
    while (std::chrono::steady_clock::now() - t0 < 120s) {
      int done = 0, running = 0;
      for (const auto& j : stored_jobs(db_file)) {
        if (j.text != kKillText) continue;
        done += j.status == "done";
        running += j.status == "running";
      }
      if (done == 1 && running == 1) break;
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(700ms);  // well into the page's send
    at_kill = stored_jobs(db_file);
    ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
    EXPECT_EQ(app.wait_exit(20s), 128 + SIGKILL);
  }
  // Job ids, and the interrupted job's recipient.
  std::string interrupted_to;
  for (const auto& j : at_kill) {
    if (j.text != kKillText) continue;
    if (j.status == "running") interrupted = j.id, interrupted_to = j.target;
    if (j.status == "done") done_before = j.id;
    if (j.status == "pending") pending_before = j.id;
  }
  ASSERT_FALSE(interrupted.empty()) << "no send under way at the kill";
  ASSERT_FALSE(done_before.empty());
  ASSERT_FALSE(pending_before.empty());
  // Nothing wrote after the kill.
  for (const auto& j : stored_jobs(db_file))
    if (j.id == interrupted) EXPECT_EQ(j.status, "running");

  // ---- started again ----
  Json after = run_launch(home, site, "after");
  ASSERT_TRUE(after.contains("jobs")) << after.dump(2);
  // The start-up step put the interrupted job back before the first pass.
  bool seen_at_start = false;
  for (const auto& j : after["jobsAtStart"]) {
    if (j["id"] != interrupted) continue;
    seen_at_start = true;
    EXPECT_EQ(j["status"], "pending");
    EXPECT_EQ(j["error"], kInterrupted);
  }
  EXPECT_TRUE(seen_at_start) << after["jobsAtStart"];

  // No job lost, none doubled: the six jobs, all done.
  const auto final_jobs = stored_jobs(db_file);
  ASSERT_EQ(final_jobs.size(), 6u);
  for (const auto& j : final_jobs) {
    EXPECT_EQ(j.status, "done") << j.target << " " << j.error.value_or("");
    EXPECT_TRUE(j.sent_text.has_value()) << j.target;
  }
  // In the restarted app the interrupted and the waiting job went out once
  // each; the one done before the kill and the first batch were not sent again.
  const Json& sent = after["sentInPage"];
  ASSERT_TRUE(sent.is_array()) << sent;
  for (const auto& j : final_jobs) {
    const int times = sends_of(sent, j.target, j.sent_text.value_or(""));
    if (j.id == interrupted || j.id == pending_before)
      EXPECT_EQ(times, 1) << j.target << " " << sent;
    else
      EXPECT_EQ(times, 0) << j.target << " " << sent;
  }
  EXPECT_EQ(sent.size(), 2u) << sent;
  EXPECT_GE(after["changes"].get<int>(), 2);
  std::printf("killed during the send to %s; after the restart it went out once; %zu jobs kept, all done\n",
              interrupted_to.c_str(), final_jobs.size());
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--launch") return e2e::run_child(argv[2], argv[3]);
  e2e::ensure_desktop(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
