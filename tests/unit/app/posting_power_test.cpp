// Facebook group posting under power cuts and a full disk: a campaign of three
// posts (one published unseen, one tried again after a failure) goes out
// through the real posting loop on a disk that keeps only what was synced. Whatever a cut leaves, the next start finds every post, and none
// that the group already shows is queued to go out again; a full disk never
// lets a post start whose "posting" mark is not stored, and a campaign is
// stored whole or not at all.
#include <set>

#include "facebook/loop.h"
#include "facebook/posting.h"
#include "facebook/posts.h"
#include "next_start.h"
#include "store/db.h"
#include "support/powercut_cuts.h"
#include "unit/facebook/fb_fixture.h"

namespace {

using facebook_test::Json;
using facebook_test::PageReply;
using power_test::kFile;
using testing_support::Cut;
using testing_support::CutRecorder;
using testing_support::first_text;
using testing_support::PowercutVfs;
using testing_support::PageCall;
using namespace std::chrono_literals;

const std::vector<std::string> kGroups = {"g1", "g2", "g3"};

std::string group_url(const std::string& g) { return "https://www.facebook.com/groups/" + g + "00/"; }

// The account, its groups, and a Facebook that shows what was published:
// the page goes where it is sent, and each publish lands in its group.
class FbSite : public facebook_test::FbFixture {
 protected:
  void SetUp() override {
    FbFixture::SetUp();
    clock.set(1'700'018'000'000LL);  // 10:13 at UTC+7: outside the default quiet hours
    fb_account("F");
    for (const auto& g : kGroups) {
      auto lk = state.db();
      SQLite::Statement st(lk.db,
                           "INSERT INTO fb_groups (id, account_id, fb_id, name, url, synced_at, created_at, privacy, "
                           "joined, source) VALUES (?1, 'F', ?2, ?3, ?4, 1, 1, 'public', 1, 'joined')");
      db::bind_all(st, g, g + "00", "Nhóm " + g, group_url(g));
      st.exec();
    }
    on("groupState", PageReply::ok(Json{{"privacy", "public"}, {"joined", true}, {"canPost", true}}));
    std::lock_guard lk(mu);
    auto inner = page;
    page = [this, inner](const PageCall& c) {
      if (c.method == "navigate") {
        std::lock_guard sl(site_mu);
        shown = c.params.value("url", std::string());
      } else if (c.method == "status") {
        std::string url;
        {
          std::lock_guard sl(site_mu);
          url = shown;
        }
        answer_held(c, PageReply::ok(facebook_test::page_status({{"url", url}})));
        return;
      } else if (c.method == "createPost") {
        std::string group;
        Publish how = Publish::Ok;
        {
          std::lock_guard sl(site_mu);
          group = shown;
          if (auto it = script.find(group); it != script.end() && !it->second.empty()) {
            how = it->second.front();
            it->second.erase(it->second.begin());
          }
          if (how != Publish::FailBefore) published.push_back(group);
        }
        if (on_publish) on_publish();
        if (how == Publish::Ok)
          answer_held(c, PageReply::ok(Json{{"posted", true}, {"pending", false}, {"postUrl", group + "posts/1/"}}));
        else if (how == Publish::FailBefore)
          answer_held(c, PageReply::fail("Không thấy ô soạn bài\n• bước: mở hộp soạn"));
        else
          answer_held(c, PageReply::fail("Không thấy bài vừa đăng\n• bước: tìm bài vừa đăng"));
        return;
      }
      inner(c);
    };
  }

  // Posts in the groups so far, by group address.
  std::vector<std::string> publications() {
    std::lock_guard sl(site_mu);
    return published;
  }
  size_t published_in(const std::string& g) {
    size_t n = 0;
    for (const auto& url : publications()) n += url == group_url(g);
    return n;
  }
  // The groups that show a post (read from inside a write: no store access).
  std::set<std::string> groups_with_posts() {
    std::lock_guard sl(site_mu);
    return {published.begin(), published.end()};
  }
  Result<std::vector<db::FbPost>> schedule() {
    facebook::ScheduleRequest req;
    req.accountId = "F";
    req.groupIds = kGroups;
    req.text = "Bánh mới ra lò";
    req.gapMin = 1;
    req.jitterMin = 0;
    return facebook::fb_schedule_posts(state, req);
  }
  int64_t count(const std::string& sql) {
    auto lk = state.db();
    return std::stoll(first_text(lk.db, sql));
  }
  std::string status_of(const std::string& id) {
    auto lk = state.db();
    return first_text(lk.db, "SELECT status FROM fb_posts WHERE id = '" + id + "'");
  }
  // One pass of the loop, then the virtual minute its task and the next post's
  // gap take.
  size_t loop_pass() {
    const size_t started = facebook::fb_loop_pass(state);
    // Page answers come back on the runtime: the task runs in real time too.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (state.queue.is_busy("F") && std::chrono::steady_clock::now() < end) pass(1s);
    EXPECT_FALSE(state.queue.is_busy("F")) << "a post task did not end";
    pass(60s);
    return started;
  }

  // How the page fares with a publish: it goes out; it fails before the
  // press; it goes out but the page cannot tell.
  enum class Publish { Ok, FailBefore, Unseen };
  std::mutex site_mu;
  std::map<std::string, std::vector<Publish>> script;  // by group address, first publish first
  std::string shown = "https://www.facebook.com/";
  std::vector<std::string> published;
  std::function<void()> on_publish;  // just before the page answers a publish
};

PowercutVfs& fb_run_disk() {
  static PowercutVfs v("powercut-fb-run");
  return v;
}

class PostingPowerLoss : power_test::OnDisk<fb_run_disk>, public FbSite {};

TEST_F(PostingPowerLoss, EveryCutOfAThreePostCampaignLeavesEachPostedAtMostOnce) {
  // The second post goes out unseen (failed for the user, never again by
  // itself); the third fails before its press, waits for its retry and goes out.
  script[group_url("g2")] = {Publish::Unseen};
  script[group_url("g3")] = {Publish::FailBefore};
  CutRecorder recorder(fb_run_disk(), [this] { return groups_with_posts(); });
  auto scheduled = schedule();
  ASSERT_TRUE(scheduled.ok()) << scheduled.error();
  ASSERT_EQ(scheduled->size(), kGroups.size());
  for (int i = 0; i < 40 && count("SELECT count(*) FROM fb_posts WHERE status IN ('queued', 'posting')") > 0; ++i)
    loop_pass();
  recorder.stop();
  const std::vector<std::string> want = {"posted", "failed", "posted"};
  for (size_t i = 0; i < kGroups.size(); ++i) {
    ASSERT_EQ(status_of((*scheduled)[i].id), want[i]) << kGroups[i];
    ASSERT_EQ(published_in(kGroups[i]), 1u) << kGroups[i];
  }

  static PowercutVfs check("powercut-fb-check");
  const std::vector<Cut> cuts = recorder.cuts();
  ASSERT_GE(cuts.size(), 12u) << "at least the commits of the campaign and three posts";
  size_t interrupted_after_publish = 0, posted = 0, campaign_whole = 0, unseen = 0, retry_queued = 0;
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.where);
    auto started = power_test::next_start(check, cut.image);
    EXPECT_EQ(started.integrity, "ok");
    std::map<std::string, std::pair<std::string, std::string>> rows;
    std::map<std::string, std::string> url_of;
    SQLite::Statement st(*started.db, "SELECT id, status, COALESCE(error, ''), group_url FROM fb_posts");
    while (st.executeStep()) {
      rows[st.getColumn(0).getString()] = {st.getColumn(1).getString(), st.getColumn(2).getString()};
      url_of[st.getColumn(0).getString()] = st.getColumn(3).getString();
    }
    if (rows.empty()) {
      EXPECT_TRUE(cut.acted.empty());  // before the campaign was stored
      continue;
    }
    ASSERT_EQ(rows.size(), kGroups.size()) << "a campaign half stored, or a post lost";
    ++campaign_whole;
    for (const auto& [id, row] : rows) {
      SCOPED_TRACE(id);
      const auto& [status, error] = row;
      const bool in_group = cut.acted.count(url_of[id]) > 0;
      if (status == "queued") {
        EXPECT_FALSE(in_group) << "in the group, yet it would be posted again";
        retry_queued += !error.empty();
      } else if (status == "posted") {
        EXPECT_TRUE(in_group);
        ++posted;
      } else if (status == "failed" && error.find("Không rõ bài đã lên nhóm") != std::string::npos) {
        EXPECT_TRUE(in_group);  // stored as unseen: never tried again by itself
        ++unseen;
      } else if (status == "failed") {
        EXPECT_EQ(error, facebook::kInterruptedText);
        interrupted_after_publish += in_group;
      } else {
        ADD_FAILURE() << "status " << status;
      }
    }
  }
  // The sweep reached the windows that matter: a publish not yet stored, and after.
  EXPECT_GT(campaign_whole, 0u);
  EXPECT_GT(interrupted_after_publish, 0u);
  EXPECT_GT(posted, 0u);
  EXPECT_GT(unseen, 0u);
  EXPECT_GT(retry_queued, 0u);
}

PowercutVfs& fb_full_disk() {
  static PowercutVfs v("powercut-fb-full");
  return v;
}

class PostingDiskFull : power_test::OnDisk<fb_full_disk>, public FbSite {};

TEST_F(PostingDiskFull, ACampaignIsStoredWholeOrNotAtAll) {
  // The disk fills after k more writes, for every k the campaign's storing takes.
  for (int code : {SQLITE_FULL, SQLITE_IOERR_WRITE}) {
    bool stored = false;
    for (int k = 0; !stored && k < 200; ++k) {
      SCOPED_TRACE(std::to_string(code) + " after " + std::to_string(k) + " writes");
      int left = k;
      fb_full_disk().fail_writes(k == 0 ? code : 0);
      fb_full_disk().on_write = [&left, code](uint64_t) {
        if (--left == 0) fb_full_disk().fail_writes(code);
      };
      auto r = schedule();
      fb_full_disk().on_write = nullptr;
      fb_full_disk().fail_writes(0);
      const int64_t posts = count("SELECT count(*) FROM fb_posts");
      if (r.ok()) {
        EXPECT_EQ(posts, 3);
        stored = true;
      } else {
        EXPECT_EQ(r.error().rfind("db: ", 0), 0u) << r.error();
        EXPECT_EQ(posts, 0) << "a campaign half stored";
      }
      EXPECT_EQ(count("SELECT count(*) FROM fb_posts WHERE status <> 'queued'"), 0);
    }
    EXPECT_TRUE(stored);
    auto lk = state.db();
    lk.db.exec("DELETE FROM fb_posts");
  }
}

TEST_F(PostingDiskFull, APostStartsOnlyOnceItsMarkIsStoredAndNothingGoesOutTwice) {
  auto scheduled = schedule();
  ASSERT_TRUE(scheduled.ok()) << scheduled.error();
  const std::string first = (*scheduled)[0].id, second = (*scheduled)[1].id;

  // Full: the mark cannot be stored, so nothing starts, pass after pass.
  for (int code : {SQLITE_FULL, SQLITE_IOERR_WRITE}) {
    fb_full_disk().fail_writes(code);
    EXPECT_EQ(loop_pass(), 0u);
    EXPECT_EQ(loop_pass(), 0u);
  }
  fb_full_disk().fail_writes(0);
  EXPECT_TRUE(publications().empty());
  EXPECT_EQ(status_of(first), "queued");

  // Room again: the first post goes out once.
  EXPECT_EQ(loop_pass(), 1u);
  EXPECT_EQ(published_in("g1"), 1u);
  EXPECT_EQ(status_of(first), "posted");

  // The disk fills while the second one is published: its outcome waits for
  // room, the loop goes on without taking it again, and once there is room the
  // outcome is stored.
  on_publish = [] { fb_full_disk().fail_writes(SQLITE_FULL); };
  EXPECT_EQ(loop_pass(), 1u);
  on_publish = nullptr;
  EXPECT_EQ(loop_pass(), 0u);
  EXPECT_EQ(published_in("g2"), 1u);
  fb_full_disk().fail_writes(0);
  for (int i = 0; i < 30 && status_of(second) != "posted"; ++i) loop_pass();
  EXPECT_EQ(status_of(second), "posted");
  for (int i = 0; i < 4; ++i) loop_pass();
  EXPECT_EQ(published_in("g1"), 1u);
  EXPECT_EQ(published_in("g2"), 1u);
  EXPECT_EQ(published_in("g3"), 1u);
  auto lk = state.db();
  EXPECT_EQ(first_text(lk.db, "PRAGMA integrity_check"), "ok");
}

TEST_F(PostingDiskFull, ADirectPostWhoseOutcomeWaitsForRoomAnswersItsOutcome) {
  // Full before anything: refused whole, nothing published.
  facebook::DirectPost req;
  req.accountId = "F";
  req.groupId = "g1";
  req.text = "Bánh mới ra lò";
  fb_full_disk().fail_writes(SQLITE_FULL);
  auto refused = run(facebook::fb_create_post(state, req));
  fb_full_disk().fail_writes(0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("db: ", 0), 0u) << refused.error();
  EXPECT_TRUE(publications().empty());
  EXPECT_EQ(count("SELECT count(*) FROM fb_posts"), 0);

  // The disk fills during the publish.
  on_publish = [] { fb_full_disk().fail_writes(SQLITE_FULL); };
  auto done = run(facebook::fb_create_post(state, req));
  on_publish = nullptr;
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->status, "posted");
  EXPECT_EQ(status_of(done->id), "posting");
  fb_full_disk().fail_writes(0);
  pass(std::chrono::duration_cast<std::chrono::milliseconds>(facebook::kOutcomePause * 2));
  EXPECT_EQ(status_of(done->id), "posted");
  EXPECT_EQ(loop_pass(), 0u);  // not queued again
  EXPECT_EQ(published_in("g1"), 1u);
}

}  // namespace
