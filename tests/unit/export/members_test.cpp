/*
 * Checks the way from the page's answer about a group to a saved CSV or a returned list. The first
 * tests call single steps on their own: reading the JSON, filtering, filling in missing friend ids
 * and adding ID-only rows. The fixture tests then run the whole export and listing commands
 * against a fake page, whose reply is a field guarded by a lock. To look at an export midway, a
 * test holds that reply back, waits until the page call is seen, acts, and then answers by hand or
 * lets the export end.
 */
#include "export/members.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "support/files.h"

#include "export/members_csv.h"
#include "settings/settings.h"
#include "store/queries_contacts.h"
#include "unit/bridge/accounts_fixture.h"

namespace {

namespace fs = std::filesystem;
using exporter::GroupMember;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Role and avatar are left at the struct's defaults, so comparing a parsed member with such a row
// also checks those defaults.
GroupMember row(std::optional<std::string> uid, std::string name, bool friend_ = false, bool me = false) {
  GroupMember m;
  m.uid = std::move(uid);
  m.name = std::move(name);
  m.isFriend = friend_;
  m.me = me;
  return m;
}

// The account id is "A", the same account the fixture below adds, so these contacts belong to the
// one that exports.
db::Contact contact(std::string id, std::string name, std::string kind = "friend") {
  db::Contact c;
  c.accountId = "A";
  c.id = std::move(id);
  c.kind = std::move(kind);
  c.name = std::move(name);
  return c;
}

// Reducing rows to their ids lets one comparison check order, gaps and values together.
std::vector<std::optional<std::string>> uids(const std::vector<GroupMember>& rows) {
  std::vector<std::optional<std::string>> out;
  for (const auto& r : rows) out.push_back(r.uid);
  return out;
}

// ---- reading the page's answer ----

TEST(MembersAnswer, ReadsObjectsAndArraysWithDefaults) {
  // A member may be an object or an array; the array order is uid, name, avatar, role, me,
  // isFriend, and a short array takes defaults for the rest. Keys the result does not use, such as
  // "opened", cause no error.
  auto a = exporter::read_members(Json::parse(R"({
    "opened": {"via": "search"}, "name": "Nhóm", "me": "Lan",
    "groupId": "g1", "total": 1234, "restricted": true,
    "members": [
      {"uid": "200000000001", "name": "Minh", "avatar": "https://a/1.png", "role": "owner", "me": false, "isFriend": true},
      {"uid": null, "name": "Hà"},
      ["300000000001", "Bảo", null, "admin", true, false],
      ["400000000001"]
    ],
    "memberIds": ["200000000001", "500000000001"]
  })"));
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->groupId, "g1");
  EXPECT_EQ(a->total, 1234);
  EXPECT_TRUE(a->restricted);
  ASSERT_EQ(a->members.size(), 4u);
  EXPECT_EQ(a->members[0].avatar, "https://a/1.png");
  EXPECT_EQ(a->members[1], row(std::nullopt, "Hà"));  // role "member", me and isFriend false
  EXPECT_EQ(a->members[2].role, "admin");
  EXPECT_TRUE(a->members[2].me);
  EXPECT_EQ(a->members[3], row("400000000001", ""));
  // One of these ids also belongs to a listed member. Reading keeps both as given; leaving out ids
  // that rows already carry is the job of add_id_only_rows.
  EXPECT_EQ(a->memberIds.size(), 2u);
  EXPECT_TRUE(a->friendIds.empty());

  // An object without any key is a valid answer. The total then stays unset, which is different
  // from a count of 0.
  auto empty = exporter::read_members(Json::object());
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->total);
  EXPECT_TRUE(empty->members.empty());
}

TEST(MembersAnswer, RefusesWrongTypesAndNullsWhereNoneIsAllowed) {
  // A key may be left out, but null in its place is refused in these cases. The error gives the
  // path from the outside in, with indexes from 0, so a bad name in the first member reads
  // `members`[0]: `name`. In the array with seven elements the first six have the right types, so
  // its length alone is at fault.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"members": null})", "`members`: invalid type: null, expected a sequence"},
      {R"({"members": [{"name": null}]})", "`members`[0]: `name`: invalid type: null, expected a string"},
      {R"({"members": [{"me": "yes"}]})", "`members`[0]: `me`: invalid type: string, expected a boolean"},
      {R"({"members": [{"role": null}]})", "`members`[0]: `role`: invalid type: null, expected a string"},
      {R"({"members": [1]})", "`members`[0]: invalid type: integer `1`, expected struct GroupMember"},
      {R"({"total": 3.5})", "`total`: invalid type: floating point `3.5`, expected i64"},
      {R"({"restricted": null})", "`restricted`: invalid type: null, expected a boolean"},
      {R"({"memberIds": [12345678]})", "`memberIds`[0]: invalid type: integer `12345678`, expected a string"},
      {R"({"friendIds": null})", "`friendIds`: invalid type: null, expected a sequence"},
      {R"(["g1", 1, false, [], [], [], "extra"])", "invalid length 7, expected at most 6 elements"},
      {R"("members")", "invalid type: string, expected struct BridgeMembers"},
      {R"(null)", "invalid type: null, expected struct BridgeMembers"},
  };
  for (const auto& c : cases) {
    auto r = exporter::read_members(Json::parse(c.json));
    // error() is read only after this check, so an input accepted by mistake ends the test here
    // and prints its JSON.
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

TEST(MembersJson, EveryKeyInOrderAbsentTextsNull) {
  // ordered_json keeps keys in the order they were added, so comparing the dumped text also fixes
  // the key order, which a comparison of plain json objects would not.
  EXPECT_EQ(Json(row(std::nullopt, "Hà", true)).dump(),
            R"({"uid":null,"name":"Hà","avatar":null,"role":"member","me":false,"isFriend":true})");
  // The values are given by position, so changing the order of the struct's fields changes what
  // this test builds.
  exporter::MembersSummary s{"/tmp/x", "/tmp/x/m.csv", 3, 2, 1, std::nullopt, false};
  EXPECT_EQ(Json(s).dump(),
            R"({"dir":"/tmp/x","csv":"/tmp/x/m.csv","members":3,"withIds":2,"idOnly":1,"total":null,"restricted":false})");
}

// ---- the listing filter, the friend-id fill and ID-only rows ----

TEST(MembersListing, KeepsRowsWithAUidThatAreNotTheAccountAndHaveAName) {
  struct Case {
    GroupMember in;
    bool kept;
  } cases[] = {
      {row("200000000001", "Minh"), true},
      {row("", "Uid rỗng"), true},  // an empty uid counts as present
      {row(std::nullopt, "Không uid"), false},
      {row("100000000001", "Tôi", false, true), false},
      {row("300000000001", ""), false},
  };
  // The expected list is built from the same table in the same order, so the check also fails if
  // the filter reorders rows.
  std::vector<GroupMember> in;
  std::vector<GroupMember> want;
  for (const auto& c : cases) {
    in.push_back(c.in);
    if (c.kept) want.push_back(c.in);
  }
  EXPECT_EQ(exporter::listed_members(in), want);
}

TEST(MembersFill, TakesTheIdOfTheOneFriendContactOfThatExactName) {
  // A name held by two friends must give neither id. For Thu Hà, picking the contact ending in 2
  // or the one ending in 3 could put another person's id on the row.
  const auto by_name = exporter::friend_ids_by_name({
      contact("200000000001", "Minh Tuấn"),
      contact("200000000002", "Thu Hà"),
      contact("200000000003", "Thu Hà"),         // two friends share this name
      contact("h:Bí Mật", "Bí Mật"),             // hidden, found by name: no user id
      contact("g300000000001", "Nhóm", "group"),  // not a friend
  });
  std::vector<GroupMember> rows = {
      row(std::nullopt, "Minh Tuấn", true),   // filled
      row(std::nullopt, "minh tuấn", true),   // letter case differs
      row(std::nullopt, "Minh Tuấn ", true),  // no trimming
      row(std::nullopt, "Thu Hà", true),      // shared name
      row(std::nullopt, "Bí Mật", true),      // only an "h:" contact
      row(std::nullopt, "Nhóm", true),        // only a group contact
      row(std::nullopt, "Minh Tuấn", false),  // not a friend: never filled
      row("900000000001", "Minh Tuấn", true), // has its own id
  };
  // Rows are changed in place, and only when the uid is missing, the row is marked as a friend,
  // and the name matches exactly. A stranger with a friend's name therefore keeps no id.
  exporter::fill_friend_ids(rows, by_name);
  EXPECT_EQ(uids(rows), (std::vector<std::optional<std::string>>{"200000000001", std::nullopt, std::nullopt,
                                                                  std::nullopt, std::nullopt, std::nullopt,
                                                                  std::nullopt, "900000000001"}));
}

TEST(MembersIdOnly, AddsStoredIdsNoRowCarries) {
  std::vector<GroupMember> rows = {row("1", "A"), row(std::nullopt, "B"), row("2", "C")};
  // Ids 1 and 2 are already on rows, so 3, 4 and the second 3 are added, making six rows. The
  // repeated 3 shows that an id is compared with the rows present before the call, not with those
  // just added. The last argument marks which added ids are friends.
  const size_t added = exporter::add_id_only_rows(rows, {"2", "3", "4", "3", "1"}, {"4"});
  EXPECT_EQ(added, 3u);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(uids(rows), (std::vector<std::optional<std::string>>{"1", std::nullopt, "2", "3", "4", "3"}));
  GroupMember want;
  want.uid = "4";
  want.isFriend = true;
  EXPECT_EQ(rows[4], want);  // empty name, role "member", not me
  EXPECT_FALSE(rows[3].isFriend);
}

TEST(MembersIdOnly, StopsAtTheMemberLimitAndNeverDropsMembers) {
  struct Case {
    size_t members, added;
  } cases[] = {{4998, 2}, {4999, 1}, {5000, 0}, {5003, 0}};
  const std::vector<std::string> ids = {"a", "b", "c", "d", "e"};
  for (const auto& c : cases) {
    // These rows carry no uid, so none of the five ids is a repeat and the limit alone decides how
    // many are added.
    std::vector<GroupMember> rows(c.members, row(std::nullopt, "X"));
    EXPECT_EQ(exporter::add_id_only_rows(rows, ids, {}), c.added) << c.members;
    EXPECT_EQ(rows.size(), c.members + c.added);
  }
}

// ---- the commands, with a fake page ----

using testing_support::slurp;

// Adds to the accounts fixture one account, an output folder and a fake page. The page replies to
// groupMembers with members_reply unless hold_members is set; both are shared with the page hook,
// so they are changed under mu once a command may be running.
class MembersCommands : public accounts_test::AccountsFixture {
 protected:
  void SetUp() override {
    // The base setup has to come first, since the account and the output folder are built on what
    // it prepares.
    AccountsFixture::SetUp();
    add("A");
    out = dir / "out";
    fs::create_directories(out);
    {
      std::lock_guard lk(mu);
      page = [this](const testing_support::PageCall& c) { answer(c); };
    }
  }

  // Plays the page for the calls named here; a call with another method gets no reply. With
  // hold_members set, a groupMembers call stays open until the test answers it itself.
  void answer(const testing_support::PageCall& c) {
    if (c.method == "status") {
      testing_support::answer_call(shell, c, true, {{"loggedIn", true}, {"host", "chat.zalo.me"}});
    } else if (c.method == "cancelTask") {
      testing_support::answer_call(shell, c, true, true);
    } else if (c.method == "groupMembers") {
      std::optional<std::pair<bool, Json>> reply;
      {
        // The reply is copied under the lock and sent after the lock is released, so code set off
        // by the answer can take mu again.
        std::lock_guard lk(mu);
        if (!hold_members) reply = members_reply;
      }
      if (reply) testing_support::answer_call(shell, c, reply->first, reply->second);
    }
  }
  void members_answer(bool ok, Json data) {
    std::lock_guard lk(mu);
    members_reply = {ok, std::move(data)};
  }
  // Returns copies in the order the calls were seen, so back() is the latest one. The record grows
  // through the whole test.
  std::vector<testing_support::PageCall> calls_of(const std::string& method) {
    std::vector<testing_support::PageCall> out;
    for (auto& c : seen_calls())
      if (c.method == method) out.push_back(c);
    return out;
  }
  void add_contacts(const std::vector<db::Contact>& cs) {
    auto lk = state.db();
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(db::replace_contacts(lk.db, "A", cs).ok());
  }
  // The folder is given with blanks around it on purpose: the export has to trim them, or it would
  // not find the folder. Leaving with_ids out tests the default.
  export_cmd::MembersExport request(std::optional<bool> with_ids = std::nullopt) {
    return {"A", "g300000000010", "Chợ Đêm, Sài Gòn", "  " + out.string() + " ", with_ids};
  }

  // Drives a started task to its end on the fake clock. The clock jumps to the next deadline only
  // when the task is not ready and nothing is moving, so a timeout cannot overtake work that is
  // still under way. The 60 seconds are real time and turn a stuck task into an exception instead
  // of an endless loop. The future is used up by get(), so call this once for each.
  template <class T>
  T finish(std::future<T>& f) {
    auto end = std::chrono::steady_clock::now() + 60s;
    while (f.wait_for(0s) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("task did not finish");
      settle();
      if (f.wait_for(0s) == std::future_status::ready || still_moving()) continue;
      // The deadline is a point in time while advance takes a span: a deadline at 1500 with the
      // clock at 1200 moves it by 300 ms.
      if (auto d = clock.next_deadline()) clock.advance(std::chrono::milliseconds(*d - clock.now_ms()));
    }
    return f.get();
  }

  fs::path out;
  bool hold_members = false;  // guarded by mu: the page does not answer groupMembers
  std::pair<bool, Json> members_reply{true, Json::object()};
};

TEST_F(MembersCommands, ExportWritesTheFileWithFilledIdsAndIdOnlyRows) {
  // Both names are stored as friends, but the page marks Khách Quen as no friend, so only Thu Hà
  // gets an id from here.
  add_contacts({contact("200000000002", "Thu Hà"), contact("200000000009", "Khách Quen")});
  // The order of steps shows in memberIds: 200000000002 is on no row until Thu Hà's id is filled
  // in from the contacts. Adding ID-only rows before that would list the same person twice. The
  // two ids starting with 45 and 46 remain and become rows 5 and 6, the latter a friend because
  // friendIds names it.
  members_answer(true, Json::parse(R"({
    "opened": {"via": "search"}, "groupId": "g300000000010", "name": "Chợ Đêm, Sài Gòn", "me": "Lan Anh",
    "total": 7, "restricted": false,
    "members": [
      {"uid": "200000000001", "name": "Minh Tuấn", "avatar": "https://a/1.png?x=1", "role": "owner", "me": false, "isFriend": true},
      {"uid": "100000000001", "name": "Lan Anh", "avatar": null, "role": "admin", "me": true, "isFriend": true},
      {"uid": null, "name": "Thu Hà", "avatar": null, "role": "admin", "me": false, "isFriend": true},
      {"uid": null, "name": "Khách Quen", "avatar": null, "role": "member", "me": false, "isFriend": false}
    ],
    "memberIds": ["200000000001", "100000000001", "200000000002", "450000000001", "460000000001"],
    "friendIds": ["200000000001", "200000000002", "460000000001"]
  })"));
  auto r = run(export_cmd::export_group_members(state, request()));
  ASSERT_TRUE(r.ok()) << r.error();
  // 05:13 at UTC+7 is 22:13 of the day before in UTC, so the zone changes the date in the name as
  // well as the hour.
  const fs::path csv = out / "members_Chợ Đêm_ Sài Gòn_2023-11-15_0513.csv";
  // The opener may open and show the file, not the rest of the chosen folder.
  EXPECT_TRUE(state.opener_paths.allowed(csv));
  EXPECT_FALSE(state.opener_paths.allowed(out));
  EXPECT_FALSE(state.opener_paths.allowed(out / "other.csv"));
  // Four listed members and two ID-only rows make 6. withIds counts each row but Khách Quen, so it
  // includes the ID-only rows and the two counts overlap. The total is the page's own number and
  // need not match.
  EXPECT_EQ(Json(*r).dump(), Json({{"dir", out.string()},
                                   {"csv", csv.string()},
                                   {"members", 6},
                                   {"withIds", 5},
                                   {"idOnly", 2},
                                   {"total", 7},
                                   {"restricted", false}})
                                 .dump());
  EXPECT_EQ(slurp(csv), std::string(exporter::kMembersCsvHead) +
                            "1,Minh Tuấn,200000000001,Trưởng nhóm,Có,,\"Chợ Đêm, Sài Gòn\",g300000000010,https://a/1.png?x=1\r\n"
                            "2,Lan Anh,100000000001,Phó nhóm,Có,Tôi,\"Chợ Đêm, Sài Gòn\",g300000000010,\r\n"
                            "3,Thu Hà,200000000002,Phó nhóm,Có,,\"Chợ Đêm, Sài Gòn\",g300000000010,\r\n"
                            "4,Khách Quen,,Thành viên,Không,,\"Chợ Đêm, Sài Gòn\",g300000000010,\r\n"
                            "5,,450000000001,Thành viên,Không,Chỉ có ID (Zalo không hiện tên),\"Chợ Đêm, Sài Gòn\",g300000000010,\r\n"
                            "6,,460000000001,Thành viên,Có,Chỉ có ID (Zalo không hiện tên),\"Chợ Đêm, Sài Gòn\",g300000000010,\r\n");
  auto calls = calls_of("groupMembers");
  ASSERT_EQ(calls.size(), 1u);
  // With with_ids unset the page is asked for ids, and maxMembers is the same 5000 that limits the
  // ID-only rows.
  EXPECT_EQ(calls[0].params.dump(), R"({"query":"Chợ Đêm, Sài Gòn","targetId":"g300000000010","hidden":false,)"
                                    R"("hiddenPin":null,"withIds":true,"maxMembers":5000})");
  EXPECT_FALSE(state.export_busy.load());
  EXPECT_EQ(queue::queue_snapshot(state.queue)["history"][0]["note"], export_cmd::kExportMembersNote);
}

TEST_F(MembersCommands, TwoSameNamedGroupsInOneMinuteGiveTwoWholeFiles) {
  // Two different groups called "Gia đình", exported one after the other
  // within the same minute (the clock does not move).
  members_answer(true, Json::parse(R"({"groupId": "g1", "members": [
    {"uid": "200000000001", "name": "Bố", "role": "owner", "isFriend": true}]})"));
  auto first = run(export_cmd::export_group_members(state, {"A", "g1", "Gia đình", out.string(), false}));
  ASSERT_TRUE(first.ok()) << first.error();
  members_answer(true, Json::parse(R"({"groupId": "g2", "members": [
    {"uid": "200000000002", "name": "Cô Ba", "role": "member", "isFriend": false},
    {"uid": "200000000003", "name": "Chú Tư", "role": "member", "isFriend": false}]})"));
  auto second = run(export_cmd::export_group_members(state, {"A", "g2", "Gia đình", out.string(), false}));
  ASSERT_TRUE(second.ok()) << second.error();

  const fs::path one = out / "members_Gia đình_2023-11-15_0513.csv";
  // The summary must name the file really written, not the name first wanted, because the caller
  // opens the file by this path.
  const fs::path two = out / "members_Gia đình_2023-11-15_0513 (2).csv";
  EXPECT_EQ(first->csv, one.string());
  EXPECT_EQ(second->csv, two.string());
  // The first file is read after the second export, so an overwrite would show here.
  EXPECT_EQ(slurp(one), std::string(exporter::kMembersCsvHead) + "1,Bố,200000000001,Trưởng nhóm,Có,,Gia đình,g1,\r\n");
  EXPECT_EQ(slurp(two), std::string(exporter::kMembersCsvHead) +
                            "1,Cô Ba,200000000002,Thành viên,Không,,Gia đình,g2,\r\n"
                            "2,Chú Tư,200000000003,Thành viên,Không,,Gia đình,g2,\r\n");
  // The opener may open the file actually written.
  EXPECT_TRUE(state.opener_paths.allowed(two));
}

TEST_F(MembersCommands, PageParametersForIdsAndHiddenGroups) {
  db::Contact hidden_group = contact("g300000000011", "Nhóm Kín", "group");
  hidden_group.hidden = true;
  add_contacts({hidden_group});
  // A group counts as hidden either through the "h:" start of its target or through the hidden
  // flag of its stored contact. The PIN is sent only for hidden groups, and a hidden group without
  // a stored PIN still runs with null in its place.
  struct Case {
    std::string target;
    std::optional<bool> with_ids;
    bool pin_stored;
    bool hidden;
    Json pin;
    bool ids;
  } cases[] = {
      {"g300000000010", std::nullopt, true, false, nullptr, true},  // a PIN is stored, the group is not hidden
      {"g300000000010", false, true, false, nullptr, false},
      {"h:Nhóm Kín", true, true, true, "2468", true},
      {"h:Nhóm Kín", true, false, true, nullptr, true},
      {"g300000000011", true, true, true, "2468", true},
  };
  // The secrets last from case to case, so the PIN is erased where a case needs none.
  for (const auto& c : cases) {
    if (c.pin_stored)
      shell.secrets[{settings::kPinService, "A"}] = "2468";
    else
      shell.secrets.erase({settings::kPinService, "A"});
    auto req = request(c.with_ids);
    req.targetId = c.target;
    ASSERT_TRUE(run(export_cmd::export_group_members(state, req)).ok()) << c.target;
    const Json p = calls_of("groupMembers").back().params;
    EXPECT_EQ(p["hidden"], c.hidden) << c.target;
    EXPECT_EQ(p["hiddenPin"], c.pin) << c.target;
    EXPECT_EQ(p["withIds"], c.ids) << c.target;
  }
  // The listing always asks for ids.
  auto listed = run(export_cmd::list_group_members(state, "A", "g300000000010", "Chợ Đêm"));
  ASSERT_TRUE(listed.ok());
  const Json p = calls_of("groupMembers").back().params;
  EXPECT_EQ(p["withIds"], true);
  EXPECT_EQ(p["query"], "Chợ Đêm");
}

TEST_F(MembersCommands, AnEmptyAnswerWritesTheHeaderAlone) {
  auto r = run(export_cmd::export_group_members(state, request(false)));
  ASSERT_TRUE(r.ok()) << r.error();
  // The counts are unsigned, so a sum of 0 means that each of them is 0.
  EXPECT_EQ(r->members + r->withIds + r->idOnly, 0u);
  EXPECT_EQ(slurp(r->csv), std::string(exporter::kMembersCsvHead));
  // The group id written is the target's when the page gives none.
  EXPECT_FALSE(r->total);
}

TEST_F(MembersCommands, FailuresLeaveNoFileAndClearTheBusyFlag) {
  struct Case {
    std::string what;
    std::function<void(export_cmd::MembersExport&)> setup;
    std::string error;
  } cases[] = {
      {"no folder", [&](auto& r) { r.outDir = (out / "nope").string(); },
       "Thư mục không tồn tại: " + (out / "nope").string()},
      {"no account", [&](auto& r) { r.accountId = "B"; }, "Không tìm thấy tài khoản"},
      {"page error",
       [&](auto&) { members_answer(false, "đây không phải nhóm (không thấy nút thành viên)"); },
       "đây không phải nhóm (không thấy nút thành viên)"},
      {"bad answer", [&](auto&) { members_answer(true, Json::parse(R"({"members": null})")); },
       "đọc danh sách thành viên: `members`: invalid type: null, expected a sequence"},
      {"page cancel", [&](auto&) { members_answer(false, "Đã huỷ"); }, "Đã huỷ"},
  };
  for (const auto& c : cases) {
    // The reply outlives a case, so it is set back to a good one before the next setup runs.
    members_answer(true, Json::object());
    auto req = request();
    c.setup(req);
    auto r = run(export_cmd::export_group_members(state, req));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_TRUE(fs::is_empty(out)) << c.what;
    EXPECT_FALSE(state.export_busy.load()) << c.what;
  }
  // A file that cannot be written: the folder went away while the page read the group.
  {
    // The answer is held back so that the folder still exists when the export checks it and is
    // gone when the file is written. Removing it earlier would only repeat the "no folder" case.
    std::lock_guard lk(mu);
    hold_members = true;
  }
  auto exporting = start(export_cmd::export_group_members(state, request()));
  while (calls_of("groupMembers").empty()) settle();
  fs::remove_all(out);
  testing_support::answer_call(shell, calls_of("groupMembers").back(), true, Json::object());
  auto r = finish(exporting);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "ghi csv: No such file or directory");
  EXPECT_FALSE(state.export_busy.load());
}

TEST_F(MembersCommands, OneExportAtATime) {
  {
    std::lock_guard lk(mu);
    hold_members = true;
  }
  auto first = start(export_cmd::export_group_members(state, request()));
  while (calls_of("groupMembers").empty()) settle();
  EXPECT_TRUE(state.export_busy.load());
  // The page is still silent, yet this call runs to its end, so the refusal comes before any wait
  // for the page.
  auto second = run(export_cmd::export_group_members(state, request()));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Đang có một lượt xuất khác chạy, chờ xong đã");
  // The refused export must not clear the flag on its way out, or a third one could start beside
  // the first.
  EXPECT_TRUE(state.export_busy.load());  // still the first one's

  // The first one ends (the page answers), then a new one runs normally.
  testing_support::answer_call(shell, calls_of("groupMembers").back(), false, "Đã huỷ");
  EXPECT_EQ(finish(first).error(), "Đã huỷ");
  EXPECT_FALSE(state.export_busy.load());
  {
    // Without this the last export would wait for a page answer that nobody gives.
    std::lock_guard lk(mu);
    hold_members = false;
  }
  EXPECT_TRUE(run(export_cmd::export_group_members(state, request())).ok());
}

TEST_F(MembersCommands, CancelWhileWaitingForTheWindowEndsBeforeAnyPageCall) {
  shell::ViewSpec view;
  view.label = bridge::window_label("A");
  view.url = "https://chat.zalo.me/";
  ASSERT_TRUE(shell.create_view(view).ok());
  // Holding the account's place in the queue makes the export wait for its turn until held is
  // reset below.
  auto held = state.queue.try_acquire("A", "Đang gửi tin");
  ASSERT_TRUE(held);
  auto exporting = start(export_cmd::export_group_members(state, request()));
  // The waiting note told the user, and the export waits in the queue.
  auto notes = shell.events_named("export-progress");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].payload.dump(),
            R"({"phase":"load","done":0,"total":0,"note":"Cửa sổ Zalo đang bận (gửi tin / tác vụ khác), xếp hàng chờ…",)"
            R"("accountId":"A"})");

  // The cancel is given while the export is queued, before it has asked the page for anything. The
  // page is still sent cancelTask, with null parameters.
  EXPECT_EQ(run(export_cmd::cancel_members_export(state, "A")), Json(nullptr));
  ASSERT_EQ(calls_of("cancelTask").size(), 1u);
  EXPECT_EQ(calls_of("cancelTask")[0].params, Json(nullptr));
  // The window is freed only after the cancel, so the export gets its turn and has to notice the
  // cancel before it calls groupMembers.
  held.reset();
  auto r = finish(exporting);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Đã huỷ xuất thành viên");
  EXPECT_TRUE(calls_of("groupMembers").empty());
  EXPECT_TRUE(fs::is_empty(out));
  EXPECT_FALSE(state.export_busy.load());

  // A cancel given while nothing runs does not touch the next export.
  EXPECT_EQ(run(export_cmd::cancel_members_export(state, "A")), Json(nullptr));
  // This export succeeds only if a cancel left over from before is forgotten when a new export
  // starts.
  EXPECT_TRUE(run(export_cmd::export_group_members(state, request())).ok());
}

TEST_F(MembersCommands, CancelDuringThePageReadStopsThePageTask) {
  {
    std::lock_guard lk(mu);
    hold_members = true;
  }
  auto exporting = start(export_cmd::export_group_members(state, request()));
  while (calls_of("groupMembers").empty()) settle();
  // The page is reading; the cancel reaches it although the export holds the window.
  EXPECT_EQ(run(export_cmd::cancel_members_export(state, "A")), Json(nullptr));
  ASSERT_EQ(calls_of("cancelTask").size(), 1u);
  testing_support::answer_call(shell, calls_of("groupMembers").back(), false, "Đã huỷ");
  // The page's own error text is passed on here, not the longer message the export gives when it
  // notices the cancel itself.
  EXPECT_EQ(finish(exporting).error(), "Đã huỷ");

  // Cancelling an account whose window is closed never fails.
  add("C");
  EXPECT_EQ(run(export_cmd::cancel_members_export(state, "C")), Json(nullptr));
}

TEST_F(MembersCommands, CancelAfterThePageAnsweredEndsBeforeTheFile) {
  {
    std::lock_guard lk(mu);
    hold_members = true;
  }
  auto exporting = start(export_cmd::export_group_members(state, request()));
  while (calls_of("groupMembers").empty()) settle();
  // The flag is set directly instead of through the cancel command, so the page is not told and
  // still answers with success. That leaves the check between the page's answer and the writing of
  // the file as the one thing that can stop the export.
  state.export_cancel.store(true);
  testing_support::answer_call(shell, calls_of("groupMembers").back(), true, Json::object());
  EXPECT_EQ(finish(exporting).error(), "Đã huỷ xuất thành viên");
  EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(MembersCommands, ListingReturnsMembersWithIdsOnlyAndWritesNothing) {
  // Of these five members two are kept: Minh Tuấn and the one whose uid is empty but present. Lan
  // Anh is the account itself, Không Mở has no uid, and the last has no name. The id in memberIds
  // adds no row, unlike in an export.
  members_answer(true, Json::parse(R"({
    "groupId": "g300000000010", "total": 5,
    "members": [
      {"uid": "200000000001", "name": "Minh Tuấn", "avatar": "https://a/1.png", "role": "owner", "me": false, "isFriend": true},
      {"uid": "100000000001", "name": "Lan Anh", "role": "admin", "me": true, "isFriend": true},
      {"uid": null, "name": "Không Mở", "isFriend": false},
      {"uid": "", "name": "Uid Rỗng"},
      {"uid": "300000000001", "name": ""}
    ],
    "memberIds": ["500000000001"]
  })"));
  auto r = run(export_cmd::list_group_members(state, "A", "g300000000010", "Chợ Đêm"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(Json(*r).dump(),
            R"([{"uid":"200000000001","name":"Minh Tuấn","avatar":"https://a/1.png","role":"owner","me":false,"isFriend":true},)"
            R"({"uid":"","name":"Uid Rỗng","avatar":null,"role":"member","me":false,"isFriend":false}])");
  EXPECT_TRUE(fs::is_empty(out));
  EXPECT_EQ(queue::queue_snapshot(state.queue)["history"][0]["note"], export_cmd::kListMembersNote);
  // The listing neither takes nor needs the export flags.
  state.export_busy.store(true);
  // With the busy flag set an export would be refused, but the listing goes through. The flag is
  // put back by hand because no export is there to clear it.
  EXPECT_TRUE(run(export_cmd::list_group_members(state, "A", "g300000000010", "Chợ Đêm")).ok());
  state.export_busy.store(false);

  auto unknown = run(export_cmd::list_group_members(state, "B", "g1", "Nhóm"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "Không tìm thấy tài khoản");
}

}  // namespace
