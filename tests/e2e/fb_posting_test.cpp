// The Facebook posting road in the real shell, against the offline Facebook
// fixture on loopback: the front end's page adds a Facebook account, reads its
// joined groups and schedules one text with a picture into two of them; the
// posting loop publishes both through the account window and the fixture
// keeps them (text and picture); a dry run then publishes nothing. Then the
// app is killed with SIGKILL while the page publishes, and started again: the
// interrupted post is failed for the user to check, and nothing goes out twice.
//
// Each launch is a child process of this program running the real start-up
// step (a kill is a real kill); it writes what it saw to a JSON file, and the
// fixture server prints one line per post it received, across launches.
#include <signal.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/config.h"
#include "base/logging.h"
#include "e2e/app_run.h"
#include "facebook/posts.h"
#include "shell/gtk/gtk_shell.h"
#include "store/db.h"

namespace e2e {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

fs::path build_dir() { return fs::path(VIREOLAN_BUILD_DIR); }

// One word of each braced choice is picked for a post, so the site sees for example "Bánh mì nóng
// ra lò, ghé quán nhé!" and not the braces. The test accepts either first word, and searches the
// group page for " ra lò, ghé ", the part between the two choices, which is the same whatever was
// picked.
constexpr const char* kRoadText = "Bánh mì {mới|nóng} ra lò, ghé {tiệm|quán} nhé!";
// Kept without braced choices, because this exact string is matched against the stored row with
// SQL equality and against the text the fixture received.
constexpr const char* kKillText = "Khuyến mãi cuối tuần: mua 2 tặng 1";
constexpr const char* kDryText = "Thử khô, không đăng";

constexpr const char* kUiPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><script type="module" src="/m.js"></script></head><body></body></html>
)";

// Helpers put before each launch's script. `run` turns a rejection into an "error" report and then
// sends "end" in either case, which is what the child waits for. `done` means any status but
// queued or posting, so a failed post also counts as done. `until` returns the last list it read
// even when its time runs out, so its callers get no sign of a timeout. `ready` makes 240 tries
// 250 ms apart, about 60 s plus the time of the calls.
constexpr const char* kPrelude = R"(
const I = window.__VIREOLAN_INTERNALS__;
const report = (what, value) => I.invoke("report", { what, value });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let postsChanged = 0;
I.listen("fb-posts-changed", () => { postsChanged += 1; });
const done = (p) => p && p.status !== "queued" && p.status !== "posting";
async function ready(accountId) {
  for (let i = 0; i < 240; i++) {
    const st = await I.invoke("zalo_status", { accountId }).catch(() => null);
    if (st && st.loggedIn && st.readyState === "complete") return true;
    await sleep(250);
  }
  return false;
}
async function until(accountId, pred, limitMs) {
  const end = Date.now() + limitMs;
  let list = [];
  while (Date.now() < end) {
    list = await I.invoke("fb_list_posts", { accountId });
    if (pred(list)) break;
    await sleep(300);
  }
  return list;
}
const run = (body) => body().catch((e) => report("error", String((e && e.message) || e))).then(() => report("end", true));
)";

// The values go through a JSON dump so that quotes, backslashes and non-ASCII text become valid
// JavaScript string literals. An unset image variable gives an empty IMAGE instead of a null
// pointer passed to Json.
std::string constants() {
  const char* img = std::getenv("VIREOLAN_E2E_IMAGE");
  return "const IMAGE = " + Json(img ? img : "").dump() + ";\nconst TEXT = " + Json(kRoadText).dump() +
         ";\nconst KILL_TEXT = " + Json(kKillText).dump() + ";\nconst DRY_TEXT = " + Json(kDryText).dump() + ";\n";
}

// First launch: account, groups, two scheduled posts, then a dry run.
std::string road_script() {
  // The dry run comes last and targets group 1234567890 on purpose: it leaves the account window
  // on that group's page, which `body` then probes for the published text and photo. The one
  // second pause before `postsChanged` is reported lets events still on their way be counted.
  return std::string(kPrelude) + constants() + R"(
run(async () => {
  const account = await I.invoke("add_account", { name: "Tiệm bánh", kind: "facebook" });
  // Quiet hours, on by default for a Facebook account, would hold the posts in
  // the evening; off here and for the later launches.
  const settings = await I.invoke("account_settings", { accountId: account.id });
  await I.invoke("save_account_settings", { accountId: account.id, settings: { ...settings, quietEnabled: false } });
  await report("ready", await ready(account.id));
  const groups = await I.invoke("fb_sync_groups", { accountId: account.id });
  await report("groups", groups);
  const t0 = Date.now();
  const posts = await I.invoke("fb_schedule_posts",
    { accountId: account.id, groupIds: groups.map((g) => g.id), text: TEXT, images: [IMAGE], gapMin: 1, jitterMin: 0 });
  await report("scheduled", posts);
  // The loop takes the first at once; the second, a minute later, is brought
  // forward with "post now" once the first is done.
  await until(account.id, (l) => done(l.find((p) => p.id === posts[0].id)), 180000);
  await I.invoke("fb_post_now", { id: posts[1].id });
  const list = await until(account.id, (l) => l.filter(done).length === posts.length, 180000);
  await report("postedMs", Date.now() - t0);
  await report("posts", list);
  await report("groupsAfter", await I.invoke("fb_list_groups", { accountId: account.id }));
  await sleep(1000);
  await report("postsChanged", postsChanged);
  const dry = await I.invoke("fb_create_post",
    { accountId: account.id, groupId: groups.find((g) => g.fbId === "1234567890").id, text: DRY_TEXT,
      images: [IMAGE], dryRun: true });
  await report("dry", dry);
  await report("postsAfterDry", await I.invoke("fb_list_posts", { accountId: account.id }));
});
)";
}

// Second launch: one more post; the test kills the app while it is published.
std::string kill_script() {
  // The account and its groups come from the store the first launch left. The final sleep of 600 s
  // outlasts the test's 150 s wait for the publish, so "end" is not reported and the child does
  // not quit by itself before it is killed.
  return std::string(kPrelude) + constants() + R"(
run(async () => {
  const [account] = await I.invoke("list_accounts", {});
  const groups = await I.invoke("fb_list_groups", { accountId: account.id });
  const g = groups.find((x) => x.fbId === "1234567890");
  await report("scheduled", await I.invoke("fb_schedule_posts",
    { accountId: account.id, groupIds: [g.id], text: KILL_TEXT, images: [IMAGE] }));
  await sleep(600000);
});
)";
}

// Third launch: the same app started again; it only watches three passes.
std::string after_script() {
  // Schedules nothing, so it needs none of the constants. Whatever the fixture receives during
  // this launch would have to come from rows already in the store.
  return std::string(kPrelude) + R"(
run(async () => {
  const [account] = await I.invoke("list_accounts", {});
  await sleep(16000);
  await report("posts", await I.invoke("fb_list_posts", { accountId: account.id }));
});
)";
}

// ------------------------------------------------------------ child side

runtime::Task<void> pause(AppState& app, std::chrono::milliseconds d) { co_await app.clock.sleep(d); }

Json posts_now(AppState& app) {
  auto l = app.db();
  // Declared after the handle `l`, so the statement is destroyed first and never outlives the
  // access to the database it reads through.
  SQLite::Statement st(l.db, "SELECT id, status, error, text FROM fb_posts ORDER BY created_at");
  Json out = Json::array();
  while (st.executeStep())
    out.push_back(Json{{"id", st.getColumn(0).getString()}, {"status", st.getColumn(1).getString()},
                       {"error", st.getColumn(2).isNull() ? Json(nullptr) : Json(st.getColumn(2).getString())},
                       {"text", st.getColumn(3).getString()}});
  return out;
}

// The oldest account, or an empty string when the table has no row.
std::string first_account(AppState& app) {
  auto l = app.db();
  SQLite::Statement st(l.db, "SELECT id FROM accounts ORDER BY created_at LIMIT 1");
  return st.executeStep() ? st.getColumn(0).getString() : std::string();
}

// `which` and `out` are taken by value because the task is spawned and runs on after the start-up
// callback has returned. `report` is a reference to a local of `run_child`, which stays alive
// while `run_program` runs. The report is saved before the quit, since that file is all the parent
// learns from the page.
runtime::Task<void> body(AppState& app, Report& report, std::string which, fs::path out, gtkshell::GtkShell& sh) {
  const auto t0 = std::chrono::steady_clock::now();
  while (!report.has("end") && std::chrono::steady_clock::now() - t0 < 420s) co_await pause(app, 100ms);
  if (which == "road") {
    // The page the dry run left open: the group with what was published in it.
    const std::string account = first_account(app);
    // A page without a feed yields empty text and 0 photos instead of a script error, and a failed
    // probe is stored as its error, so the parent's checks on `feed` fail with something to read.
    auto feed = co_await probe(app, account,
                               "(() => { const f = document.querySelector('[role=\"feed\"]'); return { text: f ? "
                               "f.innerText : '', photos: f ? f.querySelectorAll('img.fx-photo').length : 0, "
                               "path: location.pathname }; })()");
    report.put("feed", feed ? *feed : Json(feed.error()));
  }
  report.save(out);
  sh.quit();
}

// Any name other than "road" or "kill" runs the third script.
int run_child(const std::string& which, const fs::path& out) {
  logging::init();
  const std::string script = which == "road" ? road_script() : which == "kill" ? kill_script() : after_script();
  Report report;
  RunOptions opts;
  opts.shell = ui_page_options(config::kIdentifier, kUiPage, script);
  // Takes only the page's own `report` command and answers it here. For every other command it
  // returns false, so the real program handles them, which is the point of the test.
  opts.tap = [&report](const shell::Caller& caller, const std::string& cmd, Json& args, shell::Reply& reply) {
    if (cmd != "report" || caller.label != "ui") return false;
    report.put(args.value("what", std::string()), args.value("value", Json()));
    reply(true, nullptr);
    return true;
  };
  return run_program(std::move(opts), [&](Program& p) -> Result<void> {
    // What the start-up step left in the store, before the loop's first pass.
    report.put("postsAtStart", posts_now(p.state));
    p.rt.spawn(body(p.state, report, which, out, p.sh), "e2e " + which);
    return {};
  });
}

// ------------------------------------------------------------ test side

// A 2x2 PNG.
const unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xfd, 0xd4, 0x9a, 0x73, 0x00, 0x00, 0x00, 0x16, 0x49,
    0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xc0, 0xf0, 0x9f, 0x81, 0x81, 0x81, 0x01, 0x88, 0x18, 0x18,
    0x00, 0x1d, 0xf4, 0x03, 0xfd, 0x0b, 0x34, 0x2c, 0x36, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42,
    0x60, 0x82};

// The scenario travels in the site address, so one fixture server can serve launches with
// different scenarios and keep a single record of posts across them. The shared `home` gives each
// launch the same database.
std::vector<std::string> launch_env(const Home& home, const FixtureSite& site, const std::string& scenario,
                                    const fs::path& image) {
  const std::string url = site.info.value("origin", "") + "/?scenario=" + scenario;
  return home.env({"VIREOLAN_FACEBOOK_URL=" + url, "VIREOLAN_FACEBOOK_MOBILE_URL=" + url, "VIREOLAN_LOG=info",
                   "VIREOLAN_E2E_IMAGE=" + image.string()});
}

// Runs this same binary again. The four entries match the `argc == 4` test in `main`: program,
// "--launch", the launch name and the report path.
std::vector<std::string> launch_argv(const std::string& which, const fs::path& out) {
  return {fs::canonical("/proc/self/exe").string(), "--launch", which, out.string()};
}

fs::path log_of(const std::string& which) {
  fs::create_directories(build_dir() / "e2e-screens");
  return build_dir() / "e2e-screens" / ("fb-posting-" + which + ".log");
}

// Parsing with exceptions off turns a missing or cut-off file into a value that is not an object.
// That is recorded as a failure with the app's output, and the empty object returned lets the
// caller go on.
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

// Every post the fixture server received, across every launch.
Json site_posts(const FixtureSite& site) {
  // The server prints "kept " and then the post as JSON; `substr(5)` drops that prefix. The kill
  // loop calls this while the server is still writing, so a half-printed last line fails to parse
  // and is skipped until a later call.
  Json out = Json::array();
  std::istringstream in(site.proc.output());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("kept ", 0) != 0) continue;
    Json j = Json::parse(line.substr(5), nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

// Counts posts whose text contains `text`, each comparison adding 0 or 1.
int posts_with(const Json& posts, const std::string& text) {
  int n = 0;
  for (const auto& p : posts) n += p.value("text", "").find(text) != std::string::npos;
  return n;
}

// (status, error) of the post with `text`, as the database file holds it beside the running app.
std::optional<std::pair<std::string, std::string>> stored_post(const fs::path& file, const std::string& text) {
  // Stays empty when the file or table does not exist yet, the database stays locked past 2 s, or
  // no row matches. The polling loop reads all of these as "not yet". Opening read-only matters:
  // it cannot create an empty database file ahead of the app.
  std::optional<std::pair<std::string, std::string>> out;
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(file.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(c, 2000);
    sqlite3_stmt* st = nullptr;
    // COALESCE turns a null error into an empty string, because building a std::string from a null
    // column pointer is undefined.
    if (sqlite3_prepare_v2(c, "SELECT status, COALESCE(error, '') FROM fb_posts WHERE text = ?1", -1, &st, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_text(st, 1, text.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW)
        out = std::make_pair(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))),
                             std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))));
    }
    // `st` is still null if the prepare failed; finalizing null does nothing.
    sqlite3_finalize(st);
  }
  // Also needed after a failed open, since SQLite usually hands back a handle then too.
  sqlite3_close(c);
  return out;
}

// The three launches share one home and one fixture server and must run in this order: the second
// needs the account and groups of the first, the third needs the row the kill left behind. The
// server's count goes from 2 after the road to 3 after the kill, and must stay there.
TEST(FacebookPosting, ScheduledPostsGoOutOnceAndAKilledPublishIsNotRepeated) {
  Home home;
  FixtureSite site(home, "tests/fixtures/facebook/server.mjs", {"--scenario", "posting"});
  ASSERT_FALSE(site.info.value("origin", "").empty()) << site.proc.output();
  const fs::path image = home.root / "banh.png";
  // The temporary stream closes at the end of the statement, so the picture is fully written
  // before a child opens it.
  std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(kPng), sizeof kPng);
  const fs::path db_file = home.data_dir() / db::kFileName;

  // ---- the road ----
  Json road;
  {
    const fs::path out = home.root / "road.json";
    Process app(launch_argv("road", out), launch_env(home, site, "posting", image), log_of("road"));
    auto code = app.wait_exit(420s);
    ASSERT_TRUE(code.has_value()) << "road launch did not end\n" << app.output();
    EXPECT_EQ(*code, 0) << app.output();
    road = read_report(out, "road", app);
  }
  EXPECT_EQ(road["ready"], true);
  ASSERT_EQ(road["groups"].size(), 2u) << road["groups"];
  ASSERT_EQ(road["scheduled"].size(), 2u) << road["scheduled"];
  ASSERT_EQ(road["posts"].size(), 2u) << road["posts"];
  for (const auto& p : road["posts"]) {
    EXPECT_EQ(p["status"], "posted") << p;
    ASSERT_TRUE(p["postUrl"].is_string()) << p;
    const std::string url = p["postUrl"];
    // Compares the group part without the host: "/groups/" has 8 characters, so a group address
    // ending in "/groups/1234567890/" gives "1234567890/", and "/groups/1234567890/" must occur in
    // the post's address.
    EXPECT_NE(url.find("/groups/" + std::string(p["groupUrl"]).substr(std::string(p["groupUrl"]).find("/groups/") + 8)),
              std::string::npos)
        << p;
    EXPECT_NE(url.find("/posts/"), std::string::npos) << url;
    EXPECT_TRUE(p["postedAt"].is_number());
  }
  for (const auto& g : road["groupsAfter"]) EXPECT_TRUE(g["lastPostedAt"].is_number()) << g;
  // The schedule, each pass that took a post and each finished task.
  EXPECT_GE(road["postsChanged"].get<int>(), 5) << road["postsChanged"];
  std::printf("road: two scheduled posts published %.1f s after scheduling; fb-posts-changed heard %d times\n",
              road["postedMs"].get<double>() / 1000.0, road["postsChanged"].get<int>());

  // The fixture holds both posts, each with its text and the picture.
  const Json after_road = site_posts(site);
  ASSERT_EQ(after_road.size(), 2u) << site.proc.output();
  for (const auto& p : after_road) {
    const std::string text = p["text"];
    EXPECT_TRUE(text.find("Bánh mì mới ra lò") != std::string::npos || text.find("Bánh mì nóng ra lò") != std::string::npos)
        << text;
    ASSERT_EQ(p["images"].size(), 1u) << p;
    EXPECT_EQ(p["images"][0]["name"], "banh.png");
    EXPECT_EQ(p["images"][0]["data"], "data:image/png;base64,");
    EXPECT_EQ(p["authorId"], "100001234567890");
  }
  // And shows them on the group page (the page the dry run left open).
  EXPECT_EQ(road["feed"]["path"], "/groups/1234567890/") << road["feed"];
  EXPECT_NE(road["feed"].value("text", "").find(" ra lò, ghé "), std::string::npos) << road["feed"];
  EXPECT_GE(road["feed"].value("photos", 0), 1) << road["feed"];

  // The dry run typed and attached, stored nothing and published nothing.
  EXPECT_EQ(road["dry"]["status"], "dry_run") << road["dry"];
  const std::string summary = road["dry"].value("error", "");
  // `rfind` with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(summary.rfind("Thử khô: gõ ", 0), 0u) << road["dry"];
  EXPECT_NE(summary.find(" ký tự, đính 1 ảnh, nút Đăng sáng, đã đóng hộp soạn"), std::string::npos) << summary;
  // The prefix test alone would also accept a run that typed nothing.
  EXPECT_EQ(summary.find("gõ 0 ký tự"), std::string::npos) << summary;
  EXPECT_EQ(road["postsAfterDry"].size(), 2u);
  EXPECT_EQ(site_posts(site).size(), 2u);

  // ---- killed while the page publishes ----
  {
    const fs::path out = home.root / "kill.json";
    Process app(launch_argv("kill", out), launch_env(home, site, "posting-stuck", image), log_of("kill"));
    const auto t0 = std::chrono::steady_clock::now();
    bool publishing = false;
    while (!publishing && std::chrono::steady_clock::now() - t0 < 150s) {
      auto row = stored_post(db_file, kKillText);
      // Both signs are needed. The row must say "posting" and the site must already hold the text:
      // the post is out, but the program has not recorded it as done. A repeat after the restart
      // would then show as a second copy.
      publishing = row && row->first == "posting" && posts_with(site_posts(site), kKillText) == 1;
      if (!publishing) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(publishing) << "no publish under way\n" << app.output();
    // SIGKILL cannot be caught, so no shutdown code gets to tidy up the row.
    ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
    // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(app.wait_exit(20s), 128 + SIGKILL);
  }
  EXPECT_EQ(stored_post(db_file, kKillText)->first, "posting") << "nothing wrote after the kill";

  // ---- started again: it only watches ----
  Json after;
  {
    const fs::path out = home.root / "after.json";
    // Back on the scenario under which the first launch published, so that a wrongly repeated post
    // could go through and be counted.
    Process app(launch_argv("after", out), launch_env(home, site, "posting", image), log_of("after"));
    auto code = app.wait_exit(240s);
    ASSERT_TRUE(code.has_value()) << "after launch did not end\n" << app.output();
    after = read_report(out, "after", app);
  }
  // Without this flag the checks in the loop would pass silently if the row had vanished.
  bool seen_at_start = false;
  for (const auto& p : after["postsAtStart"]) {
    if (p["text"] != kKillText) continue;
    seen_at_start = true;
    EXPECT_EQ(p["status"], "failed");
    EXPECT_EQ(p["error"], facebook::kInterruptedText);
  }
  EXPECT_TRUE(seen_at_start) << after["postsAtStart"];
  // Read again after the app has ended, to show that the posting passes left the failed row alone.
  auto row = stored_post(db_file, kKillText);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->first, "failed");
  EXPECT_EQ(row->second, facebook::kInterruptedText);
  // Across all launches every post reached the group once.
  const Json all = site_posts(site);
  // Two posts from the first launch and one from the killed launch.
  EXPECT_EQ(all.size(), 3u) << all;
  EXPECT_EQ(posts_with(all, kKillText), 1) << all;
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  // A child has to branch off before GoogleTest starts; otherwise it would run the test itself and
  // launch further children.
  if (argc == 4 && std::string(argv[1]) == "--launch") return e2e::run_child(argv[2], argv[3]);
  e2e::ensure_desktop(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
