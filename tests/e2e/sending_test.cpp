// The road of a bulk send in the real shell, against the offline Zalo fixture
// site on loopback: the front end's page adds a Zalo account and three jobs
// through invoke, the sending loop sends them through the account window, the
// fixture conversations show the rendered texts and the page hears
// jobs-changed. Then the app is killed with SIGKILL in the middle of a send,
// once before the page pressed send and once after, and started again: no job
// is lost, the one killed before the press goes out once, the one killed after
// it is failed and never sent again. The fixture server counts the presses of
// send across every launch.
//
// Each launch is a child process of this program running the real start-up
// step (a kill is a real kill); it writes what it saw to a JSON file that the
// test reads, and the test reads the database file between launches.
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <sstream>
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
constexpr const char* kInterruptedPressed =
    "Gián đoạn khi app tắt sau khi đã bấm gửi nên không gửi lại tự động: hãy mở hội thoại để kiểm tra";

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
  const auto limit = which == "kill" || which == "watch" ? 150s : 200s;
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
  // "watch" (killed by the test too) and "after" only watch.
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
  bool pressed = false;  // the press mark is set
};

// The jobs as the database file holds them, read beside the running app.
std::vector<StoredJob> stored_jobs(const fs::path& file) {
  std::vector<StoredJob> out;
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(file.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(c, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c,
                           "SELECT id, target_id, status, text, sent_text, error, pressed_at IS NOT NULL FROM jobs "
                           "ORDER BY run_at",
                           -1, &st, nullptr) == SQLITE_OK) {
      auto text = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))); };
      auto opt = [&](int i) -> std::optional<std::string> {
        if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
        return text(i);
      };
      while (sqlite3_step(st) == SQLITE_ROW)
        out.push_back({text(0), text(1), text(2), text(3), opt(4), opt(5), sqlite3_column_int(st, 6) != 0});
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(c);
  return out;
}

// Every press of send the fixture server heard of, across every launch.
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

// Presses of send to `conv` with a text of the killed batch ("... ghé cửa hàng").
int kill_sends_to(const Json& sends, const std::string& conv) {
  int n = 0;
  const std::string tail = " ghé cửa hàng";
  for (const auto& s : sends) {
    const std::string text = s.value("text", "");
    n += s.value("convId", "") == conv && text.size() > tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  }
  return n;
}

const StoredJob* find_job(const std::vector<StoredJob>& jobs, const std::string& id) {
  for (const auto& j : jobs)
    if (j.id == id) return &j;
  return nullptr;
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

TEST(Sending, BulkSendThenKilledSendsGoOutAtMostOnce) {
  Home home;
  FixtureSite site(home, "tests/e2e/sending_site.mjs", kAppAtLoad);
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
  // send ~3 s on this fixture plus up to 4 s holding the window, passes 3 s
  // apart: about 12 to 35 s. A two-core machine busy with other suites has
  // taken 47 s; a send left for a later round (minutes) still fails this.
  EXPECT_LE(settled_ms, 90000);
  std::printf("road: three jobs 5 s apart done %.1f s after add_jobs (expected about 12 to 35 s); "
              "jobs-changed heard %d times\n",
              settled_ms / 1000.0, road["changes"].get<int>());

  // ---- killed before the page pressed send ----
  StoredJob before_press;
  {
    const fs::path out = home.root / "kill.json";
    Process app(launch_argv("kill", out), launch_env(home, site), log_of("kill"));
    const auto t0 = std::chrono::steady_clock::now();
    bool running = false;
    while (!running && std::chrono::steady_clock::now() - t0 < 120s) {
      for (const auto& j : stored_jobs(db_file))
        if (j.text == kKillText && j.status == "running") running = true, before_press = j;
      if (!running) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(running) << "no send under way\n" << app.output();
    ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
    EXPECT_EQ(app.wait_exit(20s), 128 + SIGKILL);
  }
  {
    const StoredJob* j = find_job(stored_jobs(db_file), before_press.id);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->status, "running");  // nothing wrote after the kill
    ASSERT_FALSE(j->pressed) << "killed too late: the page had pressed already";
  }
  EXPECT_EQ(kill_sends_to(site_sends(site), before_press.target), 0);

  // ---- started again, then killed after the page pressed send ----
  StoredJob after_press;
  {
    const fs::path out = home.root / "watch.json";
    Process app(launch_argv("watch", out), launch_env(home, site), log_of("watch"));
    const auto t0 = std::chrono::steady_clock::now();
    bool pressed = false;
    while (!pressed && std::chrono::steady_clock::now() - t0 < 150s) {
      const auto jobs = stored_jobs(db_file);
      const StoredJob* first = find_job(jobs, before_press.id);
      for (const auto& j : jobs) {
        if (j.text != kKillText || j.id == before_press.id || j.status != "running" || !j.pressed) continue;
        // Pressed and heard by the site, its outcome not stored yet.
        if (first && first->status == "done" && kill_sends_to(site_sends(site), j.target) == 1)
          pressed = true, after_press = j;
      }
      if (!pressed) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(pressed) << "no pressed send under way\n" << app.output();
    ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
    EXPECT_EQ(app.wait_exit(20s), 128 + SIGKILL);
  }
  {
    const StoredJob* j = find_job(stored_jobs(db_file), after_press.id);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->status, "running");
  }

  // ---- started again: it only watches ----
  Json after = run_launch(home, site, "after");
  ASSERT_TRUE(after.contains("jobs")) << after.dump(2);
  // The start-up step failed the pressed job before the first pass.
  bool seen_at_start = false;
  for (const auto& j : after["jobsAtStart"]) {
    if (j["id"] != after_press.id) continue;
    seen_at_start = true;
    EXPECT_EQ(j["status"], "failed");
    EXPECT_EQ(j["error"], kInterruptedPressed);
  }
  EXPECT_TRUE(seen_at_start) << after["jobsAtStart"];

  // No job lost: the one killed after the press failed, the rest done.
  const auto final_jobs = stored_jobs(db_file);
  ASSERT_EQ(final_jobs.size(), 6u);
  for (const auto& j : final_jobs) {
    if (j.id == after_press.id) {
      EXPECT_EQ(j.status, "failed");
      EXPECT_EQ(j.error.value_or(""), kInterruptedPressed);
      continue;
    }
    EXPECT_EQ(j.status, "done") << j.target << " " << j.error.value_or("");
    EXPECT_TRUE(j.sent_text.has_value()) << j.target;
  }
  // Across all four launches every recipient got its message exactly once:
  // the one killed before the press once after the restart, the one killed
  // after it never again.
  const Json sends = site_sends(site);
  for (const auto& j : final_jobs) {
    if (j.text == kKillText)
      EXPECT_EQ(kill_sends_to(sends, j.target), 1) << j.target << " " << sends;
    else
      EXPECT_EQ(sends_of(sends, j.target, j.sent_text.value_or("")), 1) << j.target << " " << sends;
  }
  EXPECT_EQ(sends.size(), 6u) << sends;
  std::printf("killed before the press (%s): sent once after the restart; killed after the press (%s): failed, "
              "not sent again; %zu presses in all\n",
              before_press.target.c_str(), after_press.target.c_str(), sends.size());
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--launch") return e2e::run_child(argv[2], argv[3]);
  e2e::ensure_desktop(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
