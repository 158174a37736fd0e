// Contacts and keyword auto-reply in the real program, against the offline
// Zalo fixture site on loopback.
//
// Contacts: a front-end page adds an account on a site with a few hundred
// contacts (some hidden, read through the PIN); the page's first "ready" while
// logged in starts the automatic synchronisation, `contacts-changed` reaches
// the page, the page lists the contacts, tags and excludes a few through the
// commands; a second launch of the same data lists them again unchanged.
//
// Auto-reply: with a rule saved and auto-reply switched on through the
// commands, a message the fixture delivers into a conversation gets the
// rendered reply in that conversation, once; the log row and the `auto-reply`
// event reach the page.
//
// Each launch is a child process of this program running the real start-up
// step; it writes what it saw to a JSON file that the test reads.
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "base/config.h"
#include "base/logging.h"
#include "bridge/bridge.h"
#include "bridge/windows.h"
#include "e2e/app_run.h"

namespace e2e {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

fs::path build_dir() { return fs::path(VIREOLAN_BUILD_DIR); }

constexpr const char* kPin = "8537";  // the hundreds scenario's
// Contacts of the fixture's "hundreds" scenario: 6 + 300 friends, 3 + 40 groups.
constexpr int kCrowdFriends = 306;
constexpr int kCrowdGroups = 43;
// Each id must be in the synchronised list and appear here once: the array's length is compared
// both with the count the tag command returns and with the number of contacts that end up with a
// tag.
constexpr const char* kTagged[] = {"200000000001", "500000000007", "g600000000003"};
constexpr const char* kExcluded[] = {"200000000002", "500000000100"};
// Compared exactly with what the store returns, although the script sends it with spaces around
// it, so the check also covers the trimming.
constexpr const char* kTag = "Khách quen đã mua";
// Quốc Bảo's conversation of the basic scenario; he writes in during the test.
constexpr const char* kWriter = "200000000003";
// The keyword in the rule is the lower-case "giá" and the message has "GIÁ", so a reply comes only
// if matching ignores case for accented letters too.
constexpr const char* kIncoming = "Cho mình hỏi GIÁ bao nhiêu vậy?";
// One of the words between the bars is picked at each reply and {name} becomes the writer's name,
// so the test has to accept two texts, one with "Dạ" and one with "Vâng".
constexpr const char* kReply = "{Dạ|Vâng} {name}, giá 100k ạ";

constexpr const char* kUiPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><script type="module" src="/m.js"></script></head><body></body></html>
)";

// Common head of the three scripts. `until` gives null at its limit instead of throwing, so a step
// that timed out is reported as null and the script goes on. `ready` takes a failing status call
// as "not logged in yet". `run` reports "end" after success and after an exception alike, which
// lets the waiting loop in `body` stop early when a script fails.
constexpr const char* kPrelude = R"(
const I = window.__VIREOLAN_INTERNALS__;
const report = (what, value) => I.invoke("report", { what, value });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const heard = {};
const listen = (name) => { heard[name] = []; I.listen(name, (e) => heard[name].push(e.payload)); };
async function until(fn, limitMs) {
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    const v = await fn();
    if (v) return v;
    await sleep(200);
  }
  return null;
}
const ready = (accountId) => until(async () => {
  const st = await I.invoke("zalo_status", { accountId }).catch(() => null);
  return st && st.loggedIn;
}, 60000);
const run = (body) => body().catch((e) => report("error", String((e && e.message) || e))).then(() => report("end", true));
)";

// The listener is set before the account exists, so the first event cannot be missed, and the PIN
// is saved before the wait for the login, because the synchronisation that follows needs it to
// read the hidden conversations. The settings are read first and spread into the saved object to
// keep the other fields. The bad tag has 41 characters, one over the limit.
std::string sync_script() {
  // Dumped as JSON, the constants form a valid JavaScript literal, with quotes and Vietnamese text
  // handled by the library; the raw string after it starts with the semicolon that closes the
  // statement.
  Json consts = {{"pin", kPin}, {"tagged", kTagged}, {"excluded", kExcluded}, {"tag", kTag}};
  return std::string(kPrelude) + "const C = " + consts.dump() + R"(;
listen("contacts-changed");
run(async () => {
  const account = await I.invoke("add_account", { name: "Bán hàng" });
  await report("account", account.id);
  const settings = await I.invoke("account_settings", { accountId: account.id });
  await I.invoke("save_account_settings", { accountId: account.id, settings: { ...settings, hiddenPin: C.pin } });
  await report("ready", await ready(account.id));
  await report("changed", await until(() => heard["contacts-changed"].length > 0 && heard["contacts-changed"], 150000));
  const list = await I.invoke("list_contacts", { accountId: account.id });
  await report("listed", list.length);
  await report("hidden", list.filter((c) => c.hidden).map((c) => c.id));
  await report("tagCount", await I.invoke("set_contacts_tag", { accountId: account.id, ids: C.tagged, tag: "  " + C.tag + " ", add: true }));
  await report("excludedCount", await I.invoke("set_contacts_excluded", { accountId: account.id, ids: C.excluded, excluded: true }));
  await report("badTag", await I.invoke("set_contacts_tag", { accountId: account.id, ids: C.tagged, tag: "x".repeat(41), add: true }).catch((e) => String(e)));
  await report("contacts", await I.invoke("list_contacts", { accountId: account.id }));
  await report("friends", (await I.invoke("list_contacts", { accountId: account.id, kind: "friend" })).length);
});
)";
}

// Runs on the data the first launch left, so it takes the account from the list instead of adding
// one. The pause comes before the count of events: without it a zero would only mean that the page
// looked too early.
std::string after_script() {
  return std::string(kPrelude) + R"(
listen("contacts-changed");
run(async () => {
  const [account] = await I.invoke("list_accounts", {});
  await ready(account.id);
  await sleep(7000);  // an automatic synchronisation would have started by now
  await report("contacts", await I.invoke("list_contacts", { accountId: account.id }));
  await report("changes", heard["contacts-changed"].length);
});
)";
}

// The rule is in place before auto-reply is switched on. The page then waits for a visit that
// started strictly after `readyAt`, which is in whole seconds: ready at 100.9 gives 100, so a
// visit stamped 100 is not counted and one stamped 101 is. "deliver" is only a signal; `body` sees
// it and puts the message into the account's window.
std::string reply_script() {
  Json consts = {{"reply", kReply}};
  return std::string(kPrelude) + "const C = " + consts.dump() + R"(;
listen("auto-reply");
run(async () => {
  const account = await I.invoke("add_account", { name: "Trả lời" });
  await report("account", account.id);
  // The seeded defaults also answer "giá" and may sort before a rule made in their
  // first seconds: the shop replaces them with its own rule.
  for (const r of await I.invoke("list_auto_replies", { accountId: account.id })) await I.invoke("delete_auto_reply", { id: r.id });
  const rule = await I.invoke("save_auto_reply", { accountId: account.id, keywords: "giá, ship", matchMode: "contains", scope: "friend", reply: C.reply, cooldownSecs: 60 });
  await report("rule", rule);
  const settings = await I.invoke("account_settings", { accountId: account.id });
  await I.invoke("save_account_settings", { accountId: account.id, settings: { ...settings, autoReplyEnabled: true } });
  await report("ready", await ready(account.id));
  // A visit of the loop that began after the page was up: its first read.
  const readyAt = Math.floor(Date.now() / 1000);
  const visited = await until(async () => {
    const q = await I.invoke("queue_snapshot", {});
    return q.history.some((h) => h.accountId === account.id && h.note === "Đang trả lời tự động" && h.started > readyAt);
  }, 90000);
  await report("visited", !!visited);
  await report("deliver", true);
  await report("event", await until(() => heard["auto-reply"].length > 0 && heard["auto-reply"][0], 60000));
  await sleep(12000);  // two more passes: nothing more goes out
  await report("events", heard["auto-reply"].length);
  await report("log", await I.invoke("auto_reply_log", { accountId: account.id }));
});
)";
}

// ------------------------------------------------------------ child side

runtime::Task<void> pause(AppState& app, std::chrono::milliseconds d) { co_await app.clock.sleep(d); }

// The account the ui page made, as it reported it.
struct Seen {
  // The report tap writes the id and the `body` task reads it, so both take this lock; `get`
  // returns a copy made under it.
  std::mutex mu;
  std::string account;
  std::string get() {
    std::lock_guard lk(mu);
    return account;
  }
};

// Polls until the script reports "end" or 280 seconds have passed. That limit stays under the 300
// seconds `run_launch` waits, so a page that hangs still gets its partial report saved and the
// shell closed. `report` and `seen` are references to locals of `run_child`, which must stay alive
// until the shell has quit.
runtime::Task<void> body(AppState& app, Report& report, Seen& seen, fs::path out, gtkshell::GtkShell& sh) {
  const auto t0 = std::chrono::steady_clock::now();
  bool delivered = false;
  while (!report.has("end") && std::chrono::steady_clock::now() - t0 < 280s) {
    // The script reports "account" and awaits it before "deliver", so the id is already known
    // here.
    if (!delivered && report.has("deliver")) {
      // Someone writes into the conversation.
      app.shell.evaluate(bridge::window_label(seen.get()),
                         "window.__fixture.receive(" + bridge::compact(kWriter) + ", " + bridge::compact(kIncoming) +
                             ");",
                         [](Result<void>) {});
      // The "deliver" entry stays in the report, so without this flag the message would be written
      // in again at each 100 ms pass.
      delivered = true;
    }
    co_await pause(app, 100ms);
  }
  // Read after the script's last quiet wait, so a second reply would be in the list too. An error
  // is stored as text, which then fails the test's array check and is printed there.
  if (delivered) {
    auto sent = co_await probe(app, seen.get(), "window.__fixture.sent()");
    report.put("sentInPage", sent ? *sent : Json(sent.error()));
  }
  // The parent reads the file once the process has exited, so it has to be written before the
  // quit.
  report.save(out);
  sh.quit();
}

// Any name other than "sync" and "after" runs the reply script.
int run_child(const std::string& which, const fs::path& out) {
  logging::init();
  const std::string script = which == "sync" ? sync_script() : which == "after" ? after_script() : reply_script();
  Report report;
  Seen seen;
  RunOptions opts;
  opts.shell = ui_page_options(config::kIdentifier, kUiPage, script);
  // True means the call was answered here; false leaves it to the program's own commands. Only the
  // "ui" view may report.
  opts.tap = [&report, &seen](const shell::Caller& caller, const std::string& cmd, Json& args,
                              shell::Reply& reply) {
    if (cmd != "report" || caller.label != "ui") return false;
    const std::string what = args.value("what", std::string());
    if (what == "account") {
      std::lock_guard lk(seen.mu);
      seen.account = args.value("value", std::string());
    }
    report.put(what, args.value("value", Json()));
    // The scripts await their reports, so without an answer they would stop at the first one.
    reply(true, nullptr);
    return true;
  };
  return run_program(std::move(opts), [&](Program& p) -> Result<void> {
    // The task is only started here, so start-up can finish; `body` ends the program itself.
    p.rt.spawn(body(p.state, report, seen, out, p.sh), "e2e " + which);
    return {};
  });
}

// ------------------------------------------------------------ test side

fs::path log_of(const std::string& which) {
  fs::create_directories(build_dir() / "e2e-screens");
  return build_dir() / "e2e-screens" / ("contacts-" + which + ".log");
}

// One launch to its end; its report and its log.
std::pair<Json, std::string> run_launch(const Home& home, const FixtureSite& site, const std::string& which) {
  // One report file per launch, so the second launch cannot be judged by the first one's results.
  const fs::path out = home.root / (which + ".json");
  // The test binary starts itself again with the arguments `main` checks for. The link is resolved
  // here because /proc/self names whichever process reads it.
  Process app({fs::canonical("/proc/self/exe").string(), "--launch", which, out.string()},
              home.env({"VIREOLAN_ZALO_URL=" + site.chat, "VIREOLAN_ZALO_LOGIN_URL=" + site.login,
                        "VIREOLAN_LOG=debug"}),
              log_of(which));
  auto code = app.wait_exit(300s);
  EXPECT_TRUE(code.has_value()) << which << " launch did not end\n" << app.output();
  EXPECT_EQ(code.value_or(-1), 0) << app.output();
  std::ifstream in(out);
  // With exceptions off, a missing or cut-off file parses to a discarded value, which the object
  // check below turns into a test failure.
  Json j = Json::parse(in, nullptr, false);
  if (!j.is_object()) {
    ADD_FAILURE() << which << " launch left no report\n" << app.output();
    // With an empty object the caller's lookups still work: a missing key reads as null and fails
    // its own check.
    return {Json::object(), app.output()};
  }
  EXPECT_FALSE(j.contains("error")) << which << ": " << j["error"];
  return {j, app.output()};
}

// The pointer goes into `list` and is valid only while that list lives unchanged; null means no
// such id.
const Json* by_id(const Json& list, const std::string& id) {
  for (const auto& c : list)
    if (c.value("id", "") == id) return &c;
  return nullptr;
}

// The tags and exclusions as the commands set them.
void expect_marks(const Json& contacts) {
  // A fatal assertion in a helper leaves only the helper; the calling test goes on.
  ASSERT_TRUE(contacts.is_array()) << contacts;
  EXPECT_EQ(contacts.size(), static_cast<size_t>(kCrowdFriends + kCrowdGroups));
  for (const char* id : kTagged) {
    const Json* c = by_id(contacts, id);
    ASSERT_TRUE(c) << id;
    EXPECT_EQ((*c)["tags"], Json::array({kTag})) << id;
  }
  // Counted over all 349 contacts, so a mark that landed on a contact outside the two arrays is
  // noticed as well.
  size_t excluded = 0, tagged = 0;
  for (const auto& c : contacts) {
    excluded += c["excluded"].get<bool>();
    tagged += !c["tags"].empty();
  }
  EXPECT_EQ(excluded, std::size(kExcluded));
  EXPECT_EQ(tagged, std::size(kTagged));
  for (const char* id : kExcluded) EXPECT_TRUE((*by_id(contacts, id))["excluded"].get<bool>()) << id;
}

TEST(Contacts, FirstSyncAfterLoginThenTagsAndExclusionsSurviveARestart) {
  // Both launches use the same home and site, which is what makes the second one a restart.
  Home home;
  FixtureSite site(home, "tests/fixtures/zalo/server.mjs", {"--scenario", "hundreds", "--boot-ms", "0"});
  ASSERT_FALSE(site.chat.empty()) << site.proc.output();

  const auto t0 = std::chrono::steady_clock::now();
  auto [first, first_log] = run_launch(home, site, "sync");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(first["ready"], true);
  // Null here means that no event came within the script's limit.
  ASSERT_TRUE(first["changed"].is_array()) << first.dump(2);
  ASSERT_EQ(first["changed"].size(), 1u);
  const Json& changed = first["changed"][0];
  EXPECT_EQ(changed["accountId"], first["account"]);
  EXPECT_EQ(changed["friends"], kCrowdFriends);
  EXPECT_EQ(changed["groups"], kCrowdGroups);
  EXPECT_EQ(changed["auto"], true);
  EXPECT_EQ(first["listed"], kCrowdFriends + kCrowdGroups);
  // Bích Ngọc and the group Hội Kín are the scenario's hidden conversations.
  EXPECT_EQ(first["hidden"], Json::array({"200000000005", "g300000000003"}));
  EXPECT_EQ(first["tagCount"], std::size(kTagged));
  EXPECT_EQ(first["excludedCount"], std::size(kExcluded));
  // The contacts checked below were listed after this refusal, so they also show that it changed
  // no tags.
  EXPECT_EQ(first["badTag"], "Tên nhãn phải từ 1 đến 40 ký tự");
  EXPECT_EQ(first["friends"], kCrowdFriends);
  expect_marks(first["contacts"]);
  // The PIN went to the page, never into the log.
  EXPECT_NE(first_log.find("auto sync " + first["account"].get<std::string>() + ": 306 friends, 43 groups"),
            std::string::npos)
      << first_log;
  // Searched with its quotes, as it would stand in logged JSON; the bare digits could turn up by
  // chance in an id or a time.
  EXPECT_EQ(first_log.find("\"" + std::string(kPin) + "\""), std::string::npos);
  EXPECT_EQ(first_log.find("hiddenPin"), std::string::npos);

  auto [after, after_log] = run_launch(home, site, "after");
  expect_marks(after["contacts"]);
  EXPECT_EQ(after["changes"], 0);  // synchronised once: no automatic one after the restart
  std::printf("first launch with the automatic synchronisation of %d contacts: %.1f s\n",
              kCrowdFriends + kCrowdGroups, secs);
}

TEST(AutoReply, AnIncomingMessageGetsTheRenderedReplyOnce) {
  Home home;
  FixtureSite site(home, "tests/fixtures/zalo/server.mjs", {"--scenario", "basic", "--boot-ms", "0"});
  ASSERT_FALSE(site.chat.empty()) << site.proc.output();
  auto [got, log] = run_launch(home, site, "reply");
  EXPECT_EQ(got["ready"], true);
  // The message is delivered even when no visit was seen, so this result tells a loop that did not
  // run from a reply that went wrong.
  EXPECT_EQ(got["visited"], true) << log;
  ASSERT_TRUE(got["event"].is_object()) << got.dump(2) << log;
  EXPECT_EQ(got["event"]["accountId"], got["account"]);
  EXPECT_EQ(got["event"]["target"], "Quốc Bảo");
  EXPECT_EQ(got["events"], 1);

  const Json& sent = got["sentInPage"];
  ASSERT_TRUE(sent.is_array()) << sent;
  ASSERT_EQ(sent.size(), 1u) << sent;
  EXPECT_EQ(sent[0]["convId"], kWriter);
  const std::string text = sent[0]["text"];
  EXPECT_TRUE(text == "Dạ Quốc Bảo, giá 100k ạ" || text == "Vâng Quốc Bảo, giá 100k ạ") << text;

  // These are the stored rows of the auto-reply log; `log` is the child's output.
  const Json& rows = got["log"];
  ASSERT_EQ(rows.size(), 1u) << rows;
  EXPECT_EQ(rows[0]["targetId"], kWriter);
  EXPECT_EQ(rows[0]["targetName"], "Quốc Bảo");
  // The seeded rules were deleted, so the row must name the rule the script saved.
  EXPECT_EQ(rows[0]["ruleId"], got["rule"]["id"]);
  EXPECT_EQ(rows[0]["incoming"], kIncoming);
  // The row keeps the rendered text that was sent, not the template.
  EXPECT_EQ(rows[0]["reply"], text);
  EXPECT_TRUE(rows[0]["error"].is_null()) << rows[0];
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  // Checked first, so that a child goes straight into the program instead of running the tests
  // again.
  if (argc == 4 && std::string(argv[1]) == "--launch") return e2e::run_child(argv[2], argv[3]);
  // The PIN lives in the credential store: the test runs in desktop-session.sh's
  // session with its keyring.
  if (!std::getenv("VIREOLAN_DESKTOP_SESSION")) e2e::ensure_desktop(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
