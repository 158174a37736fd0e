// Friend requests under power cuts and a full disk: the real friend-request
// loop invites three people through a fake Zalo on a disk that keeps only what
// was synced. Nothing is stored before an invitation goes out, so a cut can
// leave a person invited while the request is still "queued"; the next start
// then sends it again and the page, finding the invitation waiting, answers
// "already pending". Every cut is started on and the loop run on to the end
// against what Zalo holds by then: nothing lost, nobody invited twice, no
// request stuck. A recall works the same way: one whose outcome was not stored
// is recalled again, and the page, finding nothing waiting, answers
// "not_pending", stored as recalled.
#include <set>

#include <fstream>

#include "friends/friends.h"
#include "friends/members_file.h"
#include "friends/store.h"
#include "next_start.h"
#include "support/powercut_cuts.h"
#include "unit/friends/friends_fixture.h"

namespace {

using friends_test::Json;
using friends_test::PageReply;
using power_test::kFile;
using testing_support::Cut;
using testing_support::CutRecorder;
using testing_support::first_text;
using testing_support::PageCall;
using testing_support::PowercutVfs;
using namespace std::chrono_literals;

// Two members of a group and one phone number.
const std::vector<std::string> kIds = {"r1", "r2", "r3"};

// The account with sending on, and a Zalo that holds at most one waiting
// invitation per person, as the page finds it before it presses "Kết bạn".
class FriendSite : public friends_test::FriendsFixture {
 public:
  void SetUp() override {
    FriendsFixture::SetUp();
    if (scalar("SELECT count(*) FROM accounts WHERE id = 'A'") == 0) add("A");  // a restart finds it stored
    shell::ViewSpec v;
    v.label = "zalo-A";
    v.url = "https://chat.zalo.me/";
    ASSERT_TRUE(shell.create_view(v).ok());
    exec("UPDATE accounts SET zalo_name = 'Lan Anh' WHERE id = 'A'");
    set("enabled", "1");
    set("gap_secs", "20");
    set("message", "Chào {name}, mình là {me}");
    on("friendIds", PageReply::ok(Json::array()));
    std::lock_guard lk(mu);
    auto inner = page;
    page = [this, inner](const PageCall& c) {
      const std::string uid = c.params.is_object() ? c.params.value("uid", std::string()) : std::string();
      if (c.method == "recallFriendRequest" || c.method == "recallFriendRequestByPhone") {
        bool was_waiting;
        {
          std::lock_guard sl(site_mu);
          was_waiting = invited.erase(uid) > 0;
        }
        answer_held(c, PageReply::ok(Json{{"recalled", was_waiting}, {"state", "not_pending"}}));
        return;
      }
      if (c.method != "addFriend" && c.method != "addFriendByPhone") return inner(c);
      bool waiting;
      {
        std::lock_guard sl(site_mu);
        waiting = !invited.insert(uid).second;
        if (!waiting) invitations.push_back(uid);
      }
      if (!waiting && on_invite) on_invite();
      answer_held(c, PageReply::ok(waiting ? Json{{"sent", false}, {"already", "pending"}} : Json{{"sent", true}}));
    };
  }
  void add_requests() {
    insert(request("r1", "Khách Một"));
    insert(request("r2", "Khách Hai"));
    insert(request("r3", "Khách Ba", "A", "0987654321"));
  }
  // A request sent eight days ago, its invitation still waiting, and the
  // automatic recall on for a week.
  void add_stale() {
    set("auto_recall", "1");
    set("recall_days", "7");
    insert(request("r4", "Khách Cũ"));
    exec("UPDATE friend_requests SET status = 'sent', sent_at = " + std::to_string(clock.now() - 8 * 86400) +
         " WHERE id = 'r4'");
    std::lock_guard sl(site_mu);
    invited.insert("u-r4");
  }
  static std::string uid_of(const std::string& id) { return id == "r3" ? "p:0987654321" : "u-" + id; }
  static std::string id_of(const std::string& uid) { return uid == "p:0987654321" ? "r3" : uid.substr(2); }
  // People with an invitation waiting (read from inside a write: no store access).
  std::set<std::string> invited_now() {
    std::lock_guard sl(site_mu);
    return invited;
  }
  size_t invitations_of(const std::string& uid) {
    std::lock_guard sl(site_mu);
    return static_cast<size_t>(std::count(invitations.begin(), invitations.end(), uid));
  }
  std::map<std::string, std::string> statuses() {
    auto lk = state.db();
    std::map<std::string, std::string> out;
    SQLite::Statement st(lk.db, "SELECT id, status FROM friend_requests");
    while (st.executeStep()) out[st.getColumn(0).getString()] = st.getColumn(1).getString();
    return out;
  }
  // Passes of the loop a gap apart until nothing is queued and the stale
  // request is no longer sent (or `most` passes).
  void send_all(int most = 8) {
    for (int i = 0; i < most; ++i) {
      bool left = false;
      for (const auto& [id, s] : statuses()) left |= s == "queued" || (id == "r4" && s == "sent");
      if (!left) return;
      run(finished(friends::run_pass(state, last_check)));
      clock.advance(31s);  // the 20 s gap and its random extra of up to 10
    }
  }

  std::mutex site_mu;
  std::set<std::string> invited;
  std::vector<std::string> invitations;  // every invitation that went out
  std::function<void()> on_invite;
  friends::LastCheck last_check;
};

// The next start on an image: a program of its own on the same Zalo.
class Restarted final : public FriendSite {
 public:
  void TestBody() override {}
  using FriendSite::calls_of;
  using FriendSite::invited_now;
  using FriendSite::clock;
  using FriendSite::SetUp;
  using FriendSite::TearDown;
};

PowercutVfs& friends_run_disk() {
  static PowercutVfs v("powercut-friends-run");
  return v;
}

class FriendPowerLoss : power_test::OnDisk<friends_run_disk>, public FriendSite {};

TEST_F(FriendPowerLoss, EveryCutOfThreeRequestsAndARecallLeavesEachInvitedOnce) {
  add_requests();
  add_stale();
  CutRecorder recorder(friends_run_disk(), [this] { return invited_now(); });
  send_all();
  recorder.stop();
  for (const auto& id : kIds) {
    ASSERT_EQ(statuses()[id], "sent") << id;
    ASSERT_EQ(invitations_of(uid_of(id)), 1u) << id;
  }
  ASSERT_EQ(statuses()["r4"], "recalled");
  ASSERT_EQ(invited_now().count("u-r4"), 0u);

  static PowercutVfs check("powercut-friends-check");
  const std::vector<Cut> cuts = recorder.cuts();
  ASSERT_GE(cuts.size(), 12u) << "at least the commits of three sends";
  size_t invited_but_queued = 0, sent = 0, recalled_but_sent = 0;
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.where);
    auto read = [](SQLite::Database& db) {
      std::map<std::string, std::string> out;
      SQLite::Statement st(db, "SELECT id, status FROM friend_requests");
      while (st.executeStep()) out[st.getColumn(0).getString()] = st.getColumn(1).getString();
      return out;
    };
    std::map<std::string, std::string> on_disk, before;
    {
      auto raw = testing_support::reopen(check, cut.image, kFile);
      EXPECT_EQ(raw.integrity, "ok");
      on_disk = read(*raw.db);
    }
    {
      auto started = power_test::next_start(check, cut.image);
      before = read(*started.db);
    }
    ASSERT_EQ(before.size(), kIds.size() + 1) << "a request was lost";
    // The recall: "recalled" only once Zalo holds no invitation.
    if (before["r4"] == "recalled")
      EXPECT_EQ(cut.acted.count("u-r4"), 0u) << "stored as recalled, yet still waiting";
    else
      EXPECT_EQ(before["r4"], "sent");
    recalled_but_sent += before["r4"] == "sent" && !cut.acted.count("u-r4");
    for (const auto& id : kIds) {
      SCOPED_TRACE(id);
      const bool was_invited = cut.acted.count(uid_of(id)) > 0;
      if (on_disk[id] == "sent") EXPECT_EQ(before[id], "sent") << "sent, yet put back by the start";
      if (before[id] == "sent") {
        EXPECT_TRUE(was_invited) << "stored as sent, yet nobody was invited";
        ++sent;
      } else {
        EXPECT_EQ(before[id], "queued");
        invited_but_queued += was_invited;
      }
    }

    // The loop of the next start, on what Zalo holds at the cut.
    testing_support::store_uri() = check.uri(kFile);
    {
      Restarted next;
      next.SetUp();
      {
        std::lock_guard sl(next.site_mu);
        next.invited = cut.acted;
      }
      next.clock.advance(std::chrono::hours(1));
      next.send_all();
      auto after = next.statuses();
      for (const auto& id : kIds) {
        SCOPED_TRACE(id);
        EXPECT_EQ(after[id], "sent") << "left behind";
        const size_t again = next.invitations_of(uid_of(id));
        EXPECT_EQ(again, cut.acted.count(uid_of(id)) ? 0u : 1u) << "invited twice, or never";
      }
      // A request stored as sent is never handed to the page again.
      for (const char* method : {"addFriend", "addFriendByPhone"})
        for (const auto& c : next.calls_of(method)) EXPECT_NE(before[id_of(c.params.value("uid", std::string()))], "sent");
      // The recall ends recalled, Zalo holding nothing, and one stored as
      // recalled is not recalled again.
      EXPECT_EQ(after["r4"], "recalled");
      EXPECT_EQ(next.invited_now().count("u-r4"), 0u);
      EXPECT_EQ(next.calls_of("recallFriendRequest").size(), before["r4"] == "sent" ? 1u : 0u);
      next.TearDown();
    }
    testing_support::store_uri() = friends_run_disk().uri(kFile);
  }
  // The sweep reached the windows that matter: invited or recalled, not yet stored.
  EXPECT_GT(invited_but_queued, 0u);
  EXPECT_GT(recalled_but_sent, 0u);
  EXPECT_GT(sent, 0u);
}

PowercutVfs& friends_full_disk() {
  static PowercutVfs v("powercut-friends-full");
  return v;
}

class FriendDiskFull : power_test::OnDisk<friends_full_disk>, public FriendSite {};

TEST_F(FriendDiskFull, SettingsAreSavedWholeOrNotAtAll) {
  friends::Settings before = settings();
  friends::Settings want = before;
  want.enabled = !before.enabled;
  want.autoRecall = true;
  want.perDay = 7;
  want.gapSecs = 45;
  want.recallDays = 3;
  want.message = "Chào {name}, mình là {me} (mới)";
  want.phoneMessage = "Chào {name} (mới)";
  for (int code : {SQLITE_FULL, SQLITE_IOERR_WRITE}) {
    bool saved = false;
    for (int k = 0; !saved && k < 200; ++k) {
      SCOPED_TRACE(std::to_string(code) + " after " + std::to_string(k) + " writes");
      int left = k;
      friends_full_disk().fail_writes(k == 0 ? code : 0);
      friends_full_disk().on_write = [&left, code](uint64_t) {
        if (--left == 0) friends_full_disk().fail_writes(code);
      };
      auto r = friends::friend_save_settings(state, "A", want);
      friends_full_disk().on_write = nullptr;
      friends_full_disk().fail_writes(0);
      if (r.ok()) {
        EXPECT_EQ(friends::Json(settings()), friends::Json(want));
        saved = true;
      } else {
        EXPECT_FALSE(r.error().empty());
        EXPECT_EQ(friends::Json(settings()), friends::Json(before)) << "saved in part";
      }
    }
    EXPECT_TRUE(saved);
    ASSERT_TRUE(friends::friend_save_settings(state, "A", before).ok());
  }
}

TEST_F(FriendDiskFull, AnImportCutShortIsFinishedByImportingAgainWithNobodyTwice) {
  const std::string path = (dir / "members.csv").string();
  {
    std::ofstream out(path);
    out << "uid,name\n";
    for (int i = 0; i < 20; ++i) out << 40000000 + i << ",Người " << i << "\n";
  }
  auto import = [&] {
    return friends::friend_import(state, "A", path, std::string("g1"), std::string("Nhóm Một"));
  };
  bool whole = false;
  int cut_short = 0;
  for (int k = 0; !whole && k < 400; k += 3) {
    SCOPED_TRACE("full after " + std::to_string(k) + " writes");
    exec("DELETE FROM friend_requests");
    int left = k;
    friends_full_disk().fail_writes(k == 0 ? SQLITE_FULL : 0);
    friends_full_disk().on_write = [&left](uint64_t) {
      if (--left == 0) friends_full_disk().fail_writes(SQLITE_FULL);
    };
    auto first = import();
    friends_full_disk().on_write = nullptr;
    friends_full_disk().fail_writes(0);
    whole = first.ok();
    const int64_t kept = scalar("SELECT count(*) FROM friend_requests");
    cut_short += !whole && kept > 0;
    if (!whole) {
      // Room again, the loop having sent what came in: the same file brings
      // in the rest, nobody twice, nothing sent put back.
      exec("UPDATE friend_requests SET status = 'sent'");
      auto again = import();
      ASSERT_TRUE(again.ok()) << again.error();
      EXPECT_EQ(static_cast<int64_t>(again->added), 20 - kept);
      EXPECT_EQ(static_cast<int64_t>(again->alreadyListed), kept);
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM friend_requests"), 20);
    EXPECT_EQ(scalar("SELECT count(DISTINCT uid) FROM friend_requests"), 20);
    EXPECT_EQ(scalar("SELECT count(*) FROM friend_requests WHERE status = 'sent'"), whole ? 0 : kept);
  }
  EXPECT_TRUE(whole);
  EXPECT_GT(cut_short, 0) << "no import was cut short midway";
}

TEST_F(FriendDiskFull, TheLoopGoesOnAndAnInvitationNotStoredIsNotSentTwice) {
  add_requests();
  // The disk fills while the first invitation goes out: its outcome cannot be
  // stored and the request stays queued.
  on_invite = [] { friends_full_disk().fail_writes(SQLITE_FULL); };
  run(finished(friends::run_pass(state, last_check)));
  on_invite = nullptr;
  EXPECT_EQ(invitations_of("u-r1"), 1u);
  EXPECT_EQ(statuses()["r1"], "queued");
  // Still full: the loop keeps going, each try finding the invitation waiting.
  for (int code : {SQLITE_FULL, SQLITE_IOERR_WRITE}) {
    friends_full_disk().fail_writes(code);
    clock.advance(31s);
    run(finished(friends::run_pass(state, last_check)));
  }
  friends_full_disk().fail_writes(0);
  EXPECT_EQ(statuses()["r1"], "queued");
  // Room again: stored as sent, and the rest go out once each.
  clock.advance(31s);
  send_all();
  for (const auto& id : kIds) {
    SCOPED_TRACE(id);
    EXPECT_EQ(statuses()[id], "sent");
    EXPECT_EQ(invitations_of(uid_of(id)), 1u);
  }
  auto lk = state.db();
  EXPECT_EQ(first_text(lk.db, "PRAGMA integrity_check"), "ok");
}

}  // namespace
