// Friend requests through the whole real stack, on the private display with
// the offline Zalo fixture site as Zalo: a front-end page adds an account and
// switches its friend requests on; three requests to strangers of a fixture
// group go out one by one through the loop, each with its rendered greeting
// (the loop runs on a clock the test steps pass by pass, so its period and gap
// are kept on that clock instead of waited out);
// the fixture then shows them waiting; once the fixture's people accept, the
// acceptance check turns them "accepted" in the store, and every change
// reached the front end as `friends-changed`.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "base/config.h"
#include "base/logging.h"
#include "bridge/bridge.h"
#include "e2e/app_run.h"
#include "friends/store.h"
#include "store/db.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUiPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><script type="module" src="/m.js"></script></head><body></body></html>
)";
constexpr const char* kUiScript = R"(
const I = window.__VIREOLAN_INTERNALS__;
const report = (what, value) => I.invoke("report", { what, value });
I.listen("bridge-event", (e) => report("bridge-event", e.payload));
I.listen("friends-changed", () => report("friends-changed", true));
I.listen("friends-bulk", (e) => report("friends-bulk", e.payload));
window.__vl = (what, cmd, args) =>
  I.invoke(cmd, args).then((v) => report(what, { ok: true, v }), (e) => report(what, { ok: false, v: e }));
report("ready", true);
)";

struct Person {
  const char* uid;
  const char* name;
};
constexpr Person kPeople[] = {{"450000000011", "Khách Một"}, {"450000000012", "Khách Hai"}, {"450000000013", "Khách Ba"}};

std::vector<std::string> stranger_uids() {
  std::vector<std::string> out;
  for (const auto& person : kPeople) out.push_back(person.uid);
  return out;
}

bool logged_in_event(const Json& e, const std::string& account_id) {
  return e.is_object() && e.value("accountId", "") == account_id &&
         (e.value("kind", "") == "ready" || e.value("kind", "") == "status") && e["payload"].is_object() &&
         e["payload"].value("loggedIn", false);
}

// Runs a task on the program's runtime and waits for its value.
template <class T>
T await_on(runtime::Runtime& rt, runtime::Task<T> task) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  rt.spawn(
      [](runtime::Task<T> t, std::shared_ptr<std::promise<T>> out) -> runtime::Task<void> {
        out->set_value(co_await std::move(t));
      }(std::move(task), p),
      "e2e probe");
  return f.get();
}

// One front-end command through invoke: its {ok, v}.
struct Ui {
  Program& p;
  Reports& reports;
  FriendPace& pace;
  Json operator()(const std::string& cmd, const Json& args, std::chrono::milliseconds limit = 120s) {
    return ui_call(p.sh, reports, cmd, args, limit);
  }
  // uid -> status of the account's requests.
  Json statuses(const std::string& id) {
    Json listed = (*this)("friend_list", Json{{"accountId", id}});
    Json out = Json::object();
    if (listed["ok"] == true)
      for (const auto& r : listed["v"]) out[r["uid"].get<std::string>()] = r["status"];
    return out;
  }
  // Adds a logged-in account with friend requests switched on (20 s gap).
  std::string account_with_requests_on() {
    if (!reports.wait("ready", nullptr, 1, kFirstLoad)) return "";
    Json added = (*this)("add_account", Json{{"name", "Alpha"}});
    if (added["ok"] != true) return "";
    const std::string id = added["v"]["id"];
    if (!reports.wait("bridge-event", [&](const Json& e) { return logged_in_event(e, id); }, 1, 60s)) return "";
    Json saved = (*this)("friend_save_settings",
                         Json{{"accountId", id},
                              {"settings",
                               {{"enabled", true},
                                {"autoRecall", false},
                                {"perDay", 20},
                                {"gapSecs", 20},
                                {"recallDays", 7},
                                {"message", "Chào {name}, mình là {me} ở nhóm {group}"}}}});
    if (saved["ok"] != true || saved["v"]["gapSecs"] != 20) return "";
    return id;
  }
  // Steps the loop until all of `uids` are "sent": never more than one new in
  // a pass, and each sent at least the 20 s gap after the one before on the
  // loop's clock.
  bool sent_one_by_one(const std::string& id, const std::vector<std::string>& uids) {
    // The first contact synchronisation holds the window a while: passes
    // stepped before it ends would only skip the account.
    for (int i = 0; i < 480 && !first_sync_done(p.state, id); ++i) std::this_thread::sleep_for(250ms);
    EXPECT_TRUE(first_sync_done(p.state, id)) << "the first contact synchronisation never ended";
    size_t sent = 0;
    Json st;
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    while (sent < uids.size() && std::chrono::steady_clock::now() < deadline) {
      if (!await_on(p.rt, pace.step())) break;
      st = statuses(id);
      size_t now_sent = 0;
      for (const auto& u : uids) now_sent += st.value(u, "") == "sent";
      EXPECT_LE(now_sent, sent + 1) << st;
      sent = now_sent;
    }
    if (sent != uids.size()) return false;
    std::vector<int64_t> at;
    const Json listed = (*this)("friend_list", Json{{"accountId", id}});
    for (const auto& r : listed["v"])
      if (std::find(uids.begin(), uids.end(), r.value("uid", "")) != uids.end() && r["sentAt"].is_number())
        at.push_back(r["sentAt"].get<int64_t>());
    std::sort(at.begin(), at.end());
    EXPECT_EQ(at.size(), uids.size()) << st;
    for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 20) << "sent at " << Json(at);
    return true;
  }
};

void drive(Program& p, Reports& reports, FriendPace& pace) {
  Ui ui{p, reports, pace};
  auto statuses = [&](const std::string& id) { return ui.statuses(id); };
  const std::string id = ui.account_with_requests_on();
  ASSERT_FALSE(id.empty()) << "no logged-in account with friend requests on";
  {
    auto lk = p.state.db();
    const int64_t now = db::now();
    int n = 0;
    for (const auto& person : kPeople) {
      friends::FriendRequest r;
      r.id = "e2e" + std::to_string(++n);
      r.accountId = id;
      r.uid = person.uid;
      r.name = person.name;
      r.groupId = "g300000000001";
      r.groupName = "Nhóm Bán Hàng";
      r.createdAt = r.updatedAt = now;
      ASSERT_TRUE(friends::insert(lk.db, r).ok());
    }
  }

  // One by one: never two sent in the same pass, and each keeps the gap.
  const std::vector<std::string> uids = stranger_uids();
  ASSERT_TRUE(ui.sent_one_by_one(id, uids)) << ui.statuses(id);
  // The fixture holds the three invitations with their rendered greetings.
  auto invites = await_on(p.rt, probe(p.state, id, "window.__fixture.invites()"));
  ASSERT_TRUE(invites.ok()) << invites.error();
  Json want = Json::array({Json{{"id", "400000000003"}, {"message", ""}}});  // the scenario's own, waiting already
  for (const auto& person : kPeople)
    want.push_back(Json{{"id", person.uid},
                        {"message", std::string("Chào ") + person.name + ", mình là Lan Anh ở nhóm Nhóm Bán Hàng"}});
  EXPECT_EQ(*invites, want);
  Json listed = ui("friend_list", Json{{"accountId", id}});
  for (const auto& r : listed["v"]) EXPECT_EQ(r["message"], std::string("Chào ") + r["name"].get<std::string>() +
                                                                ", mình là Lan Anh ở nhóm Nhóm Bán Hàng");

  // Accepted on the fixture's side, seen by the acceptance check.
  auto accepted = await_on(
      p.rt, probe(p.state, id, "(" + [] {
        std::string ids = "[";
        for (const auto& person : kPeople) ids += std::string("'") + person.uid + "',";
        return ids + "]";
      }() + ").map(function (u) { window.__fixture.accept(u); return u; })"));
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  int64_t marked = 0;
  for (int i = 0; i < 10 && marked < 3; ++i) {
    Json checked = ui("friend_check_accepted", Json{{"accountId", id}});
    ASSERT_TRUE(checked["ok"].get<bool>()) << checked;
    marked += checked["v"].get<int64_t>();
    if (marked < 3) std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(marked, 3);
  Json st = statuses(id);
  for (const auto& person : kPeople) EXPECT_EQ(st.value(person.uid, ""), "accepted") << st;
  // The save, three sends and at least one check reached the front end.
  EXPECT_GE(reports.count("friends-changed"), 5u);
}

// A members file exported from a fixture group, imported as requests: the
// loop sends the new people, then a bulk recall takes them back on the fixture.
void drive_import(Program& p, Reports& reports, FriendPace& pace) {
  Ui ui{p, reports, pace};
  const std::string id = ui.account_with_requests_on();
  ASSERT_FALSE(id.empty()) << "no logged-in account with friend requests on";
  const fs::path out = fs::temp_directory_path() / ("vireolan-e2e-friends-" + std::to_string(::getpid()));
  fs::remove_all(out);
  fs::create_directories(out);
  Json exported = ui("export_group_members",
                     Json{{"accountId", id},
                          {"targetId", "g300000000001"},
                          {"targetName", "Nhóm Bán Hàng"},
                          {"outDir", out.string()},
                          {"withIds", true}},
                     300s);
  ASSERT_TRUE(exported["ok"].get<bool>()) << exported;
  const std::string csv = exported["v"]["csv"];
  Json targets = ui("import_member_targets", Json{{"path", csv}});
  ASSERT_TRUE(targets["ok"].get<bool>()) << targets;
  EXPECT_EQ(targets["v"].size(), 5u);  // everyone but the account itself

  Json summary = ui("friend_import", Json{{"accountId", id}, {"path", csv}, {"groupId", nullptr}, {"groupName", nullptr}});
  ASSERT_TRUE(summary["ok"].get<bool>()) << summary;
  EXPECT_EQ(summary["v"], Json::parse(R"({"added":3,"alreadyListed":0,"alreadyFriends":2,"me":1,"invalid":0,)"
                                      R"("groupName":"Nhóm Bán Hàng"})"));
  const std::vector<std::string> uids = stranger_uids();
  ASSERT_TRUE(ui.sent_one_by_one(id, uids)) << ui.statuses(id);
  auto waiting = await_on(p.rt, probe(p.state, id, "window.__fixture.invites().map(function (i) { return i.id; })"));
  ASSERT_TRUE(waiting.ok()) << waiting.error();
  EXPECT_EQ(*waiting, Json::parse(R"(["400000000003","450000000011","450000000012","450000000013"])"));

  Json recall = ui("friend_recall_tool_sent", Json{{"accountId", id}});
  ASSERT_TRUE(recall["ok"].get<bool>()) << recall;
  EXPECT_EQ(recall["v"], 3);
  auto last = reports.wait("friends-bulk", [](const Json& e) { return e.value("running", true) == false; }, 1, 240s);
  ASSERT_TRUE(last) << "the bulk recall never ended";
  EXPECT_EQ(*last, Json::parse(R"({"accountId":")" + id + R"(","kind":"tool","done":3,"total":3,"running":false,"note":null})"));
  Json st = ui.statuses(id);
  for (const auto& u : uids) EXPECT_EQ(st.value(u, ""), "recalled") << st;
  waiting = await_on(p.rt, probe(p.state, id, "window.__fixture.invites().map(function (i) { return i.id; })"));
  ASSERT_TRUE(waiting.ok()) << waiting.error();
  EXPECT_EQ(*waiting, Json::parse(R"(["400000000003"])"));  // only the one the tool did not send
  fs::remove_all(out);
}

// The program on the fixture's "friends" scenario, driven by `drive`.
void launch(const std::function<void(Program&, Reports&, FriendPace&)>& drive) {
  Home home;
  FixtureSite site(home, "tests/fixtures/zalo/server.mjs", {"--scenario", "friends", "--boot-ms", "0"});
  ASSERT_FALSE(site.chat.empty()) << site.proc.output();
  use_env(home.env({"VIREOLAN_ZALO_URL=" + site.chat, "VIREOLAN_ZALO_LOGIN_URL=" + site.login}));
  logging::init();

  Reports reports;
  FriendPace pace;
  RunOptions opts;
  opts.shell = ui_page_options(config::kIdentifier, kUiPage, kUiScript);
  opts.reports = &reports;
  opts.friend_pace = &pace;
  int code = run_driven(std::move(opts), [&](Program& p) { drive(p, reports, pace); });
  EXPECT_EQ(code, 0);
}

TEST(Friends, RequestsGoOutOneByOneAndAreAccepted) { launch(drive); }

TEST(Friends, AnExportedMembersFileIsImportedSentAndRecalledInBulk) { launch(drive_import); }

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  e2e::ensure_desktop(argc, argv);
  // The two tests run one launch after the other in this process: a view of
  // the first launch still posting into the second is a use of freed memory,
  // which the engine's checks catch as a critical. End there, loudly.
  g_log_set_always_fatal(GLogLevelFlags(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
